-- The open mode.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select open_mode from v$database;
