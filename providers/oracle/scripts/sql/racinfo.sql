-- Cluster members: instance, number and host.
set heading off feedback off pagesize 0 linesize 32767 verify off echo off
select instance_name, trim(instance_number), host_name from gv$instance order by instance_number;
