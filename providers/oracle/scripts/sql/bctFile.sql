-- The block change tracking file, while tracking is enabled.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select filename from v$block_change_tracking where status = 'ENABLED';
