-- Status of the newest RMAN session of command id &1 (KDR_<job>): the job's own, never
-- another job's of the same database.
select status from (select status from v$rman_status
                     where row_level = 0
                       and session_recid = (select max(session_recid) from v$rman_status where command_id = '&1')
                     order by start_time desc)
 where rownum = 1;
