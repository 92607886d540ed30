-- Errors of the newest RMAN session of command id &1 (KDR_<job>) after which the step may run again.
select count(*) from v$rman_output
 where session_recid = (select max(session_recid) from v$rman_status where command_id = '&1')
   and regexp_like(output, '^ORA-(19566|19583|19870|27037|27041|27072|00245)');
