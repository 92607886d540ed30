-- The disk group of device &1.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || g.name from v$asm_disk d, v$asm_diskgroup g
 where d.group_number = g.group_number and d.path = '&1';
exit;
