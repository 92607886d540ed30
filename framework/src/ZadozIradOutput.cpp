/*
 * Trims and logs a copy-engine child's output lines, and tags lines of pass-through severity with
 * that child's pid.
 */
#include "framework/src/ZadozIradOutput.h"

#include <cstdio>

#include "qrn/common/framework/ChildProcess.h"

void ZadozIradStdOutLogger::write(const std::string& line) {
    const size_t end = line.find_last_not_of(" \t\r\n");
    const std::string text = end == std::string::npos ? std::string() : line.substr(0, end + 1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s", text);
}

void ZadozIradHeaderModifier::addToHeader(KELDORA_LOGGER_CATEGORY, KELDORA_LOGGER_SEVERITY severity, char* header,
                                          size_t length) {
    if (severity != KELDORA_PASSTHROUGH || length == 0) return;
    // Asked for again until the launcher's child has a pid, then kept: pid 4711 gives "SC4711:".
    if (pid_ == 0) pid_ = static_cast<int>(launcher_.getChildProcess().getPid());
    if (pid_ > 0) std::snprintf(header, length, "SC%d:", pid_);
}
