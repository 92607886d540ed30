-- Datafiles in hot-backup mode.
select count(*) from v$backup where status = 'ACTIVE';
