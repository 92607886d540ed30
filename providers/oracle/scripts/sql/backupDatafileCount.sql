-- Number of datafile copies of a tag (&1).
select count(*) from v$datafile_copy where upper(tag) = upper('&1') and status = 'A';
