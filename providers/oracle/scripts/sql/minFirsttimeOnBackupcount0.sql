-- Earliest first time of a log not yet backed up, between &1 and &2.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(min(first_time), 'YYYY-MM-DD HH24:MI:SS') from v$archived_log
 where backup_count = 0 and first_time >= least(&1, &2);
