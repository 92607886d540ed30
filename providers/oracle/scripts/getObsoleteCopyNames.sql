-- Datafile copies of tag &1 that a newer copy replaced.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select name from v$datafile_copy where tag = upper('&1') and status = 'A'
   and (file#, completion_time) not in (select file#, max(completion_time) from v$datafile_copy
   where tag = upper('&1') and status = 'A' group by file#);
