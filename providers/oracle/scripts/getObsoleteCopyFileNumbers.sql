-- Datafile numbers of the obsolete copies of tag &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select listagg(file#, ',') within group (order by file#) from v$datafile_copy
 where tag = upper('&1') and status = 'A';
