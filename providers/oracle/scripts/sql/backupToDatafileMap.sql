-- Backup pieces of a tag (&2) and the datafiles they hold, names up to &1 characters.
column pair format a&1
select p.handle || ' ' || d.name pair from v$backup_piece p, v$backup_datafile b, v$datafile d
 where p.set_stamp = b.set_stamp and p.set_count = b.set_count and b.file# = d.file# and upper(p.tag) = upper('&2');
