-- Datafile copies of a tag (&2) on a mounted standby, names up to &1 characters.
column name format a&1
select name from v$datafile_copy where upper(tag) = upper('&2') and status = 'A' and deleted = 'NO' and name is not null;
