-- Space of disk group &1 in MB that files can take with their mirrors, keeping room to
-- restore redundancy after a failure. FLEX and EXTENDED groups show 0 there ("no value"):
-- their free space stands for it.
set heading off feedback off pagesize 0 verify off echo off linesize 32767 trimout on trimspool on
select 'KDR_SEPARATOR_TAG=' || case when type in ('FLEX', 'EXTEND') then free_mb else greatest(usable_file_mb, 0) end from v$asm_diskgroup where name = upper('&1');
exit;
