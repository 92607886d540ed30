-- Printed only once the login has succeeded.
set heading off feedback off pagesize 0 verify off echo off
select 'keldora' from dual;
