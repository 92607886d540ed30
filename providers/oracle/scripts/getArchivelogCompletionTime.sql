-- Completion of the last archived log, in seconds since 1970.
select trunc((max(completion_time) - to_date('1970-01-01', 'YYYY-MM-DD')) * 86400) from v$archived_log;
