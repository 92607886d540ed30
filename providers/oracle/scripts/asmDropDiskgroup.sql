-- Drops mounted disk group &1 with its files.
set heading off feedback off pagesize 0 verify off echo off linesize 300
WHENEVER SQLERROR EXIT SQL.SQLCODE
drop diskgroup &1 including contents;
exit;
