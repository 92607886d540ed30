-- The sequences &2 to &3 of thread &1 in the current incarnation that no archived log on
-- disk holds (deleted, expired, or never recorded), one per line, then END: a list cut
-- short or a silent query is not read as no gap.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select txt from (
  select to_char(s.seq) txt, s.seq ord
    from (select &2 + level - 1 seq from dual connect by level <= &3 - &2 + 1) s
   where not exists (select 1 from v$archived_log a
                      where a.thread# = &1 and a.sequence# = s.seq and a.status = 'A'
                        and a.resetlogs_change# = (select resetlogs_change# from v$database))
  union all
  select 'END', &3 + 1 from dual)
 order by ord;
