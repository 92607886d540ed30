-- sid,serial of the session whose server process is &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select s.sid || ',' || s.serial# from v$session s, v$process p
 where s.paddr = p.addr and p.spid = '&1';
