-- All but the newest copy of datafile &1 (&2 repeats it) under tag &3.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select name from v$datafile_copy where file# = &1 and upper(tag) = upper('&3') and status = 'A'
   and completion_time < (select max(completion_time) from v$datafile_copy
                           where file# = &2 and upper(tag) = upper('&3') and status = 'A');
