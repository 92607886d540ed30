#pragma once
// Host facts the ASM manager needs beyond ASMHelper's process probes: the ASM home, the
// grid keeper and the sqlplus release.

#include <string>

namespace asm_probes {

// The home field of the first oratab line whose SID starts with "+ASM", else the first
// line of the agent's recorded ASM home; empty when neither names one.
std::string getASMOracleHome();
// The recorded grid user; empty when none.
std::string getGridUser();
// Records user unless it is already the one recorded; 0, or 5159 for the folder.
int keepGridUser(const std::string& user);
// What "sqlplus -version" of home prints after each line's product label, run as the
// owner of a trusted home; -1 without a run for any other home.
int getSqlplusVersion(const std::string& home, std::string& version);
// The first existing oratab; empty when none.
std::string oratabPath();
std::string lowerCase(std::string text);

}  // namespace asm_probes
