-- Drops disk group &1 that cannot be mounted.
set heading off feedback off pagesize 0 verify off echo off linesize 300
WHENEVER SQLERROR EXIT SQL.SQLCODE
drop diskgroup &1 force including contents;
exit;
