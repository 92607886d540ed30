-- Size of device &1 in MB as the OS reports it.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || os_mb from v$asm_disk where path = '&1';
exit;
