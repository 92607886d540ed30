-- Average daily bytes archived over the last &1 days (&2 days counted); a log archived to
-- several destinations has a record for each and counts once.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(round(nvl(sum(blocks * block_size), 0) / &2)) from
 (select distinct thread#, sequence#, resetlogs_change#, blocks, block_size from v$archived_log
   where completion_time > sysdate - &1);
