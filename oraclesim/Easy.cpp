// "ctl easy <name>...|clear": the stand-in plays Oracle as a 19c host has it; a test that
// needs one of the older, easier answers asks for it by name, and "clear" ends them all.
//   consistent-copies   image copies open without any log applied
//   any-log-name        SQL*Plus RECOVER reads any <t>_<s>_<r>.arc|.log|.dbf, whatever
//                       log_archive_format says
//   asmcmd-as-root      asmcmd connects whoever runs it
//   grid-home-owned     a grid home's folder belongs to the grid user, not to root
//   recover-open        RMAN recovers an open database
//   connect-exits       a failed CONNECT ends SQL*Plus (as a failed logon with -L does)
//   no-site-profile     SQL*Plus runs no glogin.sql nor login.sql
//   wide-numbers        a bare NUMBER column shows every digit, past NUMWIDTH
//   wide-lines          a row longer than LINESIZE comes out on one line
//   american-nls        SQL*Plus speaks American English whatever NLS_LANG says
//   standby-dictionary  a mounted database (a physical standby) answers dictionary views
//   dismount-spares     a forced disk-group dismount leaves running instances up
//   static-log-history  a modelled archived-log history stays as set (a log switch adds
//                       no log) and FROM TIME takes the logs that begin at or after it

#include <cstdio>
#include <string>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kNames[] = {"consistent-copies", "any-log-name",   "asmcmd-as-root",
                              "grid-home-owned",   "recover-open",   "connect-exits",
                              "no-site-profile",   "wide-numbers",   "standby-dictionary",
                              "dismount-spares",   "wide-lines",     "american-nls",
                              "static-log-history"};

bool known(const std::string& name)
{
    for (const char* n : kNames)
        if (name == n)
            return true;
    return false;
}

}  // namespace

bool easy(const Json& state, const std::string& name)
{
    for (const std::string& n : strings(state.get("easy")))
        if (n == name)
            return true;
    return false;
}

int easyCtl(int argc, char** argv)
{
    if (argc < 4)
        return -2;
    if (argc == 4 && std::string(argv[3]) == "clear") {
        withState([](Json& s) {
            s["easy"] = Json::array();
            return true;
        });
        return 0;
    }
    for (int i = 3; i < argc; ++i) {
        if (!known(argv[i])) {
            std::fprintf(stderr, "oraclesim: unknown behaviour %s\n", argv[i]);
            return 1;
        }
    }
    withState([&](Json& s) {
        for (int i = 3; i < argc; ++i)
            if (!easy(s, argv[i]))
                s["easy"].push(std::string(argv[i]));
        return true;
    });
    return 0;
}

}  // namespace oraclesim
