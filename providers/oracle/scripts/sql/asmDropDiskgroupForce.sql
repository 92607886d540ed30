-- Drops disk group &1 that cannot be mounted.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
WHENEVER SQLERROR EXIT FAILURE
drop diskgroup &1 force including contents;
exit;
