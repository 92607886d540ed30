-- The database time as the first three arguments of rmanBackupOutputBytes.sql take it.
select to_char(sysdate, 'YYYYMMDDHH24MISS') from dual;
