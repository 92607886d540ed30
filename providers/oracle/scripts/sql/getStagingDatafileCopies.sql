-- The datafile copies the control file records as available whose name begins with &1
-- (a staging folder ending in "/"), one a line, then END: a list cut short or a silent
-- query is not read as no copy.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off trimspool on
select name from (
  select name, 1 ord from v$datafile_copy where status = 'A' and name like '&1%'
  union all
  select 'END', 2 from dual)
 order by ord;
