// The instance's queries that the RMAN driver asks around a backup.

#include <sstream>

#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleQueryRepository.h"

std::vector<std::string> OracleInstance::getDatafilesWithBC()
{
    std::vector<std::string> ids;
    std::string out;
    if (executeQuery(OracleQueryRepository::query_name_blockcorruption, out, false, false, false) != 0 ||
        out.empty() || out.find("no output") != std::string::npos)
        return ids;
    std::istringstream words(out);
    std::string word;
    while (words >> word)
        ids.push_back(word);
    return ids;
}

int OracleInstance::getDBSystemTimeStr(std::string& dbsystime)
{
    return oracleMgrAccessor_->executeSqlQuery(getLoginString(false, false, false),
                                               "select to_char(sysdate, 'YYYY-MM-DD HH24:MI:SS') from dual", dbsystime);
}
