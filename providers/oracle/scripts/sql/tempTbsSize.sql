-- Bytes of the temporary files.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(nvl(sum(bytes), 0)) from v$tempfile;
