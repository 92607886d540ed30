#pragma once
// Per-job RMAN settings: channels, destinations, tag and log, the optional recovery
// catalog and fine-grain selection, and the switches of the archive-log, crosscheck and
// Data Guard steps. The RMAN driver only reads them.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The recovery-catalog connection. The password stays in memory only.
class CatalogDBInfo {
public:
    CatalogDBInfo() = default;
    CatalogDBInfo(const std::string& dbName, const std::string& user, const std::string& password)
        : dbName_(dbName), user_(user), password_(password)
    {
    }
    std::string getDBName() const { return dbName_; }
    std::string getUserName() const { return user_; }
    std::string getPassword() const { return password_; }
    void setDBName(const std::string& v) { dbName_ = v; }
    void setUserName(const std::string& v) { user_ = v; }
    void setPassword(const std::string& v) { password_ = v; }

private:
    std::string dbName_;
    std::string user_;
    std::string password_;
};

// One typed list of values, items separated by ",": "tablespace", "datafile",
// "exclude" or "notskip".
class FineGrainOption {
public:
    FineGrainOption() = default;
    FineGrainOption(const std::string& type, const std::string& values) : type_(type), values_(values) {}
    std::string getType() const { return type_; }
    std::string getValues() const { return values_; }
    void setType(const std::string& v) { type_ = v; }
    void setValues(const std::string& v) { values_ = v; }

private:
    std::string type_;
    std::string values_;
};

// RMAN allocates at most this many channels to one job.
constexpr int kMaxRmanChannels = 255;

// A channel count of a request: the decimal number at the start of text, at most
// kMaxRmanChannels; fallback when text starts with no number or with one below 1.
int channelCountFrom(const std::string& text, int fallback);

// count within 0..kMaxRmanChannels.
int boundedChannels(long count);

class RmanBackupOptions {
public:
    RmanBackupOptions() = default;
    RmanBackupOptions(int channels, const std::string& destination, const std::string& tag, const std::string& rlog);
    RmanBackupOptions(int channels, const std::string& destination, const std::string& tag, const std::string& rlog,
                      const std::string& incr1Location, const std::shared_ptr<FineGrainOption>& fineGrain,
                      const std::shared_ptr<CatalogDBInfo>& catalog);

    std::string getDestination() const { return destination_; }
    void setDestination(const std::string& v) { destination_ = v; }
    std::string getTag() const { return tag_; }
    void setTag(const std::string& v) { tag_ = v; }
    std::string getArchiveLogDestination() const { return archlogDest_; }
    void setArchiveLogDestination(const std::string& v) { archlogDest_ = v; }
    std::string getRmanLog() const { return rlog_; }
    int getNumberOfChannels() const { return numberOfChannels_; }
    void setNumberOfChannels(int v) { numberOfChannels_ = v; }
    void setRestoreValidate(const std::string& v) { restoreValidate_ = v; }
    void setSkipInaccessibleLogs(const std::string& v) { skipInaccessibleLogs_ = v; }
    bool isLogbackup() const { return islogbackup_; }
    void setLogbackup(bool v) { islogbackup_ = v; }
    bool donotUncatalog() const { return donotuncatalog_; }
    void setDonotUncatalog(bool v) { donotuncatalog_ = v; }
    std::string getSpfilepath() const { return spfilepath_; }
    void setSpfilepath(const std::string& v) { spfilepath_ = v; }
    std::string getWalletfullpath() const { return walletfullpath_; }
    void setWalletfullpath(const std::string& v) { walletfullpath_ = v; }
    std::string getLogpurgeretention() const { return logpurgeretention_; }
    void setLogpurgeretention(const std::string& v) { logpurgeretention_ = v; }
    bool useASM() const { return useASM_; }
    void setUseASM(bool v) { useASM_ = v; }
    std::string getSuccessfulBackups() const { return successfulbackups_; }
    void setSuccessfulBackups(const std::string& v) { successfulbackups_ = v; }
    bool crosscheckArchlog() const { return crossCheckArchlog_; }
    void setCrosscheckArchlog(bool v) { crossCheckArchlog_ = v; }
    bool crosscheckBackupOfArchlog() const { return crossCheckBackupOfArchlog_; }
    void setCrosscheckBackupOfArchlog(bool v) { crossCheckBackupOfArchlog_ = v; }
    timeval getArchivelogTime() const { return archivelogTime_; }
    void setArchivelogTime(const timeval& v) { archivelogTime_ = v; }
    std::string getNotBackedupTime() const { return notBackedupTime_; }
    void setNotBackedupTime(const std::string& v) { notBackedupTime_ = v; }
    std::string getDiskgroup() const { return diskgroup_; }
    void setDiskgroup(const std::string& v) { diskgroup_ = v; }
    bool compressArchivelog() const { return compressArchivelog_; }
    void setCompressArchivelog(bool v) { compressArchivelog_ = v; }
    bool isInband() const { return isInband_; }
    void setInband(bool v) { isInband_ = v; }
    std::string getParameterDestination() const { return parameterDest_; }
    void setParameterDestination(const std::string& v) { parameterDest_ = v; }
    int getfilesperset() const { return filesperset_; }
    void setfilesperset(int v) { filesperset_ = v; }
    int getNumberOfArchiveChannels() const { return numberOfArchiveChannels_; }
    void setNumberOfArchiveChannels(int v) { numberOfArchiveChannels_ = v; }
    int getSectionsize() const { return sectionsize_; }
    void setSectionsize(int v) { sectionsize_ = v; }
    uint64_t getLogBackupRetention() const { return logbackupretention_; }
    void setLogBackupRetention(uint64_t v) { logbackupretention_ = v; }
    uint64_t getPrevDbEndPit() const { return prevDbEndPit_; }
    void setPrevDbEndPit(uint64_t v) { prevDbEndPit_ = v; }
    uint64_t getPrevLogEndPit() const { return prevLogEndPit_; }
    void setPrevLogEndPit(uint64_t v) { prevLogEndPit_ = v; }
    bool canCrosscheck() const { return cancrosscheck_; }
    void setCanCrosscheck(bool v) { cancrosscheck_ = v; }
    bool crosscheckArchBackupDaily() const { return crosscheckArcBackupDaily_; }
    void setCrosscheckArchBackupDaily(bool v) { crosscheckArcBackupDaily_ = v; }
    void setSwitchlogFlag(const std::string& v) { failonswitchlogfailure_ = v; }
    int getRmanRate() const { return rmanrate_; }
    void setRmanRate(int v) { rmanrate_ = v; }

    // The list itself, so callers may change it.
    std::vector<std::string>& getFinerOptions() { return finerOptions_; }

    bool useCatalogDB() const;
    std::string getCatalogDBSid() const;
    std::string getCatalogDBUserName() const;
    std::string getCatalogDBPwd() const;
    bool hasFinerOption() const;
    std::string getFineGrainOptionType() const;
    bool restoreValidateEnabled() const;
    bool skipInaccessibleLogs() const;
    bool failOnSwitchlogFailure() const;
    // Appends the non-empty items of the fine-grain values, unchanged; always 0.
    int parseFineOptions();

private:
    int numberOfChannels_ = 1;
    std::string destination_;
    std::string tag_;
    std::string archlogDest_;
    const std::string rlog_;
    const std::string incr1Location_;
    std::shared_ptr<CatalogDBInfo> catalogDBInfo_;
    std::shared_ptr<FineGrainOption> fineGrain_;
    std::vector<std::string> finerOptions_;
    std::string restoreValidate_ = "false";
    std::string skipInaccessibleLogs_ = "false";
    bool islogbackup_ = false;
    bool donotuncatalog_ = false;
    std::string spfilepath_;
    std::string walletfullpath_;
    std::string logpurgeretention_;
    bool useASM_ = false;
    std::string successfulbackups_;
    bool crossCheckArchlog_ = false;
    bool crossCheckBackupOfArchlog_ = false;
    timeval archivelogTime_ = {0, 0};
    std::string notBackedupTime_;
    std::string diskgroup_;
    bool compressArchivelog_ = false;
    bool isInband_ = false;
    std::string parameterDest_;
    int filesperset_ = 0;
    int numberOfArchiveChannels_ = 0;
    int sectionsize_ = 0;
    uint64_t logbackupretention_ = 7;
    uint64_t prevDbEndPit_ = 0;
    uint64_t prevLogEndPit_ = 0;
    bool cancrosscheck_ = true;
    bool crosscheckArcBackupDaily_ = false;
    std::string failonswitchlogfailure_;
    int rmanrate_ = 0;
};
