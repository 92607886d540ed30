-- Progress of running RMAN work: sid, blocks done, blocks in all.
select sid || ' ' || sofar || ' ' || totalwork from v$session_longops
 where opname like 'RMAN%' and totalwork > 0 and sofar <> totalwork;
