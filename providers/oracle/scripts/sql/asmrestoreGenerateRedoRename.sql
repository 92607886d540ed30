-- Renames every online redo member into the folder &1 (the rename step after it has
-- nothing left to do).
whenever sqlerror exit failure
begin
  for m in (select member from v$logfile) loop
    execute immediate 'alter database rename file ''' || m.member || ''' to ''&1' ||
      substr(m.member, instr(m.member, '/', -1) + 1) || '''';
  end loop;
end;
/
exit;
