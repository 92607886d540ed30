-- The instance restarted from its new server parameter file, the database mounted.
whenever sqlerror exit failure
shutdown immediate;
startup mount;
exit;
