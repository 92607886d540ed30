-- Last sequence of each thread applied on the standby.
select thread# || ' ' || max(sequence#) from v$archived_log where applied = 'YES' group by thread# order by thread#;
