-- Incarnations of the database.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(count(*)) from v$database_incarnation;
