-- Last sequence of each thread of the current incarnation applied on an open standby.
select thread# || ' ' || max(sequence#) from v$archived_log
 where applied = 'YES' and resetlogs_change# = (select resetlogs_change# from v$database)
 group by thread# order by thread#;
