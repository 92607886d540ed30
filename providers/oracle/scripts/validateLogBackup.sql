-- Sequences &3 to &4 of thread &2 that the backup piece &1 holds.
select count(distinct r.sequence#) from v$backup_redolog r, v$backup_piece p
 where p.handle = '&1' and p.set_stamp = r.set_stamp and p.set_count = r.set_count
   and r.thread# = &2 and r.sequence# between &3 and &4;
