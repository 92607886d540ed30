-- Days of archived-log history the control file holds.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(nvl(round(sysdate - min(first_time)), 0)) from v$archived_log;
