-- Last archived sequence of each thread of the current incarnation: thread and sequence.
select thread# || ' ' || max(sequence#) from v$archived_log
 where resetlogs_change# = (select resetlogs_change# from v$database)
 group by thread# order by thread#;
