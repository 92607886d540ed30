#pragma once
// The codes of the preflight checks, their result line, the report a precheck builds (one
// entry per check) and the way every precheck ends.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace preflight {

enum Code {
    MISSING_USER = 5702,
    NO_SUCH_USER = 5703,
    CANNOT_SU = 5704,
    NO_HOME = 5705,
    BAD_OWNERSHIP = 5706,
    ASM_NOT_RUNNING = 5707,
    DISKGROUP_EXISTS = 5709,
    NO_DEVICE_CONFIG = 5710,
    DATABASE_RUNNING = 5711,
    NO_USABLE_DISKS = 5713,
    BAD_DISKGROUP_NAME = 5714,
    DATABASE_DROPPED = 5717,
    NO_TNSNAMES = 5718,
    BAD_PROVISION_OPTIONS = 5719,
    RAC_CONFLICT = 5720,
    TARGET_MISSING = 5736,
    MIGRATION_CHECKS_FAILED = 5737,
    NO_MIGRATION_SPACE = 5738,
    VERSION_NOT_COMPATIBLE = 5764,
};

// The line a check logs as it ends; returns rc.
inline int resultLine(const char* fn, int rc, const std::string& errMsg)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, retval=%d, errMsg=%s", fn, rc, errMsg);
    return rc;
}

// A memory option in MB, by one rule for every reader: strtoull would wrap "-5" round to a
// huge size, so a negative text, like an empty one or no number, is 0.
inline uint64_t memorySize(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || text[first] == '-')
        return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace preflight

class PreflightReport {
public:
    explicit PreflightReport(OraclePreflightCheckService& service) : service_(service) {}

    // entryPrefix and label, then "OK," or "Failed," and textPrefix before the check's
    // text, closed by appendMessage; errMsg is cleared for the next check. The first
    // failing code is kept, or with replaceCode the latest one.
    void add(const std::string& label, int rc, std::string& errMsg, const std::string& entryPrefix = std::string(),
             const std::string& textPrefix = std::string(), bool replaceCode = false)
    {
        msg += entryPrefix + label;
        if (rc != 0) {
            checkfailed = true;
            if (errcode == 0 || replaceCode)
                errcode = rc;
            msg += "Failed,";
            service_.appendMessage(textPrefix + errMsg, msg);
        } else {
            msg += "OK,";
            service_.appendMessage(errMsg, msg);
        }
        errMsg.clear();
    }

    // The status, the stored report and the code of the first failure (0 for none).
    int finish(const std::shared_ptr<ExecutionResult>& result)
    {
        if (result)
            result->setStatus(checkfailed ? FAILED : COMPLETED);
        service_.setErrorMessage(msg);
        return errcode;
    }

    std::string msg;
    int errcode = 0;
    bool checkfailed = false;

private:
    OraclePreflightCheckService& service_;
};
