-- First and next time of a sequence range (&2 to &3) of thread &1 in the current incarnation.
select to_char(min(first_time), 'YYYY-MM-DD HH24:MI:SS') || ' ' || to_char(max(next_time), 'YYYY-MM-DD HH24:MI:SS')
  from v$archived_log where thread# = &1 and sequence# between &2 and &3
   and resetlogs_change# = (select resetlogs_change# from v$database);
