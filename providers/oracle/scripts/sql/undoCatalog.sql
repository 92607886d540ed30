-- Undo tablespaces of every container.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(con_id), tablespace_name from cdb_tablespaces where contents = 'UNDO';
