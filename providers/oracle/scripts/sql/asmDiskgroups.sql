-- The disk groups ASM mounts at start.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || replace(value, ' ', '') from v$parameter where name = 'asm_diskgroups';
exit;
