#pragma once
// Sends every log line to a string while the object lives: every category logs from
// `severity` up. The sink is put back at the end; the levels stay as set.

#include <iostream>
#include <sstream>
#include <string>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace test_support {

class LogCapture {
public:
    explicit LogCapture(KELDORA_LOGGER_SEVERITY severity = KELDORA_INFO) {
        logger().init(&out_);
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c) {
            logger().setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), severity, true);
        }
    }
    ~LogCapture() { logger().init(&std::cerr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return out_.str(); }
    bool has(const std::string& s) const { return out_.str().find(s) != std::string::npos; }
    size_t count(const std::string& s) const {
        size_t n = 0;
        const std::string t = out_.str();
        for (size_t pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1)) ++n;
        return n;
    }
    void clear() { out_.str(""); }
    static KeldoraLogger& logger() { return KeldoraSingleton<KeldoraLogger>::ref(); }

private:
    std::ostringstream out_;
};

}  // namespace test_support
