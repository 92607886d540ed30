#pragma once
// One Oracle database on this host as an application entity of type "Oracle": its
// identity, how the agent logs in to it, what discovery and backup learn of it, and its
// entity XML.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/src/entity/Database.h"
#include "providers/oracle/host/OracleInstInfo.h"
#include "providers/oracle/host/OracleInstanceTZMap.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/RACInstance.h"
#include "qrn/common/config/LogSeq.h"

class OracleInstance : public Database {
public:
    OracleInstance();
    explicit OracleInstance(const std::string& name);
    OracleInstance(const std::string& name, const std::string& username, const std::string& password);
    OracleInstance(const std::string& name, const std::string& username, const std::string& password,
                   const std::string& userrole, const std::string& namedlistener);
    ~OracleInstance() override;
    OracleInstance(const OracleInstance&) = delete;
    OracleInstance& operator=(const OracleInstance&) = delete;

    // A version banner whose first "." stands at index 3 or later, with a number above
    // 9 in the two characters before it; never once marked unprotectable.
    bool isProtectable() const override;
    bool isRunningArchiveMode() override;
    bool isPhysicalStandby() const;
    bool isActiveStandby() const;
    bool isNoneActiveStandby() const;
    // The major release read from a version text by the rule of isProtectable; 0 when
    // the text has none.
    static int majorVersionOf(const std::string& version);

    int executeQuery(const std::string& name, std::string& result, bool useOSAuth, bool useLocalCx,
                     bool usePrimaryCx);
    int getQueryString(const std::string& name, std::string& query) const;

    int saveAsXml(std::string& xml) override;
    int loadFromXml(const std::string& xml) override;

    // The six-field record every SQL and RMAN run carries; "xxx" stands for the password.
    std::string getLoginString(bool useOSAuth, bool useLocalCx, bool usePrimaryCx) const;
    bool validateCredentials(std::string& result);
    std::string lookupDBTimezone(const std::string& osTz) const { return tzmap_.lookupDBTZ(osTz); }

    OracleMgrAccessor& accessor() { return *oracleMgrAccessor_; }

    // Discovery-time queries: the full refresh and the reads of one property each. 0 or
    // the code of the run unless noted; a failed run leaves its fields as they were.
    int update();
    int updateProtectability();
    int updateProtectability(const OracleInstInfo& info);
    int updateSizeInfo();
    int queryLogMode();
    int queryLogMode(const OracleInstInfo& info);
    int queryBctStatus();
    // The file block change tracking writes to now (V$BLOCK_CHANGE_TRACKING); a failed or
    // empty answer leaves the one known.
    int queryBctFile();
    int queryControlfiles();
    int querySpfiles(std::string& spfile);
    int queryArchivedLogs();
    int querySize();
    int estimateDailyArhivedLogSize();
    int queryASMInstance();
    int checkDBFormat();
    int queryIncarnation();
    int queryBlockCorruption();
    int queryDevices(bool forceoob);
    int getWalletlocation(std::string& location);
    int getFraArchivelogDirectory(std::string& dir);
    // Appends one entry per check to report; true when all passed.
    bool preProtectionCheck(std::string& report);
    int queryProductProperties(bool skipDbid);
    int queryProductProperties(const OracleInstInfo& info);
    // One record per database instance running here; always 0.
    int gatherRunningInstanceDetails(std::vector<OracleInstInfo>& list);

    // State on this host: instance name, home, Data Guard, RAC members, authentication.
    int processInstanceName(const OracleInstInfo& info);
    int processInstanceName(bool test);
    void processEnv();
    bool isCurrentBackupNode();
    void processDataguardInfo(const OracleInstInfo& info);
    void processDataguardInfo();
    int cancelDataguardRecovery();
    int resumeDataguardRecovery();
    bool hasDGbrokerRunning();
    int processRACInfo();
    std::string acquireInstanceName(const std::string& dbname);
    void processAuthType();
    // False only when the options mark a log-only backup.
    bool isDbBackup() const;

    int getDatafileDetails(std::string& datafiles);
    int queryDiskgroups();
    uint64_t queryArchiveHistoryDays();
    uint64_t queryArchiveSize(const std::string& fromtime);
    uint64_t queryArchiveSize(int retentiondays);
    int queryNumberOfTablespace(std::string& result);
    int queryNumberOfDatafile(std::string& result);
    int queryDBID(std::string& result);
    std::vector<std::string> getDatafilesWithBC();
    int getReadonlyDatafiles(std::string& datafiles);
    int queryPrimaryName(std::string& result);
    int queryFRA(std::string& result);
    int queryDGDBLogMaxAppliedTime(std::string& stime);
    int getRunningRmanSessions(std::list<std::string>& runningsessions);
    int cancelRmanJobs();
    bool dataMigrationRunning();
    int getMinAsmDiskgroupCompatibility(std::string& dgcompat);
    int getAsmDatabaseCompatibility(std::string& dbcompat);

    // Operations on the database and what the backup and restore layers ask while a job
    // runs. Values that go into SQL or a script's arguments are checked first: a refused
    // value runs nothing and gives the failure result.
    int startDatabase(const std::string& dbuname, bool israc);
    int stopDatabase(const std::string& dbuname, bool israc);
    int startDatabase();
    // The same, with what SQL*Plus or srvctl said in output.
    int startDatabase(const std::string& dbuname, bool israc, std::string& output);
    int startDatabase(std::string& output);
    int stopDatabase();
    int mountEndBackup();
    std::string getOracleRunningSession(const std::string& spid);
    int terminateOracleSession(const std::string& sidserial);
    int processOMF();
    int getRmanSessionOSPids(std::vector<std::string>& pids);
    int queryLastArchivelogBackupInputbytes(const std::string& starttime, const std::string& endtime,
                                            uint64_t& inputbytes);
    int loadFromMetadata(const std::string&) { return 0; }
    int unmountDnfsShare(const std::string& volpath);
    int getPfilePath(std::string& pfpath);
    int createPfile(const std::string& ouser, const std::string& dest, const std::string& paramdest,
                    const std::string& tag, bool useASM, bool isInband, std::string& result);
    int getObsoleteImageCopies(const std::string& tag, std::list<std::string>& obscopies);
    int getDuplicateImageCopyFileNumber(const std::string& tag, std::list<std::string>& dupfilenums);
    int getImageDuplicateCopyFilePaths(const std::string& tag, std::list<std::string>& imagecopypaths);
    int getObsoleteImageCopyFileNumber(const std::string& tag, std::string& obsfilenumbers);
    int getPrimaryArchivedLogDetails(const std::string& fromts, const std::string& tots, std::map<int, int>& logs);
    int getStandbyArchivedLogDetails(const std::string& fromts, const std::string& tots, std::map<int, int>& logs);
    int getPrimaryBaselineTime(std::string& baseline, uint64_t& baselinetime);
    int getNonOpenPDBs(std::string& pdbs);
    int getTempTablespaceInfo(std::string& temptbsinfo);
    int getUndoInfo(std::string& undoinfo);
    int getRedoInfo(std::string& redoinfo);
    int getDBSystemTimeStr(std::string& dbsystime);
    int queryArchiveRefTime();
    int queryArchivelogNextFTime(const std::string& threadseq);
    int queryResetlogsChangeCount();
    int getArchivelogBackupTimeOnStaging(const std::string& tag, std::string& completiontime);
    int getArchivedlogFirstTime(const std::string& requestedFrom, const std::string& backedupFrom,
                                std::string& adjustedfromtime);
    int queryDbCompatibility();

    // Tests hand the instance a runner of their own.
    void setAccessor(std::unique_ptr<OracleMgrAccessor> accessor) { oracleMgrAccessor_ = std::move(accessor); }
    void addRACInstance(const std::shared_ptr<RACInstance>& member) { racinstances_.push_back(member); }
    void addDiskgroup(const std::string& diskgroup) { diskgroups_.insert(diskgroup); }

    std::string getBctStatus() const { return bctStatus_; }
    void setBctStatus(const std::string& v) { bctStatus_ = v; }
    std::string getBctFile() const { return bctFile_; }
    void setBctFile(const std::string& v) { bctFile_ = v; }
    uint64_t getTotalMaxSize() const { return totalMaxSize_; }
    void setTotalMaxSize(uint64_t v) { totalMaxSize_ = v; }
    uint64_t getTotalCurrentSize() const { return totalCurrentSize_; }
    void setTotalCurrentSize(uint64_t v) { totalCurrentSize_ = v; }
    uint64_t getFreeSize() const { return freeSize_; }
    // The size and the free space come from separate runs: free space read after a
    // tablespace was added can exceed the size read before it, and the difference must not wrap.
    uint64_t getUsedSize() const { return totalCurrentSize_ > freeSize_ ? totalCurrentSize_ - freeSize_ : 0; }
    void setFreeSize(uint64_t v) { freeSize_ = v; }
    uint64_t getEstDailyArchLogSize() const { return estDailyArchLogSize_; }
    void setEstDailyArchLogSize(uint64_t v) { estDailyArchLogSize_ = v; }
    bool isASMInstance() const { return isASMInstance_; }
    void setASMInstance(bool v) { isASMInstance_ = v; }
    int getIncarnation() const { return incarnation_; }
    void setIncarnation(int v) { incarnation_ = v; }
    bool getBlockCorruption() const { return blockCorruption_; }
    void setBlockCorruption(bool v) { blockCorruption_ = v; }
    std::string getInstanceName() const { return instanceName_; }
    void setInstanceName(const std::string& v) { instanceName_ = v; }
    std::string getPrimaryName() const { return primaryName_; }
    void setPrimaryName(const std::string& v) { primaryName_ = v; }
    bool isClustered() const { return clustered_; }
    void setClustered(bool v) { clustered_ = v; }
    std::string getServiceName() const { return serviceName_; }
    void setServiceName(const std::string& v) { serviceName_ = v; }
    std::string getOracleHome() const { return oracleHome_; }
    void setOracleHome(const std::string& v) { oracleHome_ = v; }
    std::string getUserRole() const { return userRole_; }
    void setUserRole(const std::string& v) { userRole_ = v; }
    std::string getNamedListener() const { return namedListener_; }
    void setNamedListener(const std::string& v) { namedListener_ = v; }
    const std::vector<std::shared_ptr<LogSeq>>& getLogSequences() const { return logSeqVec_; }
    void setLogSequences(const std::vector<std::shared_ptr<LogSeq>>& v) { logSeqVec_ = v; }
    bool hasSpfile() const { return hasSpfile_; }
    void setHasSpfile(bool v) { hasSpfile_ = v; }
    std::string getDatabaseRole() const { return databaseRole_; }
    void setDatabaseRole(const std::string& v) { databaseRole_ = v; }
    std::string getOpenMode() const { return openMode_; }
    void setOpenMode(const std::string& v) { openMode_ = v; }
    bool turnedOffDGbroker() const { return turnedOffDGbroker_; }
    void setTurnOffDGbroker(bool v) { turnedOffDGbroker_ = v; }
    std::string getSpfilepath() const { return spfilepath_; }
    void setSpfilepath(const std::string& v) { spfilepath_ = v; }
    std::string getOptions() const { return options_; }
    // Also takes the login role and the authentication type from the options.
    void setOptions(const std::string& options);
    int getPreviousIncarnation() const { return previncarnation_; }
    void setPreviousIncarnation(int v) { previncarnation_ = v; }
    std::string getLocalService() const { return localService_; }
    void setLocalService(const std::string& v) { localService_ = v; }
    std::string getPrimaryNodeServiceName() const { return primaryNodeServiceName_; }
    void setPrimaryNodeServiceName(const std::string& v) { primaryNodeServiceName_ = v; }
    uint64_t getArchiveTime() const { return archiveTime_; }
    void setArchiveTime(uint64_t v) { archiveTime_ = v; }
    const std::set<std::string>& getDiskgroups() const { return diskgroups_; }
    bool isOSAuth() const { return osAuth_; }
    void setOSAuth(bool v) { osAuth_ = v; }
    std::string getMsg() const { return msg_; }
    void setMsg(const std::string& v) { msg_ = v; }
    std::string getDBID() const { return dbid_; }
    void setDBID(const std::string& v) { dbid_ = v; }
    int getNumberOfTablespaces() const { return numOfTbs_; }
    void setNumberOfTablespaces(int v) { numOfTbs_ = v; }
    int getNumberOfDatafiles() const { return numOfDbfile_; }
    void setNumberOfDatafiles(int v) { numOfDbfile_ = v; }
    int getCellCount() const { return cellCount_; }
    void setCellCount(int v) { cellCount_ = v; }
    const std::list<std::shared_ptr<RACInstance>>& getRACInstances() const { return racinstances_; }
    uint64_t getTempTbsSize() const { return temptbssize_; }
    void setTempTbsSize(uint64_t v) { temptbssize_ = v; }
    uint64_t getRedoSize() const { return redosize_; }
    void setRedoSize(uint64_t v) { redosize_ = v; }
    int getNumberOfRedo() const { return numOfRedo_; }
    void setNumOfRedo(int v) { numOfRedo_ = v; }
    std::string getOracleUser() const { return oracleuser_; }
    void setOracleUser(const std::string& v) { oracleuser_ = v; }
    int getPowerfactorUpper() const { return powerfactorupper_; }
    void setPowerfactorUpper(int v) { powerfactorupper_ = v; }
    std::string getFRA() const { return fra_; }
    void setFRA(const std::string& v) { fra_ = v; }
    std::string getInstanceTZ() const { return instanceTZ_; }
    void setInstanceTZ(const std::string& v) { instanceTZ_ = v; }
    bool useOMF() const { return useOMF_; }
    void setUseOMF(bool v) { useOMF_ = v; }
    int getMajorVersion() const { return majorVersion_; }
    void setMajorVersion(int v) { majorVersion_ = v; }
    std::string getDbUniqueName() const { return dbUniqueName_; }
    std::string getDbName() const { return dbname_; }
    bool isChild() const { return isChild_; }
    void setIsChild(bool v) { isChild_ = v; }
    bool isSwitchCapable() const { return asmSwitchCapable_; }
    void setSwitchCapable(bool v) { asmSwitchCapable_ = v; }
    uint64_t getArchiveRefTime() const { return archivereftime_; }
    void setArchiveRefTime(uint64_t v) { archivereftime_ = v; }
    std::string getArchivelogNextFTime() const { return archivelog_nextftime_; }
    void setArchivelogNextFTime(const std::string& v) { archivelog_nextftime_ = v; }
    std::string getDroppedFileNumbersPostLogBackup() const { return droppedFileNums_postlog_; }
    int getDbCompatibility() const { return dbcompatibility_; }
    void setDbCompatibility(int v) { dbcompatibility_ = v; }
    bool isDBFormatPropertyLoaded() const { return dbFormatPropertyLoaded_; }
    void setDBFormatPropertyLoaded(bool v) { dbFormatPropertyLoaded_ = v; }

private:
    // A named query with its arguments after the file name, or one statement; the
    // primary's connection when primary is set and this is a physical standby.
    // The calling job's RMAN command id when it can stand in a query as it is (letters,
    // digits, "_", "." and "-"), else "" with a WARN naming fn.
    static std::string jobRmanCommandId(const char* fn);
    int runNamed(const std::string& name, std::string& out, bool primary = false,
                 const std::string& args = std::string());
    int runStatement(const std::string& sql, std::string& out, bool primary = false);
    // True (and logged) when the operation does not run in this kind of backup.
    bool skipDuringLogBackup(const char* fn) const;
    bool skipDuringDbBackup(const char* fn) const;
    int startStopRAC(const std::string& dbuname, bool start, std::string& out);
    int archivedLogDetails(const char* query, bool primary, const std::string& fromts, const std::string& tots,
                           std::map<int, int>& logs);

    std::string bctStatus_;
    std::string bctFile_;
    std::unique_ptr<OracleMgrAccessor> oracleMgrAccessor_;
    uint64_t totalMaxSize_ = 0;
    uint64_t totalCurrentSize_ = 0;
    uint64_t freeSize_ = 0;
    uint64_t estDailyArchLogSize_ = 0;
    bool isASMInstance_ = false;
    int incarnation_ = -1;
    bool blockCorruption_ = false;
    std::string instanceName_;
    std::string primaryName_;
    bool clustered_ = false;
    std::string serviceName_;
    std::string oracleHome_;
    std::string userRole_;
    std::string namedListener_;
    std::vector<std::shared_ptr<LogSeq>> logSeqVec_;
    bool hasSpfile_ = true;
    std::string databaseRole_;
    std::string openMode_;
    bool turnedOffDGbroker_ = false;
    std::string spfilepath_;
    std::string options_;
    int previncarnation_ = 0;
    std::string localService_;
    std::string primaryNodeServiceName_;
    uint64_t archiveTime_ = 0;
    std::set<std::string> diskgroups_;
    bool osAuth_ = true;
    std::string msg_;
    std::string dbid_;
    int numOfTbs_ = 0;
    int numOfDbfile_ = 0;
    int cellCount_ = 0;
    std::list<std::shared_ptr<RACInstance>> racinstances_;
    uint64_t temptbssize_ = 0;
    uint64_t redosize_ = 0;
    int numOfRedo_ = 0;
    std::string oracleuser_;
    int powerfactorupper_ = 11;
    std::string fra_;
    std::string instanceTZ_;
    OracleInstanceTZMap tzmap_;
    bool useOMF_ = false;
    int majorVersion_ = 0;
    std::string dbUniqueName_;
    std::string dbname_;
    bool isChild_ = false;
    bool asmSwitchCapable_ = false;
    uint64_t archivereftime_ = 0;
    std::string archivelog_nextftime_;
    std::string droppedFileNums_postlog_;
    int dbcompatibility_ = -1;
    bool dbFormatPropertyLoaded_ = false;
};
