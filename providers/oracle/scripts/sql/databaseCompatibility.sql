-- The major release of the compatible parameter.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select substr(value, 1, instr(value, '.') - 1) from v$parameter where name = 'compatible';
