-- The backup pieces the control file records as available whose handle begins with &1
-- (a staging folder ending in "/"), one a line, then END: a list cut short or a silent
-- query is not read as no piece.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off trimspool on
select handle from (
  select handle, 1 ord from v$backup_piece where status = 'A' and handle like '&1%'
  union all
  select 'END', 2 from dual)
 order by ord;
