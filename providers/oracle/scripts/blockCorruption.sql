-- Datafiles with corrupt blocks.
select distinct file# from v$database_block_corruption order by file#;
