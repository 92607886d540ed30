-- Temporary files: tablespace, name and size.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select t.name, f.name, trim(f.bytes) from v$tempfile f, v$tablespace t where f.ts# = t.ts#;
