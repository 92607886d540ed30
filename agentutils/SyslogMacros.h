#ifndef AGENTUTILS_SYSLOGMACROS_H
#define AGENTUTILS_SYSLOGMACROS_H

#include <string>

#include "agentutils/CurrentJobName.h"
#include "qrn/common/utils/KeldoraLogger.h"

// Adds a job's name to the header of every line its thread logs while the object lives.
class JobNameLogHeader : public KeldoraLoggerHeaderModifier {
public:
    explicit JobNameLogHeader(const std::string& jobName);
    ~JobNameLogHeader() override;

    void addToHeader(KELDORA_LOGGER_CATEGORY category, KELDORA_LOGGER_SEVERITY severity,
                     char* header, size_t length) override;

private:
    const std::string jobName_;
};

#endif
