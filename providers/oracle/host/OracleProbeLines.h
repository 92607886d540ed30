#pragma once
// Environment prefixes and command lines of the Oracle instance probes. Every value is
// one quoted shell word; names that are not plain Oracle names give an empty line,
// which the probes take as "refused: run nothing".

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "providers/oracle/host/ASMHelper.h"

namespace oracle_probes {

// "ORACLE_BASE=<base>;export ORACLE_BASE;" when the home records an existing base
// (onlyDirectory: only when it is a folder), else "".
std::string bourneBase(const std::string& home, bool onlyDirectory = false);
// "ORA_NLS10=<dir>;export ORA_NLS10;" when the home has an NLS data folder, else "".
std::string bourneNls(const std::string& home);

// ps option after "-f": " -z0 " in the global zone, `otherwise` elsewhere.
std::string zoneOption(const std::string& otherwise);

// One line of a "ps -f" listing whose whole command is one word: that word, else "". Any
// text can name a process in its arguments; only its own command is its name.
std::string soleCommand(const std::string& psLine);
// The first word of a "ps -f" line's command (the program as started), else "".
std::string programOf(const std::string& psLine);
// The owner column of a "ps -f" line (a name, or a uid where ps has no name) as a uid; -1
// when it is neither.
uid_t psLineOwner(const std::string& psLine);

// srvctl status of sid as the clusterware check of instanceExists, csh or Bourne form,
// each line of its answer behind "KDR_SEPARATOR_TAG=" (kTagEveryLine).
std::string racStatusLine(const std::string& sid, const std::map<std::string, std::string>& env, bool csh);
// The process monitors of an instance ("ora_pmon_" + instance, then `tail`) run by one of
// `owners` as both real and effective user; none for a name that is no plain Oracle name.
std::vector<std::string> pmonOwners(const std::string& instance, ASMHelper::Tail tail, const std::vector<uid_t>& owners,
                                    bool ignoreCase = false);
// The prefix of the clusterware lines that act on a database of home.
std::string srvctlPrefix(const std::string& home, const std::string& sid, bool baseOnlyDirectory);

// line run as the owner of a trusted Oracle home (in a Bourne shell whatever the
// owner's login shell); -1 without a run for a home that is not trusted.
int runAsHomeOwner(const std::string& home, const std::string& line, std::string& out);

// The pipe stage that puts "KDR_SEPARATOR_TAG=" before each line of a tool's answer, so
// that what a login profile prints before it is told apart.
extern const char* const kTagEveryLine;
// The rest of each line of out that starts with "KDR_SEPARATOR_TAG=", in order.
std::vector<std::string> taggedLines(const std::string& out);

// The pipe stage after "sqlplus -version": its banner line, without "SQL*Plus: ", behind
// "KDR_SEPARATOR_TAG=" so that nothing a login profile prints is taken for it.
extern const char* const kVersionBannerFilter;
// The rest of the last line of out that starts with "KDR_SEPARATOR_TAG=", trimmed; false
// when no line does or the rest is empty.
bool taggedValue(const std::string& out, std::string& value);

}  // namespace oracle_probes
