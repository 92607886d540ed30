#pragma once
// The Oracle log-backup settings: the generic ones plus the last backed-up log sequence
// per redo thread and the archived-log keep time for RMAN.

#include <string>

#include "framework/src/utils/QuorvaneProcessor.h"

class OracleQuorvaneProcessor : public QuorvaneProcessor {
public:
    explicit OracleQuorvaneProcessor(const std::string& options) : QuorvaneProcessor(options) {}
    ~OracleQuorvaneProcessor() override = default;

    void init() override;
    // The purge retention as RMAN's fraction of days: "<minutes>/(24*60)".
    virtual std::string getKeeptime() const { return keeptime_; }

private:
    std::string keeptime_;
};
