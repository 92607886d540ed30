-- Bytes archived since &1 ('YYYY-MM-DD HH24:MI:SS').
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(nvl(sum(blocks * block_size), 0)) from v$archived_log
 where completion_time >= to_date('&1', 'YYYY-MM-DD HH24:MI:SS');
