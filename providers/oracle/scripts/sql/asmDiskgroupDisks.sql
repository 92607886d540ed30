-- Device paths of the disks of disk group &1.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || d.path from v$asm_disk d, v$asm_diskgroup g
 where d.group_number = g.group_number and g.name = upper('&1');
exit;
