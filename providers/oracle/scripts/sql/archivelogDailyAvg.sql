-- Bytes archived a day, on average over the last seven days: a label and the size for
-- each redo thread. A log archived to several destinations has a record for each and
-- counts once.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select 'thread' || thread#, trim(round(sum(blocks * block_size) / 7)) from
 (select distinct thread#, sequence#, resetlogs_change#, blocks, block_size from v$archived_log
   where completion_time > sysdate - 7)
 group by thread# order by thread#;
