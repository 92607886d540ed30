-- Operating-system process ids of the RMAN sessions of one job of the agent, those of its
-- command id &1 (KDR_<job>).
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select p.spid from v$session s, v$process p
 where s.paddr = p.addr and s.program like 'rman%'
   and (s.client_info = 'id=&1' or substr(s.client_info, 1, length('id=&1,')) = 'id=&1,');
