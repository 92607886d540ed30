-- The folders that hold datafiles, control files and redo logs.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select distinct substr(name, 1, instr(name, '/', -1) - 1) from
  (select name from v$datafile union select name from v$controlfile union select member from v$logfile);
