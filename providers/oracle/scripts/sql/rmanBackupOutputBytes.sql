-- Bytes RMAN wrote since the time given three times (YYYYMMDDHH24MISS): datafile copies,
-- backup pieces and proxy copies, each as a whole number (a bare number column past
-- NUMWIDTH would print as 1.2346E+10).
select to_char(nvl(sum(blocks * block_size), 0), 'FM99999999999999999990') from v$datafile_copy where completion_time >= to_date('&1', 'YYYYMMDDHH24MISS');
select to_char(nvl(sum(bytes), 0), 'FM99999999999999999990') from v$backup_piece where completion_time >= to_date('&2', 'YYYYMMDDHH24MISS');
select to_char(nvl(sum(blocks * block_size), 0), 'FM99999999999999999990') from v$proxy_datafile where completion_time >= to_date('&3', 'YYYYMMDDHH24MISS');
