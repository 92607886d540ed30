-- Drops ASM disk &2 from disk group &1.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
alter diskgroup &1 drop disk &2;
exit;
