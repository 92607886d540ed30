-- Status of the last RMAN job.
select status from (select status from v$rman_status where row_level = 0 order by start_time desc) where rownum = 1;
