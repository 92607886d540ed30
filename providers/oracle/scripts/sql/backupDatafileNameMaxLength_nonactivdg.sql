-- Length of the longest datafile copy name on a mounted standby.
select max(length(name)) from v$datafile_copy where status = 'A' and deleted = 'NO';
