-- Average daily bytes archived over the last &1 days (&2 days counted).
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(round(nvl(sum(blocks * block_size), 0) / &2)) from v$archived_log
 where completion_time > sysdate - &1;
