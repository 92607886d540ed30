// Level 0 and level 1 image copies, validation, and the controlfile and parameter-file
// backups.

#include "providers/oracle/rman/RMANProxy.h"

#include "agentutils/ConnectorConfig.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// Turns the job's options into RMAN scripts, held as plain text, and runs them; the parameter file
// alone goes through SQL. Tags, paths and names pass admit, admitTag or admitPath before they are
// set into a script. Many callers ignore the answer on the spot, since a refusal stays pending
// until takeRefusal collects it, as incrBackupStep does before it runs its script. The clause
// helpers return empty text where they do not apply, so the pieces can be joined without further
// tests, and each statement brings its own semicolon.
int RMANProxy::getBackupElementType(std::string& type) const
{
    // Other option types, "notskip" and "exclude" among them, select no elements, so the type
    // stays "database" and the whole database is backed up.
    type = "database";
    const std::string fine = rmanOptions_->getFineGrainOptionType();
    if (fine == "tablespace" || fine == "datafile")
        type = fine;
    return 0;
}

// Returns the backup statements alone, with no run block and no channels; incrBackupStep adds
// those. Level "0" makes fresh image copies, and other levels make an incremental and roll the
// copy with the same tag forward, so the tag must stay the same from one run to the next.
std::string RMANProxy::generateBackupElementsCmd(const std::string& level)
{
    static const char* const fn = "generateBackupElementsCmd";
    const bool level0 = level == "0";
    const std::string tag = rmanOptions_->getTag();
    admitTag(fn, tag);
    std::string type;
    getBackupElementType(type);
    std::string cmd;
    if (type == "database") {
        // A job whose "notskip" list names offline files wants them copied too: skipping them
        // would leave the image without them and still report the backup done.
        const bool noSkip = oracleInstance_->isPhysicalStandby() ||
                            KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::NO_RMAN_SKIP) ||
                            getSkipClause().find(" skip offline") == std::string::npos;
        const std::string skip = noSkip ? "" : "skip offline";
        // Zero or a negative count leaves the clause out. It goes into the level 1 statement only,
        // as level 0 writes image copies, which do not belong to backup sets.
        const int fps = rmanOptions_->getfilesperset();
        const std::string filesPerSet =
            fps > 0 ? " FILESPERSET " + XmlCommand::toString(static_cast<uint64_t>(fps)) : std::string();
        if (level0) {
            cmd = "backup incremental level 0 as copy " + getSectionSizeClause(true) + " database tag '" + tag + "' " +
                  skip + ";";
        } else {
            // Two statements in a fixed order: the incremental must exist before "recover copy"
            // can apply it. With tag T, skipping on and no sizes set, the first reads "backup
            // incremental level 1 for recover of copy with tag 'T' database skip offline;".
            cmd = "backup incremental level 1 for recover of copy with tag '" + tag + "'" + getSectionSizeClause(false) +
                  " database " + skip + filesPerSet + ";" + "recover copy of database with tag '" + tag + "'" +
                  getSectionSizeClause(false) + ";";
        }
        return cmd;
    }
    // The recover statements are gathered apart and appended after the loop, so the incrementals
    // of all elements are taken before the first copy is rolled forward.
    std::string recovers;
    for (const std::string& value : rmanOptions_->getFinerOptions()) {
        std::string element = value;
        if (type == "tablespace") {
            admit(OracleUtil::isValidIdentifier(value), fn, "tablespace", value);
        } else if (!OracleUtil::isNumberStr(value)) {
            // A datafile may be given by number or by name. A number such as 4 goes in bare, while
            // a name is checked and put in quotes, as RMAN expects of a file name.
            admit(OracleUtil::isValidDatafileName(value), fn, "datafile", value);
            element = "'" + value + "'";
        }
        if (level0) {
            cmd += "backup incremental level 0 as copy " + type + " " + element + " tag '" + tag + "';";
        } else {
            cmd += "backup incremental level 1 for recover of copy with tag '" + tag + "' " + type + " " + element + ";";
            recovers += "recover copy of " + type + " " + element + " with tag '" + tag + "';";
        }
    }
    return cmd + recovers;
}

// SET MAXCORRUPT holds for the run block it stands in, so this text must precede the backup
// statements. Without a maxcorrupt value the list of datafiles is not even asked for. A value of
// 10 with datafiles 4 and 7 gives "SET MAXCORRUPT for DATAFILE 4 to 10;SET MAXCORRUPT for DATAFILE
// 7 to 10;".
std::string RMANProxy::createMaxCorruptStr()
{
    static const char* const fn = "createMaxCorrupt";
    const std::string options = oracleInstance_->getOptions();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "createMaxCorrupt: options=%s\n",
            EscapeHelper::maskSecrets(options));
    std::string value;
    if (OracleUtil::findValue(options, "maxcorrupt", value) != 0 || value.empty())
        return std::string();
    std::string text;
    for (const std::string& datafile : oracleInstance_->getDatafilesWithBC()) {
        admit(OracleUtil::isNumberStr(value), fn, "maxcorrupt", value);
        admit(OracleUtil::isNumberStr(datafile), fn, "datafile", datafile);
        text += "SET MAXCORRUPT for DATAFILE " + datafile + " to " + value + ";";
    }
    return text;
}

std::string RMANProxy::getRmanRateClause()
{
    // The rate is in kilobytes: 500 gives " RATE=500K", and zero or less means no limit and no
    // clause.
    const int rate = rmanOptions_->getRmanRate();
    return rate > 0 ? " RATE=" + int2String(rate) + "K" : std::string();
}

// Both the version and the compatibility setting must be above 11, because older databases do not
// take a section size for image copies. The size is in megabytes. With no size set, level 0 gets "
// section size 256000m" and level 1 gets nothing; a set size of 2000 gives " section size 2000m"
// for both.
std::string RMANProxy::getSectionSizeClause(bool islevel0)
{
    if (oracleInstance_->getMajorVersion() <= 11 || oracleInstance_->getDbCompatibility() <= 11)
        return std::string();
    int size = islevel0 ? 256000 : 0;
    if (rmanOptions_->getSectionsize() > 0)
        size = rmanOptions_->getSectionsize();
    return size >= 1 ? " section size " + std::to_string(size) + "m" : std::string();
}

// Both skips apply unless a "notskip" list names them: a list holding just "offline" leaves " skip
// inaccessible". generateBackupElementsCmd searches this text for " skip offline", so that wording
// and its leading blank must not change.
std::string RMANProxy::getSkipClause() const
{
    bool offline = true, inaccessible = true;
    if (rmanOptions_->getFineGrainOptionType() == "notskip") {
        for (const std::string& v : rmanOptions_->getFinerOptions()) {
            if (v == "offline")
                offline = false;
            if (v == "inaccessible")
                inaccessible = false;
        }
    }
    return std::string(offline ? " skip offline" : "") + (inaccessible ? " skip inaccessible" : "");
}

// RMAN keeps an exclusion in its stored configuration beyond the session, so what this text sets
// must be undone with resetExcludeTablespaceClause while the same options are in force. For USERS
// it gives "configure exclude for tablespace USERS;".
std::string RMANProxy::getExcludeTablespaceClause()
{
    std::string text;
    if (rmanOptions_->getFineGrainOptionType() != "exclude")
        return text;
    for (const std::string& v : rmanOptions_->getFinerOptions()) {
        admit(OracleUtil::isValidIdentifier(v), "getExcludeTablespaceClause", "tablespace", v);
        text += "configure exclude for tablespace " + v + ";";
    }
    return text;
}

std::string RMANProxy::resetExcludeTablespaceClause()
{
    std::string text;
    if (rmanOptions_->getFineGrainOptionType() != "exclude")
        return text;
    for (const std::string& v : rmanOptions_->getFinerOptions()) {
        admit(OracleUtil::isValidIdentifier(v), "resetExcludeTablespaceClause", "tablespace", v);
        text += "configure exclude for tablespace " + v + " clear;";
    }
    return text;
}

int RMANProxy::level0IncrBackup(std::string& result) { return incrBackupStep("0", result); }

int RMANProxy::level1IncrBackup(std::string& result) { return incrBackupStep("1", result); }

// The element text is built before takeRefusal is asked, so that a bad tag, tablespace or datafile
// name stops the step just as a bad destination does.
int RMANProxy::incrBackupStep(const std::string& level, std::string& result)
{
    const std::string dest = getDataDestination();
    admitPath("incrBackup", dest);
    const std::string alloc =
        getAllocateChannelStr(true, rmanOptions_->useASM() ? "%u_%p" : "%U", "d", dest, false);
    // Stays empty when no channel is allocated here, so that the script does not release a channel
    // it never opened.
    std::string release;
    if (!alloc.empty())
        getReleaseChannelStr("d", release, false);
    const std::string elements = generateBackupElementsCmd(level);
    // The corruption query runs only for a step that may run.
    if (takeRefusal())
        return -1;
    const std::string maxCorrupt = createMaxCorruptStr();
    // Order matters within the block: the corruption limits and the channels must be in force
    // before the backup statements, and the release comes after them.
    const std::string script =
        "run {" + getCommandId() + timestampLine() + maxCorrupt + alloc + elements + release + timestampLine() + "}";
    return runRman(script, result);
}

namespace {

// "what" is one RMAN command without its semicolon, which is added here. One stamp text serves
// both ends of the block.
std::string validation(const RMANProxy& proxy, const std::string& stamp, const char* what)
{
    return "run {" + proxy.getCommandId() + stamp + "allocate channel d1 device type disk;" + what +
           ";release channel d1;" + stamp + "}";
}

}  // namespace

// RMAN reads the datafiles and looks for corrupt blocks but writes no backup.
int RMANProxy::backupValidate(std::string& result)
{
    return runRman(validation(*this, timestampLine(), "backup validate database"), result);
}

// Reads the backups a restore would use, without writing any datafile.
int RMANProxy::restoreValidate(std::string& result)
{
    return runRman(validation(*this, timestampLine(), "restore validate database"), result);
}

int RMANProxy::recoveryValidate(std::string& result) { return restoreValidate(result); }

namespace {

// Ends in a slash, because the callers append the file name directly.
std::string touchFolder(const OracleInstance& db) { return oracle_paths::touchDir() + "/" + db.getName() + "/"; }

}  // namespace

int RMANProxy::backupControlfile(std::string& result)
{
    const std::string tag = rmanOptions_->getTag();
    admitTag("backupControlfile", tag);
    const std::string folder = controlfileFolder();
    // Each name closes the format's quote and opens the tag's. With folder /b/ and tag T the
    // statement reads "format '/b/cf-D_%d-id_%I.ctl' tag 'Tctl' reuse". For log backups %T adds
    // the day, so files of different days stand side by side, while "reuse" overwrites one of the
    // same name.
    const std::string name = rmanOptions_->isLogbackup() ? "cf-D_%d-id_%I.ctl_%T' tag '" : "cf-D_%d-id_%I.ctl' tag '";
    const std::string script = "run {" + getCommandId() + timestampLine() + "allocate channel d1 device type disk;" +
                               "backup current controlfile format '" + folder + name + tag + "ctl' reuse;" +
                               "release channel d1;" + timestampLine() + "}";
    return runRman(script, result);
}

int RMANProxy::backupControlfileForStandby(std::string& result)
{
    // On a physical standby nothing is run: the answer is success and result stays as the caller
    // passed it.
    if (oracleInstance_->isPhysicalStandby())
        return 0;
    const std::string tag = rmanOptions_->getTag();
    admitTag("backupControlfileForStandby", tag);
    const std::string script = "run {" + getCommandId() + timestampLine() + "allocate channel d1 device type disk;" +
                               "backup current controlfile for standby format '" + controlfileFolder() +
                               "cf-D_%d-id_%I_standby.ctl' tag '" + tag + "standby_ctl' reuse;" +
                               "release channel d1;" + timestampLine() + "}";
    return runRman(script, result);
}

// Callers append a file name directly, so the text has to end in a separator: disk group DATA
// becomes "+DATA/". The folder is returned even when admitPath refuses it; the refusal is left
// pending.
std::string RMANProxy::controlfileFolder()
{
    const std::string folder = rmanOptions_->useASM() ? "+" + rmanOptions_->getDestination() + "/"
                                                       : normalizeTargetDestination(rmanOptions_->getDestination());
    admitPath("controlfileFolder", folder);
    return folder;
}

int RMANProxy::backupControlfileToTrace(std::string& result)
{
    const OracleInstance& db = *oracleInstance_;
    // The trace is a plain text file, so with ASM or an in-band job it goes to the local touch
    // folder and not to the job's destination.
    const std::string folder = rmanOptions_->useASM() || rmanOptions_->isInband()
                                   ? touchFolder(db)
                                   : normalizeTargetDestination(rmanOptions_->getDestination());
    const std::string trace = folder + db.getName() + "_controlfile.trace";
    admitPath("backupControlfileToTrace", trace);
    // The path's quotes are doubled because they stand inside RMAN's own quoted sql string. The
    // literal puts three backslashes before each double quote, so the text already carries its
    // shell escapes when it is handed over.
    const std::string sql = "sql \\\\\\\"alter database backup controlfile to trace as ''" + trace +
                            "'' reuse\\\\\\\";";
    const std::string script = "run {" + getCommandId() + timestampLine() + "allocate channel d1 device type disk;" +
                               sql + "release channel d1;" + timestampLine() + "}";
    return runRman(getRmanLoginString(false, rmanOptions_->useASM(), false, false), script,
                   rmanOptions_->getRmanLog(), result);
}

int RMANProxy::backupSpfile(std::string& result)
{
    const OracleInstance& db = *oracleInstance_;
    // The name becomes a folder below /kdr/touch.
    if (!admit(OracleUtil::isValidOracleName(db.getName()), "backupSpfile", "database", db.getName())) {
        // Collects the refusal just made, so that it does not stay pending and stop a later step.
        takeRefusal();
        return -1;
    }
    std::string folder;
    if (rmanOptions_->useASM() || rmanOptions_->isInband()) {
        const std::string touch = oracle_paths::touchDir();
        // The parent is made first, then the database's own folder within it, as the pfile cannot
        // be created in a missing folder.
        if (!OracleUtil::isFileExists(touch))
            OracleUtil::prepareDirectory(touch);
        if (!OracleUtil::isFileExists(touch + "/" + db.getName()))
            OracleUtil::prepareDirectory(touch + "/" + db.getName());
        folder = touchFolder(db);
    } else {
        folder = rmanOptions_->getDestination() + "/";
    }
    const std::string tag = rmanOptions_->getTag();
    admitTag("backupSpfile", tag);
    admitPath("backupSpfile", folder);
    // The database itself writes this file, so the folder must be one its server process can write
    // to. Tag T gives the name T_backup.ora.
    return runSql(db.getLoginString(false, rmanOptions_->useASM(), false),
                  "create pfile='" + folder + tag + "_backup.ora' from spfile", result);
}

// False stands for "off" and also for a query that failed. The search is case-sensitive and counts
// on RMAN printing the setting in capitals.
bool RMANProxy::isControlfileAutobackupOn()
{
    std::string out;
    return runRman("show controlfile autobackup;", out) == 0 && out.find("AUTOBACKUP ON") != std::string::npos;
}

// Changes RMAN's stored configuration, which outlasts this job. The output is dropped and the
// status alone tells whether it took effect.
int RMANProxy::configureControlfileAutobackup(bool autobackupOn)
{
    std::string out;
    return runRman(std::string("configure controlfile autobackup ") + (autobackupOn ? "on" : "off") + ";", out);
}
