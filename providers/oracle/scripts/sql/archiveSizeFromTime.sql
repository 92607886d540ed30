-- Bytes archived since &1 ('YYYY-MM-DD HH24:MI:SS'); a log archived to several destinations
-- has a record for each and counts once.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(nvl(sum(blocks * block_size), 0)) from
 (select distinct thread#, sequence#, resetlogs_change#, blocks, block_size from v$archived_log
   where completion_time >= to_date('&1', 'YYYY-MM-DD HH24:MI:SS'));
