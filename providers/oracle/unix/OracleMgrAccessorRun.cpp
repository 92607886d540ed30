// The three runners of the helper scripts.

#include "providers/oracle/OracleMgrAccessor.h"
#include "providers/oracle/ShellUtil.h"

namespace {

const char* const kSqlplusShell = "/kdr/kdr_scripts/./sqlplusShell.sh";
const char* const kRmanShell = "/kdr/kdr_scripts/./rmanShell.sh";

std::string instanceOf(const std::string& loginWithDBName)
{
    std::string login, db, inst, auth, listener, home;
    OracleMgrAccessor::getDBNameAndLogin(loginWithDBName, login, db, inst, auth, listener, home);
    return inst;
}

}  // namespace

int OracleMgrAccessor::runHelper(const char* script, const std::string& record, const std::string& sid,
                                 std::string& result)
{
    if (record.empty())
        return -1;
    result.clear();
    return ShellUtil::executeShellHideInput(script, record, result, sid, 0, true);
}

int OracleMgrAccessor::executeSqlScript(const std::string& loginWithDBName, const std::string& query,
                                        std::string& result, const std::string&)
{
    const int rc = runHelper(kSqlplusShell,
                             buildSqlRecord(loginWithDBName, "@" + std::string("/kdr/kdr_scripts") + "/" + query),
                             instanceOf(loginWithDBName), result);
    result = framedAnswer(result);
    return rc;
}

int OracleMgrAccessor::executeSqlQuery(const std::string& loginWithDBName, const std::string& query,
                                       std::string& result, const std::string&)
{
    const int rc = runHelper(kSqlplusShell, buildSqlRecord(loginWithDBName, query), instanceOf(loginWithDBName), result);
    result = framedAnswer(result);
    return rc;
}

int OracleMgrAccessor::executeRmanCmd(const std::string& loginWithDBName, const std::string& rcmd,
                                      const std::string& rlog, std::string& result)
{
    // A run that outlives a killed agent is found at the next start by its record.
    ShellUtil::RecordRuns recorded("rmanruns");
    return runHelper(kRmanShell, buildRmanRecord(loginWithDBName, rcmd, rlog), instanceOf(loginWithDBName), result);
}
