#include "providers/oracle/asm/ASMHostProbes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace asm_probes {

namespace {

std::string keeperPath() { return oracle_paths::touchDir() + "/grid.keeper"; }

}  // namespace

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string oratabPath()
{
    for (const char* path : {"/etc/oratab", "/var/opt/oracle/oratab"})
        if (OracleUtil::isFileExists(path))
            return path;
    return std::string();
}

std::string getASMOracleHome()
{
    const std::string home = ASMHelper::asmHome();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ASM_HOME=%s\n", home);
    return home;
}

std::string getGridUser() { return OracleUtil::getGridUser(); }

int keepGridUser(const std::string& user)
{
    if (user.empty() || getGridUser() == user)
        return 0;
    // A stale name is replaced whole; the keeper is made anew, never through a link.
    OracleUtil::deletefile(keeperPath());
    return OracleUtil::keepGridUser(user);
}

int getSqlplusVersion(const std::string& home, std::string& version)
{
    const std::string qhome = ShellUtil::quote(home);
    std::string out;
    version.clear();
    // The grid home's sqlplus is its owner's program: run as that owner, never as root.
    const int rc = oracle_probes::runAsHomeOwner(
        home, "ORACLE_HOME=" + qhome + "\nexport ORACLE_HOME\n" + qhome + "/bin/sqlplus -version | " +
                  oracle_probes::kVersionBannerFilter,
        out);
    if (rc != 0)
        return rc;
    return oracle_probes::taggedValue(out, version) ? 0 : -1;
}

}  // namespace asm_probes
