-- The server parameter file; no row when the database runs from a pfile.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select value from v$parameter where name = 'spfile' and value is not null;
