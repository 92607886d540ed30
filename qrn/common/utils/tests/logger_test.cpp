#include "qrn/common/utils/KeldoraLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

const char* const HEADER_RE = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ";

std::string tid() {
    return std::to_string(KeldoraLogger::getThreadId());
}

TEST(Logger, HeaderLineHasTheFixedForm) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "hello %s %d", "x", 5);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "bad");
    logger.log(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE3, "filtered");
    logger.log(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "w");
    const std::vector<std::string> got = lines(out.str());
    ASSERT_EQ(3u, got.size());
    EXPECT_TRUE(std::regex_match(got[0], std::regex(std::string(HEADER_RE) + "GEN-INFO  \\[" + tid() + "\\] hello x 5")))
        << got[0];
    EXPECT_TRUE(std::regex_match(got[1], std::regex(std::string(HEADER_RE) + "GEN-ERROR \\[" + tid() + "\\] bad")))
        << got[1];
    EXPECT_TRUE(std::regex_match(got[2], std::regex(std::string(HEADER_RE) + "SCP-WARN  \\[\\d+\\] w"))) << got[2];
}

TEST(Logger, MacroKeepsErrnoAndSkipsArgumentsWhenOff) {
    KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
    std::ostringstream out;
    logger.init(&out);
    int evaluated = 0;
    auto count = [&evaluated]() { return ++evaluated; };
    errno = 42;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "off %d", count());
    EXPECT_EQ(0, evaluated);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "on %d", count());
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(42, errno);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "no arguments");
    EXPECT_EQ(2u, lines(out.str()).size());
    EXPECT_TRUE(KeldoraLogger::isInitialized());
    logger.init(&std::cerr);
}

}  // namespace
