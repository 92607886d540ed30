-- Free bytes inside the datafiles. A container database's dba_free_space holds the root's
-- alone, so from release 12 on cdb_free_space is read.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
define kdr_free = 'dba_free_space'
column kdr_free new_value kdr_free noprint
select case when to_number(substr(version, 1, instr(version, '.') - 1)) >= 12 then 'cdb_free_space'
            else 'dba_free_space' end kdr_free
  from v$instance;
select trim(sum(bytes)) from &kdr_free;
