-- The UTC time &1 ('YYYY-MM-DD HH24:MI:SS') as the wall-clock time of the zone &2.
set heading off feedback off pagesize 0 verify off echo off
select to_char(from_tz(to_timestamp('&1', 'YYYY-MM-DD HH24:MI:SS'), 'UTC') at time zone '&2',
               'YYYY-MM-DD HH24:MI:SS')
  from dual;
