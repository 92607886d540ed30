-- A server parameter file at &2 made from the parameter file &1, the instance started
-- from it without mounting.
whenever sqlerror exit failure
startup nomount force pfile='&1';
-- A failed STARTUP fires no WHENEVER SQLERROR; this query fails without an instance.
select status from v$instance;
create spfile='&2' from pfile='&1';
exit;
