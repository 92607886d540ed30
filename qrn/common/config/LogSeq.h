#pragma once
#include <cstdint>
#include <string>

// One range of archived log sequences of one database thread, written as a
// "LogSequence" element into the log-backup metadata.
class LogSeq {
public:
    LogSeq() : beginTime_(0), endTime_(0) {}
    LogSeq(const std::string& thread, const std::string& startSeq, const std::string& endSeq, uint64_t beginTime,
           uint64_t endTime)
        : threadNum_(thread), startSeq_(startSeq), endSeq_(endSeq), beginTime_(beginTime), endTime_(endTime)
    {
    }

    std::string getThreadNumber() const { return threadNum_; }
    std::string getStartSequence() const { return startSeq_; }
    std::string getEndSequence() const { return endSeq_; }
    uint64_t getBeginTime() const { return beginTime_; }
    uint64_t getEndTime() const { return endTime_; }

    void setThreadNumber(const std::string& v) { threadNum_ = v; }
    void setStartSequence(const std::string& v) { startSeq_ = v; }
    void setEndSequence(const std::string& v) { endSeq_ = v; }
    void setBeginTime(uint64_t v) { beginTime_ = v; }
    void setEndTime(uint64_t v) { endTime_ = v; }

    // Replaces savedXml with the record's XML text; always 0.
    int saveAsXml(std::string& savedXml) const;

private:
    std::string threadNum_;
    std::string startSeq_;
    std::string endSeq_;
    uint64_t beginTime_;
    uint64_t endTime_;
};
