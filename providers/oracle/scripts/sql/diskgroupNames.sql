-- ASM disk groups the database uses.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select distinct substr(name, 2, instr(name, '/') - 2) from v$datafile where name like '+%';
