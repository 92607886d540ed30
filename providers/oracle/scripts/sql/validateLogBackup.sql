-- Whether the backup pieces under the staging folder &1 hold every sequence &3 to &4 of
-- thread &2 in the current incarnation: the number of sequences when all are there, else 0.
select case when count(distinct r.sequence#) = &4 - &3 + 1 then count(distinct r.sequence#) else 0 end
  from v$backup_redolog r, v$backup_piece p
 where p.handle like '&1/%' and p.status = 'A'
   and p.set_stamp = r.set_stamp and p.set_count = r.set_count
   and r.thread# = &2 and r.sequence# between &3 and &4
   and r.resetlogs_change# = (select resetlogs_change# from v$database);
