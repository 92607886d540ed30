-- RMAN sessions of the agent: sid,serial.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select s.sid || ',' || s.serial# from v$session s
 where s.program like 'rman%' and s.client_info like 'id=KDR_%';
