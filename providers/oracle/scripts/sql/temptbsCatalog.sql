-- Temporary files of every container: container, tablespace, name and size.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(f.con_id), t.name, f.name, trim(f.bytes) from v$tempfile f, v$tablespace t
 where f.ts# = t.ts# and f.con_id = t.con_id;
