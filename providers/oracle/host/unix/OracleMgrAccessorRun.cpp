// The three runners of the helper scripts.

#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/ShellUtil.h"

#include <algorithm>
#include <sstream>

namespace {

const char* const kSqlplusShell = "/kdr/kdr_scripts/./sqlplusShell.sh";
const char* const kRmanShell = "/kdr/kdr_scripts/./rmanShell.sh";



// SQL*Plus goes on after a CONNECT that failed and exits 0, answering each statement
// with SP2-0640: nothing ran, whatever the exit status says.
bool neverConnected(const std::string& out)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line.compare(start, 8, "SP2-0640") == 0)
            return true;
    }
    return false;
}

}  // namespace

int OracleMgrAccessor::runHelper(const char* script, const std::string& record, const std::string& loginWithDBName,
                                 std::string& result)
{
    if (record.empty())
        return -1;
    result.clear();
    // The instance's time zone, from the monitor run by its home's owner.
    std::string login, db, inst, auth, listener, home;
    getDBNameAndLogin(loginWithDBName, login, db, inst, auth, listener, home);
    home.erase(std::remove(home.begin(), home.end(), '"'), home.end());
    return ShellUtil::executeShellHideInput(script, record, result, inst, 0, true, home);
}

int OracleMgrAccessor::executeSqlScript(const std::string& loginWithDBName, const std::string& query,
                                        std::string& result, const std::string&)
{
    const int rc = runHelper(kSqlplusShell,
                             buildSqlRecord(loginWithDBName, "@" + std::string("/kdr/kdr_scripts") + "/" + query),
                             loginWithDBName, result);
    const bool unconnected = neverConnected(result);
    result = framedAnswer(result);
    return unconnected ? -1 : rc;
}

int OracleMgrAccessor::executeSqlQuery(const std::string& loginWithDBName, const std::string& query,
                                       std::string& result, const std::string&)
{
    const int rc = runHelper(kSqlplusShell, buildSqlRecord(loginWithDBName, query), loginWithDBName, result);
    const bool unconnected = neverConnected(result);
    result = framedAnswer(result);
    return unconnected ? -1 : rc;
}

int OracleMgrAccessor::executeRmanCmd(const std::string& loginWithDBName, const std::string& rcmd,
                                      const std::string& rlog, std::string& result)
{
    // A run that outlives a killed agent is found at the next start by its record.
    ShellUtil::RecordRuns recorded("rmanruns");
    return runHelper(kRmanShell, buildRmanRecord(loginWithDBName, rcmd, rlog), loginWithDBName, result);
}
