-- Instances of the standby that run managed recovery; nothing when none does.
select inst_id from gv$managed_standby where process like 'MRP%';
