-- First time of the newest archived log that the available backups of tag &1 hold. A log
-- switched in while those backups were still being written ends before their completion
-- and is none of theirs; every log they do not hold ends after this time.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select to_char(max(r.first_time), 'YYYY-MM-DD HH24:MI:SS') from v$backup_redolog r, v$backup_piece p
 where p.set_stamp = r.set_stamp and p.set_count = r.set_count and p.status = 'A' and p.tag = upper('&1');
