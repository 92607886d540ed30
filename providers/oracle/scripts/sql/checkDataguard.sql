-- The database role.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select database_role from v$database;
