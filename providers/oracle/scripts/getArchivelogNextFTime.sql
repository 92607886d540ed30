-- Earliest next time of the archived logs named by &1, a list of
-- (thread#,sequence#) pairs: where the following archive-log backup starts.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(min(next_time), 'YYYY-MM-DD HH24:MI:SS') from v$archived_log
 where (thread#, sequence#) in (&1);
