-- Critical errors in the output of the newest RMAN session of command id &1 (KDR_<job>).
select count(*) from v$rman_output
 where session_recid = (select max(session_recid) from v$rman_status where command_id = '&1')
   and regexp_like(output, '^(ORA-(00204|00205|00206|00210|00245|01110|19502|19504|27072)|RMAN-03009)');
