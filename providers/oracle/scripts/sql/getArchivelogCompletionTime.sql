-- Completion of the last archived log, in seconds since 1970, as whole digits (a bare
-- number would be printed in NUMWIDTH).
select to_char(trunc((max(completion_time) - to_date('1970-01-01', 'YYYY-MM-DD')) * 86400)) from v$archived_log;
