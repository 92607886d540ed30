#pragma once
// The report a precheck builds, one entry per check, and the way every precheck ends.

#include <memory>
#include <string>

#include "providers/oracle/OraclePreflightCheckService.h"
#include "qrn/common/framework/ExecutionResult.h"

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
