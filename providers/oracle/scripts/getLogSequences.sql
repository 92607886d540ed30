-- Last archived sequence of each thread: thread and sequence.
select thread# || ' ' || max(sequence#) from v$archived_log group by thread# order by thread#;
