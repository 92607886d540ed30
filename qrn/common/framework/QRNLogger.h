#ifndef QRN_COMMON_FRAMEWORK_QRNLOGGER_H
#define QRN_COMMON_FRAMEWORK_QRNLOGGER_H

// The framework's engine logger, reached as ACE_Singleton<QRNLogger, ACE_Mutex>::instance().
// A message that clears the threshold becomes a one-line XML "jobstatus" record on every
// registered output handle and is copied into the process log as GENERIC.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <ace/Recursive_Thread_Mutex.h>

#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/utils/StringFormat.h"

class XmlCommand;

enum qrnloglevel : uint32_t {
    QRNLOG_DEBUG3 = 1,
    QRNLOG_DEBUG2 = 2,
    QRNLOG_DEBUG = 4,
    QRNLOG_CONFIG = 8,
    QRNLOG_INFO = 9,
    QRNLOG_WARN = 10,
    QRNLOG_SEVERE = 11,
    QRNLOG_PANIC = 12
};

typedef std::list<std::shared_ptr<IOHandler>> IOHandlerList;

class QRNLogger {
public:
    QRNLogger();
    virtual ~QRNLogger();
    QRNLogger(const QRNLogger&) = delete;
    QRNLogger& operator=(const QRNLogger&) = delete;

    // Stores the job's name and type and takes the threshold from QRN_LOG_LEVEL.
    virtual void initQRNLogger(std::string jobName, std::string jobType);
    virtual void setJobType(const std::string& s);
    virtual void updateProgress(uint16_t progress, bool cumulative);
    virtual void updateStatus(uint16_t status);
    virtual void addOutputHandle(ACE_HANDLE outHandle, IOHandler::protocolType protocol);
    virtual void removeOutputHandle(ACE_HANDLE outHandle);
    // moreDetails stays the caller's; it is neither copied nor freed.
    virtual void logMsg(qrnloglevel level, const std::string& msg, XmlCommand* moreDetails);
    virtual void removeAllHandlers();
    virtual void disableLogging();
    virtual void enableThreadId();
    virtual void disableThreadId();

    template <typename... Args>
    void logMsgFmt(qrnloglevel level, const char* fmt, const Args&... args) {
        char buf[1024];
        strings::format(buf, sizeof(buf), fmt, args...);
        logMsg(level, std::string(buf), nullptr);
    }

private:
    virtual std::string filterMessage(const std::string& orig);
    virtual std::string getOperationStatusMessage(std::string& progressPercentage);

    qrnloglevel qrnlog_name2level(const char* name);
    const char* qrnlog_level2name(qrnloglevel level);

    IOHandlerList ioHandlers;
    std::string jobName;
    std::string jobType;
    ACE_Recursive_Thread_Mutex listMutex;
    // Guards jobName and jobType: a text replaced while a record copies it would be read
    // after it is freed.
    std::mutex jobMutex;
    uint16_t jobStatus;
    uint16_t jobProgress;
    qrnloglevel log_level_;
    bool logEnabled;
    bool printThreadId;
};

#endif
