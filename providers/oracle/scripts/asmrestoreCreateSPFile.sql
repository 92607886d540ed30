-- A server parameter file at &2 made from the parameter file &1, the instance started
-- from it without mounting.
whenever sqlerror exit failure
startup nomount force pfile='&1';
create spfile='&2' from pfile='&1';
exit;
