-- Next time of the archived log of thread &1, sequence &2, in the current incarnation.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(max(next_time), 'YYYY-MM-DD HH24:MI:SS') from v$archived_log
 where thread# = &1 and sequence# = &2
   and resetlogs_change# = (select resetlogs_change# from v$database);
