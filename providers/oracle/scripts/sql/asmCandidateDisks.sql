-- Devices ASM sees that belong to no disk group.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || path from v$asm_disk where header_status in ('CANDIDATE', 'FORMER', 'PROVISIONED');
exit;
