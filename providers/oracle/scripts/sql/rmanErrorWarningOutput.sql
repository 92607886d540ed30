-- Critical errors in the output of the last RMAN job.
select count(*) from v$rman_output
 where session_recid = (select max(session_recid) from v$rman_status)
   and regexp_like(output, '^(ORA-(00204|00205|00206|00210|00245|01110|19502|19504|27072)|RMAN-03009)');
