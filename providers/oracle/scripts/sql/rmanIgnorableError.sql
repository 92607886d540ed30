-- Ignorable and fatal error counts of the newest RMAN session of command id &1 (KDR_<job>), on one line.
select nvl(sum(case when ignorable = 1 then 1 else 0 end), 0) || ' ' ||
       nvl(sum(case when ignorable = 0 then 1 else 0 end), 0)
  from (select case when regexp_like(output, '^(RMAN-0(6207|6208|6210|6211|6212|6213|6214|8120|8137|8138)|ORA-19625|ORA-19587)')
                    then 1 else 0 end ignorable
          from v$rman_output
         where session_recid = (select max(session_recid) from v$rman_status where command_id = '&1')
           and regexp_like(output, '^(ORA|RMAN)-[0-9]+')
           and not regexp_like(output, '^RMAN-0(0569|0571|3002|3009)'));
