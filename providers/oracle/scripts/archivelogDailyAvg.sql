-- Label and bytes of the archived logs of each of the last seven days.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(trunc(completion_time), 'YYYY-MM-DD'), trim(sum(blocks * block_size))
  from v$archived_log where completion_time > sysdate - 7
 group by trunc(completion_time) order by 1;
