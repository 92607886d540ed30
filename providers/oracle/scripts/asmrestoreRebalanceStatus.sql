-- Estimated minutes left of the rebalance of disk group &1.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
select 'KDR_SEPARATOR_TAG=' || o.est_minutes from v$asm_operation o, v$asm_diskgroup g
 where o.group_number = g.group_number and g.name = upper('&1');
exit;
