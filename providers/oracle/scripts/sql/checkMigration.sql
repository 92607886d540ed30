-- Online datafile moves in progress.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(count(*)) from v$session_longops where opname like 'Online data file move%' and sofar < totalwork;
