-- Datafiles: number and name.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(file#), name from v$datafile order by file#;
