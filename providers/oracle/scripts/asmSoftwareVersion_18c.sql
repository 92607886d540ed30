-- Software version of the ASM instance, release 18 and later.
set heading off feedback off pagesize 0 verify off echo off linesize 300
select 'KDR_SEPARATOR_TAG=' || version_full from v$instance;
exit;
