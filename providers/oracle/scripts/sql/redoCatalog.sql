-- Redo groups: thread, group, size and member.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(l.thread#), trim(l.group#), trim(l.bytes), f.member from v$log l, v$logfile f where l.group# = f.group#;
