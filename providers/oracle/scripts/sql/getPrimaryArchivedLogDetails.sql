-- Highest sequence of each thread archived between &1 and &2.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(thread#), trim(max(sequence#)) from v$archived_log
 where completion_time between to_date('&1', 'YYYY-MM-DD HH24:MI:SS') and to_date('&2', 'YYYY-MM-DD HH24:MI:SS')
 group by thread#;
