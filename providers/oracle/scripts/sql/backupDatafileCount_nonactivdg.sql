-- Number of datafile copies of a tag (&1) on a mounted standby.
select count(*) from v$datafile_copy where upper(tag) = upper('&1') and status = 'A' and deleted = 'NO';
