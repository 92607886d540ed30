#pragma once
// Host facts the ASM manager needs beyond the owner probe of ASMHelper: the running
// monitor, its exact owner, the ASM home, the grid keeper and the sqlplus release.

#include <string>

namespace asm_probes {

// An ASM process monitor is listed.
bool isASMInstanceRunning();
// The owner of every listed ASM process monitor is exactly user.
bool checkASMUser(const std::string& user);
// The home field of the first oratab line whose SID starts with "+ASM", else the first
// line of the agent's recorded ASM home; empty when neither names one.
std::string getASMOracleHome();
// The recorded grid user; empty when none.
std::string getGridUser();
// Records user unless it is already the one recorded; 0, or 5159 for the folder.
int keepGridUser(const std::string& user);
// What "sqlplus -version" of home prints after each line's product label.
int getSqlplusVersion(const std::string& home, std::string& version);
// The first existing oratab; empty when none.
std::string oratabPath();
// Lines of the zone listing that name the global zone; 0 when it cannot be read.
long globalZoneCount();
std::string lowerCase(std::string text);

}  // namespace asm_probes
