-- ASM disks under the database's disk groups: disk, path and whether a library label addresses it.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select d.name, d.path, decode(substr(d.path, 1, 4), 'ORCL', 'TRUE', 'FALSE')
  from v$asm_disk d, v$asm_diskgroup g where d.group_number = g.group_number;
