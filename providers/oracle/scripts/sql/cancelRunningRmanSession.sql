-- Ends the session &1 (sid,serial).
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
alter system kill session '&1' immediate;
