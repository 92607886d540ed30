-- Bytes of the datafiles.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(sum(bytes)) from v$datafile;
