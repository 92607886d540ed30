-- Length of the longest datafile copy name.
select max(length(name)) from v$datafile_copy where status = 'A';
