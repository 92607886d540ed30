-- The newest archived-log time of the primary.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(max(next_time), 'YYYY-MM-DD HH24:MI:SS') from v$archived_log;
