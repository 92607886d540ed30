-- Redo groups and the size of one member.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(count(*)), trim(max(bytes)) from v$log;
