-- The control files.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select name from v$controlfile;
