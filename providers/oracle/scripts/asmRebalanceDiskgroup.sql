-- Rebalances disk group &1 with power &2.
set heading off feedback off pagesize 0 verify off echo off linesize 300
WHENEVER SQLERROR EXIT SQL.SQLCODE
alter diskgroup &1 rebalance power &2;
exit;
