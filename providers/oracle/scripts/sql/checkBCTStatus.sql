-- Block change tracking: ENABLED or DISABLED.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select status from v$block_change_tracking;
