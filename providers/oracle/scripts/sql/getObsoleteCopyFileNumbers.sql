-- Datafile numbers of the obsolete copies of tag &1, as one comma list: gathered as a
-- CLOB, which holds any number of files (listagg stops at 4000 bytes).
set heading off feedback off pagesize 0 linesize 32767 trimout on trimspool on verify off echo off
set long 2000000 longchunksize 32767
select rtrim(xmlcast(xmlagg(xmlelement(e, file# || ',') order by file#) as clob), ',') from v$datafile_copy
 where tag = upper('&1') and status = 'A';
