-- Software version of the instance logged in to.
select 'KDR_SEPARATOR_TAG=' || version from v$instance;
