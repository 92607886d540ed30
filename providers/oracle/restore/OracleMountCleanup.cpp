#include "providers/oracle/restore/OracleMountCleanup.h"

#include "framework/src/NameValueCollection.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleDuplicateDatafiles.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_restore {

namespace {

std::string exported(const std::string& name, bool value)
{
    return name + "=" + (value ? "true" : "false") + ";export " + name + ";";
}

bool isTrue(const NameValueCollection& options, const std::string& key)
{
    return strings::iequals(options.find(key, ""), "true");
}

}  // namespace

std::string rewindCommand(const std::string& sid, const std::string& home, const std::string& user,
                          const RewindFlags& flags)
{
    std::string line;
    if (flags.notnsupdate)
        line += exported("notnsupdate", true);
    if (flags.addlistenerentry)
        line += exported("addlistenerentry", true);
    line += exported("useexistingorapw", flags.useexistingorapw);
    line += exported("nooratabupdate", flags.nooratabupdate);
    line += std::string(oracle_paths::scriptsDir()) + "/asmclone/OracleASMDBRewind.sh " +
            EscapeHelper::shellQuote(sid) + " " + EscapeHelper::shellQuote(home) + " ";
    if (!user.empty())
        line += EscapeHelper::shellQuote(user);
    return line;
}

int runAsAgent(const std::string& command)
{
    std::string output;
    return ShellUtil::executeShell(command, output, 0, true);
}

void cleanupMountedApplications(const std::vector<RestoreEntity>& entities, const NameValueCollection& provisionOptions,
                                bool useASM, bool isRemount, const ShellRun& run)
{
    static const char* const op = "cleanupMountedApplications";
    for (const RestoreEntity& entity : entities) {
        if (!entity.mountStarted)
            continue;
        const std::string source = entity.backupPiece ? entity.backupPiece->getSid() : entity.appname;
        const NameValueCollection options = provisionOptions.getSubCollection(source);
        // The SID the clone was started under: the SID map may name another one by now.
        std::string sid = entity.mountedSid;
        if (sid.empty())
            getSidFromFile(source, sid);
        if (sid.empty())
            sid = options.find("databasesid", "");
        if (sid.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: missing database name\n", op);
            continue;
        }
        const std::string home = options.find("orahome", "");
        if (home.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Missing ORACLE_HOME\n", op);
            continue;
        }
        RewindFlags flags;
        flags.notnsupdate = isTrue(options, "notnsupdate");
        flags.addlistenerentry = isTrue(options, "addlistenerentry");
        flags.useexistingorapw = isTrue(provisionOptions, "useexistingorapw");
        flags.nooratabupdate = isTrue(provisionOptions, "nooratabupdate");
        // A clone that came up before the failure is named in oratab and in the TNS file of
        // its TNS folder: the rewind looks there, and its oratab entry goes as an unmount's does.
        std::string tnsdir = options.find("tnsadmindir", "");
        if (tnsdir.empty())
            tnsdir = home + "/network/admin";
        const int rewound = run("tnsadmindir=" + EscapeHelper::shellQuote(tnsdir) + ";export tnsadmindir;" +
                                rewindCommand(sid, home, options.find("username", ""), flags));
        if (rewound == 0 && !flags.nooratabupdate)
            run(std::string(oracle_paths::scriptsDir()) + "/oracleclone/cleanupOratab.sh " +
                EscapeHelper::shellQuote(sid));
        if (!useASM)
            continue;
        cleanupMetaData(entity.dbMount, true);
        ASMInstance& asmi = ASMInstance::instance();
        asmi.removeCRSStartDependency(entity.dbMount);
        asmi.unmountDiskgroup(entity.dbMount, false, false);
        if (!isRemount)
            asmi.dropDiskgroup(entity.dbMount);
    }
}

}  // namespace oracle_restore
