-- Datafile numbers with corrupt blocks.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select distinct trim(file#) from v$database_block_corruption;
