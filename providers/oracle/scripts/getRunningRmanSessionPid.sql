-- Operating-system process ids of RMAN sessions of the agent.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select p.spid from v$session s, v$process p
 where s.paddr = p.addr and s.program like 'rman%' and s.client_info like 'id=KDR_%';
