-- Cancels pending disk drops of disk group &1 and rebalances with power &2.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
alter diskgroup &1 undrop disks;
alter diskgroup &1 rebalance power &2;
exit;
