-- Size of disk group &1 in MB.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || total_mb from v$asm_diskgroup where name = upper('&1');
exit;
