-- Archived logs: name, completion time and size in bytes (whole digits, never NUMWIDTH's
-- exponent form).
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select name, to_char(completion_time, 'YYYY-MM-DD_HH24:MI:SS'), to_char(blocks * block_size)
  from v$archived_log where name is not null order by completion_time;
