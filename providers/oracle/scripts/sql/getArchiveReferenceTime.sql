-- Seconds since 1970 of the newest archived log.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(round((max(next_time) - to_date('1970-01-01', 'YYYY-MM-DD')) * 86400)) from v$archived_log;
