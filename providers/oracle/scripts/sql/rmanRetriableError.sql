-- Errors of the last RMAN job after which the step may run again.
select count(*) from v$rman_output
 where session_recid = (select max(session_recid) from v$rman_status)
   and regexp_like(output, '^ORA-(19566|19583|19870|27037|27041|27072|00245)');
