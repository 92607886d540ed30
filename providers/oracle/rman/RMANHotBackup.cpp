// Hot-backup mode (managed recovery on a physical standby) and the snapshot controlfile
// name RMAN is configured with.

#include "providers/oracle/rman/RMANProxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

bool RMANProxy::inHotBackupMode()
{
    std::string out;
    if (oracleInstance_->isPhysicalStandby()) {
        // No node runs managed recovery when the query prints nothing; the helper reports
        // a silent query as "no output".
        return runQuery(OracleQueryRepository::query_name_check_dataguard_recovery_node, "", out) == 0 &&
               (out.empty() || out == "no output");
    }
    if (runQuery(OracleQueryRepository::query_name_in_hotbackup_mode, "", out) != 0)
        return false;
    uint64_t count = 0;
    if (!oracle_runs::wholeU64(out, count)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy : not a count of files in backup mode: %s\n", out);
        return false;
    }
    return count > 0;
}

int RMANProxy::enterHotBackupMode(std::string& result)
{
    const std::string statement = oracleInstance_->isPhysicalStandby()
                                      ? "sql \\\\\\\"alter database recover managed standby database cancel\\\\\\\";"
                                      : "sql \\\\\\\"alter database begin backup\\\\\\\";";
    return runRman("run {" + statement + "}", result);
}

int RMANProxy::exitHotBackupMode(std::string& result)
{
    const std::string statement =
        oracleInstance_->isPhysicalStandby()
            ? "sql \\\\\\\"alter database recover managed standby database using current logfile disconnect from "
              "session\\\\\\\";"
            : "sql \\\\\\\"alter database end backup\\\\\\\";";
    return runRman("run {" + statement + "}", result);
}

int RMANProxy::getHotBackupCmd(const std::string& mode, std::string& cmd)
{
    std::string type;
    getBackupElementType(type);
    if (type == "database") {
        cmd += "sql \\\\\\\"alter database " + mode + " backup\\\\\\\";";
    } else if (type == "tablespace") {
        for (const std::string& tablespace : rmanOptions_->getFinerOptions())
            cmd += "sql \\\\\\\"alter tablespace " + tablespace + " " + mode + " backup\\\\\\\";";
    }
    return 0;
}

int RMANProxy::getControlfileSnapshotLocation(std::string& ssloc)
{
    static const char* const fn = "getControlfileSnapshotLocation";
    const std::string file =
        std::string(oracle_paths::logDir()) + "/" + oracleInstance_->getName() + "_snapshotcontrolfile.out";
    if (!OracleUtil::isValidRmanLog(file)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing output file %s\n", fn, file);
        return -1;
    }
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot remove %s: %s\n", fn, file, std::strerror(errno));
        return -1;
    }
    std::string out;
    const int rc = runRman(getRmanLoginString(false, false, false, false), "SHOW SNAPSHOT CONTROLFILE NAME;", file, out);
    if (rc != 0)
        return rc;
    anyLine(file, [&](const std::string& line) {
        const size_t first = line.find('\'');
        if (line.find("CONFIGURE SNAPSHOT CONTROLFILE NAME TO") == std::string::npos || first == std::string::npos)
            return false;
        const size_t last = line.rfind('\'');
        ssloc = line.substr(first + 1, last > first ? last - first - 1 : 0);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: SNAPSHOT CONTROLFILE NAME %s\n", fn, ssloc);
        return true;
    });
    return 0;
}
