-- The release banner.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select banner from v$version where banner like 'Oracle%';
