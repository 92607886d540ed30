-- Staging size: the largest size the datafiles may grow to, times the factor &1.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(round(sum(greatest(bytes, decode(autoextensible, 'YES', maxbytes, bytes))) * &1))
  from dba_data_files;
