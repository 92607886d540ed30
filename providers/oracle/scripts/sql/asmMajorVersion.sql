-- Major release of the ASM instance.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || substr(version, 1, instr(version, '.') - 1) from v$instance;
exit;
