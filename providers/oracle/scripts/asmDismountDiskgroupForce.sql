-- Dismounts disk group &1 even while files are open.
set heading off feedback off pagesize 0 verify off echo off linesize 300
WHENEVER SQLERROR EXIT SQL.SQLCODE
alter diskgroup &1 dismount force;
exit;
