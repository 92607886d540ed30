-- Datafile numbers with more than one copy of tag &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(file#) from v$datafile_copy where tag = upper('&1') and status = 'A'
 group by file# having count(*) > 1;
