-- Mounts the database and takes its datafiles out of backup mode.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
startup mount
alter database end backup;
alter database open;
