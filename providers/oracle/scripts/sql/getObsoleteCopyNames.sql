-- Datafile copies of tag &1 that a newer copy replaced, or whose datafile the database no
-- longer has (dropped, or its number reused by a new datafile).
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select c.name from v$datafile_copy c where c.tag = upper('&1') and c.status = 'A'
   and ((c.file#, c.completion_time) not in (select file#, max(completion_time) from v$datafile_copy
         where tag = upper('&1') and status = 'A' group by file#)
        or not exists (select 1 from v$datafile d
                        where d.file# = c.file# and d.creation_change# = c.creation_change#));
