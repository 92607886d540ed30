-- Pluggable databases that are not open.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select name from v$pdbs where open_mode not like 'READ%';
