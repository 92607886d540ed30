#pragma once
// Log-backup settings of one application of one job, read from its option text.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "qrn/common/config/LogSeq.h"

class QuorvaneProcessor {
public:
    explicit QuorvaneProcessor(const std::string& options) : options(options) {}
    virtual ~QuorvaneProcessor() = default;

    // Parses the option text; a member changes only when its key is present.
    virtual void init();

    virtual bool isQuorvaneEnabled() const { return quorvaneenabled; }
    virtual bool isDarOnly() const { return daronly; }
    virtual bool useAlterLogLocation() const { return usealterloglocation; }
    virtual int32_t getLogPurgeRetainMinutes() const { return logpurgeretainminutes; }
    virtual uint64_t getLogStagingSize() const { return logstagingsize; }
    virtual std::string getAlterLogLocation() const { return alterloglocation; }
    virtual std::string getBackupType() const { return backuptype; }
    virtual void setLogStagingSize(uint64_t v) { logstagingsize = v; }
    virtual void setAlterLogLocation(const std::string& v) { alterloglocation = v; }
    virtual void setBackupType(const std::string& v) { backuptype = v; }
    virtual void setPurgeRetainMinutes(int32_t v) { logpurgeretainminutes = v; }
    virtual void setDarOnly(bool v) { daronly = v; }
    virtual void setQuorvaneEnabled(bool v) { quorvaneenabled = v; }
    virtual void setOptions(const std::string& v) { options = v; }
    virtual std::string getOptions() const { return options; }
    virtual void addLastLogEndSequence(std::shared_ptr<LogSeq> seq) { lastLogSeguences.push_back(std::move(seq)); }
    virtual std::list<std::shared_ptr<LogSeq>>& getLastLogEndSequences() { return lastLogSeguences; }
    virtual void setLogBufferDay(const uint64_t& v) { logBufferDay = v; }
    virtual void setLogResizePct(const uint64_t& v) { logResizePct = v; }
    virtual void setChangeRate(const uint64_t& v) { changeRate = v; }
    virtual void setLogBackupRetention(const uint64_t& v) { logBackupRetention = v; }
    virtual void setQuorvaneGeneration(int v) { quorvaneGeneration = v; }
    virtual uint64_t getLogBufferDay() const { return logBufferDay; }
    virtual uint64_t getLogResizePct() const { return logResizePct; }
    virtual uint64_t getChangeRate() const { return changeRate; }
    virtual uint64_t getLogBackupRetention() const { return logBackupRetention; }
    virtual int32_t getQuorvaneGeneration() const { return quorvaneGeneration; }
    virtual void setPrevDBBeginPit(const uint64_t& v) { prevDBBeginPit = v; }
    virtual void setPrevDBEndPit(const uint64_t& v) { prevDBEndPit = v; }
    virtual void setPrevLogBeginPit(const uint64_t& v) { prevLogBeginPit = v; }
    virtual void setPrevLogEndPit(const uint64_t& v) { prevLogEndPit = v; }
    virtual uint64_t getPrevDBBeginPit() const { return prevDBBeginPit; }
    virtual uint64_t getPrevDBEndPit() const { return prevDBEndPit; }
    virtual uint64_t getPrevLogBeginPit() const { return prevLogBeginPit; }
    virtual uint64_t getPrevLogEndPit() const { return prevLogEndPit; }

    // Leading decimal digits after blanks and a sign, as strtol reads them; none gives 0.
    static int32_t leadingInt(const std::string& text);
    // The one reading of "logbackupretention": the whole text a decimal number of days.
    static bool readRetentionDays(const std::string& text, uint64_t& days);
    // "logbackupretention" was given but could not be read: nothing may rely on it.
    virtual bool isLogBackupRetentionRefused() const { return logBackupRetentionRefused; }

protected:
    bool quorvaneenabled = false;
    bool daronly = false;
    bool usealterloglocation = false;
    bool logBackupRetentionRefused = false;
    int32_t logpurgeretainminutes = 0;
    uint64_t logstagingsize = 0;
    std::string alterloglocation;
    std::string backuptype;
    std::string options;
    std::list<std::shared_ptr<LogSeq>> lastLogSeguences;
    uint64_t logBufferDay = 2;
    uint64_t logResizePct = 0;
    uint64_t changeRate = 0;
    uint64_t logBackupRetention = 0;
    int32_t quorvaneGeneration = 0;
    uint64_t prevDBBeginPit = 0;
    uint64_t prevDBEndPit = 0;
    uint64_t prevLogBeginPit = 0;
    uint64_t prevLogEndPit = 0;
};
