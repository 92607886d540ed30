-- Completion time of the newest archived-log backup of tag &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(max(completion_time), 'YYYY-MM-DD HH24:MI:SS') from v$backup_piece where tag = upper('&1');
