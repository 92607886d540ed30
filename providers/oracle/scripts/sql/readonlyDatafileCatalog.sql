-- Read-only datafiles: number and name.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(f.file#), f.name from v$datafile f, v$tablespace t
 where f.ts# = t.ts# and f.enabled = 'READ ONLY';
