-- RMAN sessions of the agent (command id KDR_<job>) now connected.
select count(*) from v$session where program like 'rman%' and client_info like 'id=KDR\_%' escape '\';
