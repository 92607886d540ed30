-- Mounts the database for the media recovery that follows. Its files were restored from
-- an image taken in backup mode: that recovery applies the redo from their backup
-- checkpoint and takes them out of backup mode. END BACKUP here would skip that redo and
-- leave the blocks changed during the backup torn.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
startup mount
