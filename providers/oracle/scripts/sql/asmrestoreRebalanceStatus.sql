-- One row per pass of the operations of disk group &1 (resync, rebalance, compact): its
-- state and its estimated minutes left. A pass that waits or has just begun shows 0 minutes.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
select 'KDR_SEPARATOR_TAG=' || o.state || ':' || nvl(o.est_minutes, 0) from v$asm_operation o, v$asm_diskgroup g
 where o.group_number = g.group_number and g.name = upper('&1');
exit;
