#pragma once
// The one way the Oracle provider talks to RMAN: one object per job step binds a
// database instance to the job's RMAN options, writes each RMAN script as one line and
// runs it, and the SQL*Plus queries around it, through the helper scripts. Values that
// go into a script or a query argument are checked first; a refused value runs nothing
// and gives -1.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/config/LogSeq.h"

class OracleInstance;
class OracleMgrAccessor;

class RMANProxy {
public:
    RMANProxy();
    RMANProxy(const std::shared_ptr<OracleInstance>& instance, const std::shared_ptr<RmanBackupOptions>& options);
    virtual ~RMANProxy();
    RMANProxy(const RMANProxy&) = delete;
    RMANProxy& operator=(const RMANProxy&) = delete;

    std::string getDBVersion() const { return dbVersion_; }
    void setDBVersion(const std::string& v) { dbVersion_ = v; }
    virtual std::string int2String(int number);
    std::string getPathSeparator() const;

    // Frame pieces.
    std::string getCommandId() const;
    std::string getTimstampForLog() const;
    std::string getAllocateChannelStr(bool specifyFormat, const std::string& pattern, const std::string& channelName,
                                      const std::string& destination, bool islog);
    int getReleaseChannelStr(const std::string& channelName, std::string& text, bool islog) const;
    std::string getRmanLoginString(bool useOSAuth, bool useLocalCx, bool usePrimaryCx, bool skipCatalogDB) const;
    std::string normalizeTargetDestination(const std::string& dir) const;
    std::string getDataDestination() const;

    // Writes the text, without a line end, into a root-owned 0644 file; no link is
    // followed.
    virtual void createRmanCmdFile(const std::string& path, const std::string& text);
    bool isRmanRunning();
    int getWaitTimeoutValue();
    int monitorRmanJob(std::string& result);
    std::string getOracleDBVersion();
    bool is12cOrHigher();

    // Reading RMAN's results.
    virtual int getRmanStatus(std::string& status);
    virtual bool checkRmanOutput(std::string& message);
    bool hasRetriableErrorInLog();
    bool hasIgnorableErrorInLog();
    int getSystemDate(std::string& date);
    // The bytes RMAN wrote since the time (YYYYMMDDHH24MISS); false, bytes unchanged, when
    // the answer is not three whole numbers' worth.
    bool getRmanOutputBytes(const std::string& timestr, uint64_t& bytes);
    // The lines from each match of startPattern up to the next match of endPattern
    // (POSIX basic expressions) searched for the ";"-separated codes.
    bool hasFatalErrorInLog(const std::string& logfilePath, const std::string& startPattern,
                            const std::string& endPattern, const std::string& errors);
    void logOperationName(const std::string& opname, const std::string& rmanLog);

    // Image copies and validation.
    int level0IncrBackup(std::string& result);
    int level1IncrBackup(std::string& result);
    int backupValidate(std::string& result);
    int restoreValidate(std::string& result);
    int recoveryValidate(std::string& result);
    std::string generateBackupElementsCmd(const std::string& level);
    int getBackupElementType(std::string& type) const;
    virtual std::string createMaxCorruptStr();
    virtual std::string getRmanRateClause();
    virtual std::string getSectionSizeClause(bool islevel0);
    std::string getSkipClause() const;
    std::string getExcludeTablespaceClause();
    std::string resetExcludeTablespaceClause();

    // Controlfile and parameter file.
    int backupControlfile(std::string& result);
    int backupControlfileForStandby(std::string& result);
    int backupControlfileToTrace(std::string& result);
    int backupSpfile(std::string& result);
    bool isControlfileAutobackupOn();
    int configureControlfileAutobackup(bool autobackupOn);

    // Archive logs.
    int backupArchivelog(const std::string& fromtime, const std::string& totime, bool bSkipPurge,
                         const std::string& destination, std::string& result, bool skipTzConvert);
    int catchupArchivelogBackup(const std::string& fromtime, const std::string& destination, std::string& result,
                                bool skipTzConvert);
    int archiveLogCurrent(std::string& result);

    // Catalog of backups on staging.
    int catalogBackupPieces(std::string& result);
    int catalogDirectory(const std::string& dirPath, std::string& result);
    int uncatalogBackupPieces(std::string& result);
    int uncatalogBackupPiecesByTag(const std::string& tag);
    // Uncatalogs every available backup piece the control file records under folder (a
    // staging destination ending in "/"), and only those.
    int uncatalogPiecesUnder(const std::string& folder, std::string& result);
    // The same for the job's own staging destination (its folder into `folder`; 0 with
    // nothing done when the job has none), also for a cancelled job.
    int uncatalogStagingPieces(std::string& folder, std::string& result);
    // The same for datafile copies.
    int uncatalogCopiesUnder(const std::string& folder, std::string& result);
    // After a restore to the source: every piece and datafile copy the control file
    // records on the image's staging (the data image and the log images beside it, as the
    // restore catalogued them), and nothing else, is uncatalogued.
    int uncatalogRestoredImages(std::string& result);
    int catalogDatafilesLevel0(std::string& result);
    int catalogDatafilesLevel0Batch(const std::string& runcmdContent, std::string& result);
    int queryBackupDatafiles(const std::string& tag, std::string& result);
    int isImageCopyExists(const std::string& tag, std::string& result);
    int getLevel1BackupToDatafileMapping(const std::string& tag, std::map<std::string, std::string>& map);
    int getRmanTag(const std::string& timestr, std::string& tag);

    // Cleanup and retention.
    int crossCheckCleanup(const std::string& backupElementType, std::string& result);
    int crosscheck(const std::string& type, std::string& result);
    int deleteBackup(const std::string& tag, std::string& result);
    int deleteImageCopy(std::string& result);
    int cleanupDuplicateImageCopies(const std::list<std::string>& dupcopies, std::string& result);
    int cleanupObsoleteImageCopies(const std::list<std::string>& obsoletes, std::string& result);
    int cleanupStaleImagesFromControlFile(const std::list<std::string>& obsoletes, std::string& result);
    int getObsoleteBackupFiles(std::list<std::string>& obsoletefiles);
    int cleanupObsoleteBackpsOnStaging(const std::list<std::string>& obsoleteBackups);
    int cleanupObsoleteBackpsBatch(const std::string& runcmdContent, std::string& result);
    int getRMANRetention(std::string& retentionType);
    int configureRMANRetention(const std::string& rtype, int days);

    // Archive-log queries, validation and expiry.
    virtual int getLogSequenceNumber(std::string& result, bool received);
    int getLogPointInTime(const std::string& threadnum, const std::string& bseqnum, const std::string& eseqnum,
                          std::string& result);
    uint64_t getArchivelogCompletionTime();
    virtual bool hasValidLogBackup(const std::string& handle, const std::string& thread,
                                   const std::string& minSeq, const std::string& maxSeq);
    // The sequences minSeq..maxSeq of the thread that no available archived log holds;
    // -1 when that cannot be told.
    virtual int unavailableLogs(const std::string& thread, const std::string& minSeq, const std::string& maxSeq,
                                std::vector<std::string>& missing);
    int crosscheckArchiveBackup(std::string& result, bool tryOnly);
    int deleteArchivelogBackup(const std::string& untiltime, std::string& result);
    int deleteArchivelogBackupFromFilesystem(const std::string& untiltime, std::string& result);
    int purgeLogs(const std::string& keeptime, std::string& result);
    int uncatalogArchivelog();

    // Hot-backup mode and the snapshot controlfile.
    bool inHotBackupMode();
    int enterHotBackupMode(std::string& result);
    int exitHotBackupMode(std::string& result);
    int getControlfileSnapshotLocation(std::string& ssloc);

    // Generated restore, open and recovery scripts of a restore to the source, run as
    // osuser (the owner of the Oracle home): 5752 without an Oracle home, 1 for a missing
    // parameter file or control-file copy or a value that is not one plain word (nothing
    // written), -1 for a user who does not own the home (nothing run), else the run's
    // result.
    int restoreDatabase(const std::string& recoverytime, std::string osuser,
                        std::vector<std::shared_ptr<LogSeq>>& logseqs, std::string& result, const std::string& hosttz,
                        const std::string& dbtz, bool useDST);
    int openDatabase(std::string osuser, std::string& result);
    // The recovery time is read in the source host's zone (hosttz, useDST), as a restore's is.
    // kNotShutDown when the recovery and the open went through but the closing shutdown
    // did not: the instance still runs, SQL*Plus's words in result.
    enum { kNotShutDown = 86 };
    int recoverInbandDatabase(const std::string& recoverytime, std::string osuser, const std::string& hosttz,
                              const std::string& dbtz, bool useDST, std::string& result);
    // Writes the log-image recovery script without running it.
    int recoveryLogs(const std::string& recoverytime, std::string osuser, const std::string& hosttz, bool useDST,
                     std::string& result);
    std::string createRestoreScriptStruct(const std::string& oraclehome);
    // A generated restore script was started: what a failure left of the database is its.
    bool restoreScriptRan() const { return scriptRan_; }
    // The control-file copy for the recovery date (yyyymmdd or empty); empty when none.
    std::string getControlfile(const std::string& recoverdate);

private:
    int uncatalogUnder(const char* fn, const std::string& folder, const std::string& query, const char* kind,
                       std::string& result);
    int getHotBackupCmd(const std::string& mode, std::string& cmd);
    // Pieces of the generated scripts.
    bool scriptValue(const char* what, const std::string& value, std::string& result) const;
    std::string sidName() const;
    bool scriptPrologue(std::string& home, std::string& result) const;
    bool headerValues(const std::string& home, std::string& result) const;
    int admitScriptRun(const std::string& osuser, const std::string& home, std::string& result) const;
    std::vector<std::string> archiveLogCatalogLines() const;
    // A folder name of a log image mounted under stem: the stem itself or the stem and "_".
    static bool isLogImageMount(const std::string& name, const std::string& stem);
    // osuser: the Oracle OS user of the restore, the only owner besides root whose
    // parameter file is rewritten.
    int rewritePfile(const std::string& pfile, const std::string& osuser, std::string& fraValue, bool& setsFra,
                     std::string& result);
    int runRestoreScript(const char* fn, const std::string& prefix, const std::string& script,
                         const std::string& osuser, bool remove, std::string& result);
    // After an open: tracking again where production kept its file (in the managed-files
    // destination with Oracle-managed files); a failure is only logged.
    void enableBlockChangeTracking(const std::string& home, const std::string& osuser);

    // A value that may go into a script: false (and the step refused) when it may not.
    bool admit(bool ok, const char* fn, const char* what, const std::string& value);
    bool admitTag(const char* fn, const std::string& tag);
    bool admitPath(const char* fn, const std::string& path);
    bool takeRefusal();
    std::string timestampLine() const;
    std::string archiveLogTag() const;
    // Every RMAN and SQL run of the object goes through these.
    int runRman(const std::string& login, const std::string& script, const std::string& rlog, std::string& result);
    int runRman(const std::string& script, std::string& result);
    int runRcvFile(const std::string& name, const std::string& script, const std::string& login,
                   std::string& result);
    int runQuery(const std::string& name, const std::string& args, std::string& result);
    // " KDR_<job>", the argument that limits a status or output query to the job's own
    // sessions; empty (and logged) when the job has no such id.
    static std::string ownSessions(const char* fn);
    int runSql(const std::string& login, const std::string& sql, std::string& result);
    bool writeCmdFile(const std::string& path, const std::string& text);
    // Calls line(text) for each line of the regular file at path (no link followed) until
    // it returns true; whether one did.
    static bool anyLine(const std::string& path, const std::function<bool(const std::string&)>& line);
    std::string convertFromTime(const char* fn, const std::string& fromtime, bool skipTzConvert);
    int incrBackupStep(const std::string& level, std::string& result);
    std::string controlfileFolder();
    std::string archiveLogChannels(const std::string& destination, std::string& release);
    int cleanupImageCopies(const char* fn, const char* logText, const char* fileName,
                           const std::list<std::string>& copies, std::string& result);

    OracleMgrAccessor* oracleMgrAccessor_;

public:
    // The runner of the helper scripts; the proxy owns it (tests hand in their own).
    void setAccessor(OracleMgrAccessor* accessor);

private:
    std::shared_ptr<OracleInstance> oracleInstance_;
    std::shared_ptr<RmanBackupOptions> rmanOptions_;
    std::string dbVersion_;
    mutable bool refused_ = false;
    bool scriptRan_ = false;
};
