-- Number of disk groups named &1.
set heading off feedback off pagesize 0 verify off echo off linesize 300
select 'KDR_SEPARATOR_TAG=' || count(*) from v$asm_diskgroup where name = upper('&1');
exit;
