#include "agentutils/SyslogMacros.h"

#include <algorithm>
#include <cstring>

JobNameLogHeader::JobNameLogHeader(const std::string& jobName) : jobName_(jobName) {}

JobNameLogHeader::~JobNameLogHeader() {}

void JobNameLogHeader::addToHeader(KELDORA_LOGGER_CATEGORY, KELDORA_LOGGER_SEVERITY, char* header,
                                   size_t length) {
    if (length == 0) {
        return;
    }
    const size_t n = std::min(jobName_.size(), length - 1);
    std::memcpy(header, jobName_.data(), n);
    header[n] = '\0';
}
