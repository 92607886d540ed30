-- Datafiles kept in ASM: more than 0 for an ASM database.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(count(*)) from v$datafile where name like '+%';
