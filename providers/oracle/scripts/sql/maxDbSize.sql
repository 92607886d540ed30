-- Staging size: the largest size the datafiles may grow to, times the factor given as the
-- first argument. Every datafile of v$datafile counts (those of every container, also
-- while the database is only mounted, as a standby is); one the dictionary shows as
-- autoextensible counts at its largest. A container database's dba_data_files holds the
-- root's files alone, so from release 12 on cdb_data_files is read; the dictionary is not
-- read before the database is open.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
define kdr_grown = 'select file# file_id, bytes maxbytes from v$datafile where 1 = 0'
column kdr_grown new_value kdr_grown noprint
select case
         when status not like 'OPEN%' then 'select file# file_id, bytes maxbytes from v$datafile where 1 = 0'
         when to_number(substr(version, 1, instr(version, '.') - 1)) >= 12
           then 'select file_id, maxbytes from cdb_data_files where autoextensible = ''YES'''
         else 'select file_id, maxbytes from dba_data_files where autoextensible = ''YES''' end kdr_grown
  from v$instance;
select trim(round(sum(greatest(f.bytes, nvl(g.maxbytes, 0))) * &1))
  from v$datafile f left join (&kdr_grown) g on g.file_id = f.file#;
