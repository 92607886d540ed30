#pragma once
// The metadata record of one Oracle backup job, kept as "oraclebackupmetadata" XML in the
// job's "<tag>_rman.conf" configuration file and read back by later jobs and restores.

#include <ace/Time_Value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/config/LogSeq.h"

class OracleBackupPiece {
public:
    void setSid(const std::string& v) { sid_ = v; }
    std::string getSid() const { return sid_; }
    void setPrimarySid(const std::string& v) { primarysid_ = v; }
    std::string getPrimarySid() const { return primarysid_; }
    void setInstanceName(const std::string& v) { instanceName_ = v; }
    std::string getInstanceName() const { return instanceName_; }
    void setHostName(const std::string& v) { hostName_ = v; }
    void setBackupType(const std::string& v) { backupType_ = v; }
    void setStartLogSequence(const std::string& v) { startLogSeq_ = v; }
    std::string getStartLogSequence() const { return startLogSeq_; }
    void setEndLogSequence(const std::string& v) { endLogSeq_ = v; }
    std::string getEndLogSequence() const { return endLogSeq_; }
    void setTag(const std::string& v) { tag_ = v; }
    std::string getTag() const { return tag_; }
    void setRmanLogLocation(const std::string& v) { rmanLogLoc_ = v; }
    std::string getRmanLogLocation() const { return rmanLogLoc_; }
    void setStartTime(const ACE_Time_Value& v) { startTime_ = v; }
    void setCompletionTime(const ACE_Time_Value& v) { completionTime_ = v; }
    // Millisecond counts of the two job times, as the XML carries them.
    uint64_t startTimeMillis() const { return toMillis(startTime_); }
    uint64_t completionTimeMillis() const { return toMillis(completionTime_); }
    void setCatalogDB(std::shared_ptr<CatalogDBInfo> v) { cdb_ = std::move(v); }
    std::shared_ptr<CatalogDBInfo> getCatalogDB() const { return cdb_; }
    void setUsername(const std::string& v) { username_ = v; }
    std::string getUsername() const { return username_; }
    void setPassword(const std::string& v) { password_ = v; }
    std::string getPassword() const { return password_; }
    void setStagingVDiskSize(uint64_t v) { stagingVDiskSize_ = v; }
    uint64_t getStagingVDiskSize() const { return stagingVDiskSize_; }
    void setIncarnation(int v) { incarnation_ = v; }
    int getIncarnation() const { return incarnation_; }
    void setBlockCorruption(bool v) { blockCorruption_ = v; }
    bool hasBlockCorruption() const { return blockCorruption_; }
    void addLogSeq(std::shared_ptr<LogSeq> seq) { logSeqVec_.push_back(std::move(seq)); }
    std::vector<std::shared_ptr<LogSeq>>& getLogSeqVec() { return logSeqVec_; }
    void setSpfilepath(std::string v) { spfilepath_ = std::move(v); }
    std::string getSpfilepath() const { return spfilepath_; }
    void setDBID(const std::string& v) { dbid_ = v; }
    std::string getDBID() const { return dbid_; }
    void setIsRAC(bool v) { isRAC_ = v; }
    bool isRAC() const { return isRAC_; }
    void setUseASM(bool v) { useASM_ = v; }
    bool useASM() const { return useASM_; }
    void setArchiveCompletionTime(uint64_t v) { archiveCompletionTime_ = v; }
    uint64_t getArchiveCompletionTime() const { return archiveCompletionTime_; }
    void setIsChild(bool v) { isChild_ = v; }
    bool isChild() const { return isChild_; }
    void setExistingLogStagingSize(const uint64_t& v) { existingLogStagingSize_ = v; }
    uint64_t getExistingLogStagingSize() const { return existingLogStagingSize_; }
    void setFreeLogStagingSize(const uint64_t& v) { freeLogStagingSize_ = v; }
    uint64_t getFreeLogStagingSize() const { return freeLogStagingSize_; }
    void setAvailableLogStagingSize(const uint64_t& v) { availableLogStagingSize_ = v; }
    uint64_t getAvailableLogStagingSize() const { return availableLogStagingSize_; }
    void setBCT(bool v) { bct_ = v; }
    bool bctOn() const { return bct_; }
    void setFRA(const std::string& v) { fra_ = v; }
    std::string getFRA() const { return fra_; }
    void setASMInstance(bool v) { asminstance_ = v; }
    bool isASMInstance() const { return asminstance_; }
    void setOMF(bool v) { useomf_ = v; }
    bool useOMF() const { return useomf_; }
    void setNextFromTime(const std::string& v) { nextfromtime_ = v; }
    std::string getNextFromTime() const { return nextfromtime_; }
    // Each thread's last sequence the previous log image holds, from its metadata.
    void setPrevEndSequence(const std::string& thread, const std::string& seq) { prevEndSeqs_[thread] = seq; }
    std::string getPrevEndSequence(const std::string& thread) const
    {
        const auto it = prevEndSeqs_.find(thread);
        return it == prevEndSeqs_.end() ? std::string() : it->second;
    }

    // Replaces xml with the record's text; always 0.
    int saveAsMetaDataXml(std::string& xml) const;
    // Sets the members the text carries; always 0, also for text that is not XML.
    int loadFromMetaDataXml(const std::string& xml);
    // The RMAN tag recorded in a metadata file; empty when the file is missing or has none.
    static std::string tagOfMetadataFile(const std::string& path);

private:
    static uint64_t toMillis(const ACE_Time_Value& t)
    {
        return static_cast<uint64_t>(t.sec()) * 1000 + static_cast<uint64_t>(t.usec()) / 1000;
    }

    std::string sid_;
    std::string primarysid_;
    std::string instanceName_;
    std::string hostName_;
    std::string backupType_;
    std::string startLogSeq_;
    std::string endLogSeq_;
    std::string tag_;
    std::string rmanLogLoc_;
    ACE_Time_Value startTime_ = ACE_Time_Value::zero;
    ACE_Time_Value completionTime_ = ACE_Time_Value::zero;
    std::shared_ptr<CatalogDBInfo> cdb_;
    std::string username_;
    std::string password_;
    uint64_t stagingVDiskSize_ = 0;
    int incarnation_ = 0;
    bool blockCorruption_ = false;
    std::vector<std::shared_ptr<LogSeq>> logSeqVec_;
    std::string spfilepath_;
    std::string dbid_;
    bool isRAC_ = false;
    bool useASM_ = false;
    uint64_t archiveCompletionTime_ = 0;
    bool isChild_ = false;
    uint64_t existingLogStagingSize_ = 0;
    uint64_t freeLogStagingSize_ = 0;
    uint64_t availableLogStagingSize_ = 0;
    bool bct_ = false;
    std::string fra_;
    bool asminstance_ = false;
    bool useomf_ = false;
    std::string nextfromtime_;
    std::map<std::string, std::string> prevEndSeqs_;
};
