-- Bytes read by the archived-log backups between &1 and &2.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select trim(nvl(sum(input_bytes), 0)) from v$rman_backup_job_details
 where input_type = 'ARCHIVELOG' and start_time >= &1 and end_time <= &2;
