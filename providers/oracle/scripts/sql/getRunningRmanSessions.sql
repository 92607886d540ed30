-- RMAN sessions of one job of the agent, those of its command id &1 (KDR_<job>): sid,serial.
-- RMAN sets client_info to "id=" and the command id, a channel's followed by ", rman channel=...".
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select s.sid || ',' || s.serial# from v$session s
 where s.program like 'rman%'
   and (s.client_info = 'id=&1' or substr(s.client_info, 1, length('id=&1,')) = 'id=&1,');
