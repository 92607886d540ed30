-- Last sequence of each thread of the current incarnation received from the primary.
select thread# || ' ' || max(sequence#) from v$archived_log
 where registrar = 'RFS' and resetlogs_change# = (select resetlogs_change# from v$database)
 group by thread# order by thread#;
