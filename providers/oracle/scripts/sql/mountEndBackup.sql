-- Mounts the database and takes its datafiles out of backup mode; the recovery that
-- follows needs it mounted, not open.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
startup mount
alter database end backup;
