-- The current incarnation.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(incarnation#) from v$database_incarnation where status = 'CURRENT';
