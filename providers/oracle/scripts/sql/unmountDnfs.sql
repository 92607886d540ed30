-- Unmounts the direct-NFS share &2 of server &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
exec dbms_dnfs.unmountdnfs('&1', '&2');
