-- Last sequence of each thread received from the primary.
select thread# || ' ' || max(sequence#) from v$archived_log where registrar = 'RFS' group by thread# order by thread#;
