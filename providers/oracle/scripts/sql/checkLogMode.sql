-- The archive-log mode of the database.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select log_mode from v$database;
