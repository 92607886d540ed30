-- The instance restarted from its new server parameter file, the database mounted.
whenever sqlerror exit failure
shutdown immediate;
startup mount;
-- A failed STARTUP fires no WHENEVER SQLERROR; this query fails unless the database is mounted.
select open_mode from v$database;
exit;
