-- ASM compatibility of the database's disk groups.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
WHENEVER SQLERROR EXIT FAILURE
select g.compatibility from v$asm_diskgroup g where g.name in
  (select distinct substr(name, 2, instr(name, '/') - 2) from v$datafile where name like '+%');
