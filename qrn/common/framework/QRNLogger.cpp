/*
 * Builds a one-line XML status record for a message, writes it to the registered output handles
 * and copies the text to the process log. Job type, status and progress are set by separate calls
 * and read only when a record is built, so a record shows the job as it stood at that moment.
 * Messages below the threshold are dropped before any of that work. The job's texts and the handle
 * list have a mutex each, and logMsg takes them one after the other, never nested.
 */
#include "qrn/common/framework/QRNLogger.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_strings.h>
#include <ace/Thread.h>

#include <cerrno>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

struct qrnlog_name {
    qrnloglevel level;
    const char* name;
};

// Order matters where a level has two names: a lookup by level returns the first match, so
// QRNLOG_DEBUG is written as DEBUG1 and QRNLOG_WARN as WARN, while a lookup by name accepts both
// spellings.
const qrnlog_name qrnlog_names[] = {
    {QRNLOG_DEBUG3, "DEBUG3"}, {QRNLOG_DEBUG2, "DEBUG2"}, {QRNLOG_DEBUG, "DEBUG1"},
    {QRNLOG_DEBUG, "DEBUG"},   {QRNLOG_CONFIG, "CONFIG"}, {QRNLOG_INFO, "INFO"},
    {QRNLOG_WARN, "WARN"},     {QRNLOG_WARN, "WARNING"},  {QRNLOG_SEVERE, "SEVERE"},
    {QRNLOG_PANIC, "PANIC"},
};

// The process log has fewer steps, so CONFIG is folded into debug and PANIC into error; a value
// outside the enum counts as info.
KELDORA_LOGGER_SEVERITY toSeverity(qrnloglevel level) {
    switch (level) {
    case QRNLOG_DEBUG3: return KELDORA_TRACE3;
    case QRNLOG_DEBUG2: return KELDORA_TRACE2;
    case QRNLOG_DEBUG:
    case QRNLOG_CONFIG: return KELDORA_DEBUG;
    case QRNLOG_INFO: return KELDORA_INFO;
    case QRNLOG_WARN: return KELDORA_WARN;
    case QRNLOG_SEVERE:
    case QRNLOG_PANIC: return KELDORA_ERROR;
    default: return KELDORA_INFO;
    }
}

// Job-state codes carried in jobStatus.
enum { JOB_UNKNOWN = 0, JOB_INITIALIZING = 1, JOB_RUNNING = 2, JOB_SUCCEEDED = 10, JOB_FAILED = 11,
       JOB_CANCELED = 12 };

}  // namespace

QRNLogger::QRNLogger()
    : jobStatus(0), jobProgress(0), log_level_(QRNLOG_INFO), logEnabled(true), printThreadId(false) {}

QRNLogger::~QRNLogger() {}

void QRNLogger::initQRNLogger(std::string name, std::string type) {
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobName = name;
        jobType = type;
    }
    const char* level = ACE_OS::getenv("QRN_LOG_LEVEL");
    // The variable is read only here, so a later change to the environment has no effect until the
    // next call. An unset or unlisted value gives INFO; a number such as 4 is not a listed name
    // and gives INFO too.
    log_level_ = level != nullptr ? qrnlog_name2level(level) : QRNLOG_INFO;
}

void QRNLogger::setJobType(const std::string& s) {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobType = s;
}

void QRNLogger::updateProgress(uint16_t progress, bool cumulative) {
    // Cumulative adds to the stored value, otherwise it is replaced; 95 plus 10 becomes 105 and is
    // stored as 100.
    jobProgress = cumulative ? static_cast<uint16_t>(jobProgress + progress) : progress;
    if (jobProgress > 100) {
        jobProgress = 100;
    }
}

void QRNLogger::updateStatus(uint16_t status) {
    jobStatus = status;
}

void QRNLogger::addOutputHandle(ACE_HANDLE outHandle, IOHandler::protocolType protocol) {
    // The input side is left invalid because the logger only writes. Duplicates are not checked: a
    // handle added twice gets each record twice.
    std::shared_ptr<IOHandler> handler = std::make_shared<IOHandler>(ACE_INVALID_HANDLE, outHandle);
    handler->setMessageType(protocol);
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(listMutex);
    ioHandlers.push_back(handler);
}

void QRNLogger::removeOutputHandle(ACE_HANDLE outHandle) {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(listMutex);
    for (IOHandlerList::iterator it = ioHandlers.begin(); it != ioHandlers.end(); ++it) {
        if ((*it)->getOutputHandle() == outHandle) {
            // Erasing invalidates the iterator, so the loop must end here. Only the first entry
            // for the handle goes; one added twice needs two calls.
            ioHandlers.erase(it);
            return;
        }
    }
}

void QRNLogger::removeAllHandlers() {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(listMutex);
    ioHandlers.clear();
}

void QRNLogger::disableLogging() {
    // Stops the copy to the process log as well, since logMsg tests this flag first. No method of
    // this class sets it back.
    logEnabled = false;
}

void QRNLogger::enableThreadId() {
    printThreadId = true;
}

void QRNLogger::disableThreadId() {
    printThreadId = false;
}

void QRNLogger::logMsg(qrnloglevel level, const std::string& msg, XmlCommand* moreDetails) {
    // Levels compare by number: at the default INFO (9), CONFIG (8) is dropped and WARN (10)
    // passes. An empty message still passes when it comes with details.
    if (!logEnabled || level < log_level_ || (msg.empty() && moreDetails == nullptr)) {
        return;
    }
    XmlCommand* record = new XmlCommand("jobstatus", 0);
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        record->addAttr("job", jobType);
    }
    if (printThreadId) {
        char thread[64];
        strings::format(thread, sizeof(thread), "%p", ACE_Thread::self());
        record->addAttr("thread", std::string(thread));
    }
    std::string progress;
    const std::string status = getOperationStatusMessage(progress);
    record->addAttr("status", status);
    record->addAttr("progress", progress);
    // An INFO record carries no loglevel attribute, so a reader has to take its absence as INFO.
    if (level != QRNLOG_INFO) {
        record->addAttr("loglevel", std::string(qrnlog_level2name(level)));
    }
    record->addAttr("message", filterMessage(msg));
    XmlCommand* details = nullptr;
    if (moreDetails != nullptr) {
        details = new XmlCommand("details", 0);
        details->children = moreDetails;
        record->children = details;
    }
    std::string text = record->serialize(true);
    if (details != nullptr) {
        details->children = nullptr;  // the caller's element stays the caller's
    }
    delete record;
    text += '\n';

    {
        // The lock is held across the sends, so removeOutputHandle waits for a record in progress
        // and none is sent through the removed entry after it returns.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(listMutex);
        const int compId = 0;
        const int reqId = 0;
        for (IOHandlerList::iterator it = ioHandlers.begin(); it != ioHandlers.end();) {
            if ((*it)->sendMessage(text.data(), text.size(), &compId, &reqId) != 0) {
                // A handle that fails once is dropped for good and must be added again to get
                // records. erase yields the next entry, hence the increment only in the other
                // branch.
                it = ioHandlers.erase(it);
            } else {
                ++it;
            }
        }
    }

    if (KeldoraLogger::isInitialized()) {
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        const KELDORA_LOGGER_SEVERITY severity = toSeverity(level);
        if (logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, severity)) {
            const int savedErrno = errno;
            // The text goes in as an argument, not as the format, so a percent sign in it is
            // harmless. This copy is the unfiltered message.
            logger.log(KELDORA_CATEGORY_GENERIC, severity, "%s", msg);
            errno = savedErrno;
        }
    }
}

// Drops markup characters and line breaks instead of escaping them, which keeps the record on one
// line: a<b>&c becomes abc.
std::string QRNLogger::filterMessage(const std::string& orig) {
    std::string out;
    out.reserve(orig.size());
    for (char c : orig) {
        if (c != '<' && c != '"' && c != '>' && c != '&' && c != '\r' && c != '\n') {
            out += c;
        }
    }
    return out;
}

// Returns the status word and sets the percentage beside it. Status 2 with progress 40 gives
// "running" and "40"; success reports 100 whatever was stored, failure and cancellation leave the
// percentage empty, and an unlisted code keeps "0".
std::string QRNLogger::getOperationStatusMessage(std::string& progressPercentage) {
    progressPercentage = "0";
    switch (jobStatus) {
    case JOB_UNKNOWN:
        return "not started";
    case JOB_INITIALIZING:
        progressPercentage = std::to_string(jobProgress);
        return "initializing";
    case JOB_RUNNING:
        progressPercentage = std::to_string(jobProgress);
        return "running";
    case JOB_SUCCEEDED:
        progressPercentage = "100";
        return "completed";
    case JOB_FAILED:
        progressPercentage.clear();
        return "failed";
    case JOB_CANCELED:
        progressPercentage.clear();
        return "canceled";
    default:
        return "Unknown operationState=" + std::to_string(jobStatus);
    }
}

qrnloglevel QRNLogger::qrnlog_name2level(const char* name) {
    for (const qrnlog_name& entry : qrnlog_names) {
        if (ACE_OS::strcasecmp(entry.name, name) == 0) {
            return entry.level;
        }
    }
    return QRNLOG_INFO;
}

const char* QRNLogger::qrnlog_level2name(qrnloglevel level) {
    for (const qrnlog_name& entry : qrnlog_names) {
        if (entry.level == level) {
            return entry.name;
        }
    }
    return "";
}
