#!/bin/sh
# Runs one SQL statement or .sql file for the agent. Standard input holds one record:
# connect;command;database;instance;auth;listener;home
# The command may itself hold ";": the five fields after it are taken from the right.
set -f
. /kdr/kdr_scripts/oraHelperLib.sh

read_fields ';'
command=$(unescape "$rest")

check_names
check_home "$home"
case $command in
    @*)
        file=${command#@}
        file=${file%% *}
        check_script_file "$file"
        ;;
    *)
        case $command in
            *';') ;;
            *) command="$command;" ;;
        esac
        ;;
esac
tns_admin

if [ "$auth" = os ]; then
    login="connect / as sysdba"
else
    login=$(with_secret "$connect" xxx dp) || { printf '%s\n' "$login"; exit 2; }
    login="connect $login"
fi

# glogin.sql and login.sql run after the connect and may print: the answer is framed.
output=$(printf '%s\n%s\n%s\n%s\n%s\nexit\n' "$login" \
    "set heading off feedback off pagesize 0 linesize 32767 trimspool on verify off echo off timing off serveroutput off" \
    "prompt KDR_RESULT_BEGIN" "$command" "prompt KDR_RESULT_END" | run_as_owner sqlplus -S -L /nolog)
status=$?
if [ -z "$output" ] && [ "$status" -eq 0 ]; then
    output="no output"
fi
printf '%s\n' "$output"
exit "$status"
