-- Bytes RMAN wrote since the time given three times (YYYYMMDDHH24MISS): datafile copies,
-- backup pieces and proxy copies.
select nvl(sum(blocks * block_size), 0) from v$datafile_copy where completion_time >= to_date('&1', 'YYYYMMDDHH24MISS');
select nvl(sum(bytes), 0) from v$backup_piece where completion_time >= to_date('&2', 'YYYYMMDDHH24MISS');
select nvl(sum(blocks * block_size), 0) from v$proxy_datafile where completion_time >= to_date('&3', 'YYYYMMDDHH24MISS');
