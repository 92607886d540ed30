/*
 * Logs into a string stream and reads the text back to check where a job name appears in a line.
 * Each logger test hands its own logger a pointer to its own stream, so the tests share no output.
 * The last test leaves the logger out and checks that the current name is kept per thread.
 */
#include "agentutils/SyslogMacros.h"

#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agentutils/CurrentJobName.h"

namespace {

// The first ']' closes the thread id, and the 2 skips it and the space behind it: "... [9] done"
// gives "done".
std::string bodyAfterThreadId(const std::string& line) {
    return line.substr(line.find(']') + 2);
}

TEST(JobNameLogHeader, NamesTheJobOnItsThreadOnly) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    {
        JobNameLogHeader job("Job_0042");
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "working");
        std::thread other([&] {
            logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "elsewhere");
        });
        // Joining before the next log() call fixes the line order, so "elsewhere" is sure to be
        // got[1].
        other.join();
        // A PASS line gets the job name only behind a header it carries itself.
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s",
                   "2024-01-31 13:45:07.123 SCP-INFO  [9] child says");
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "plain child");
    }
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "done");
    std::istringstream in(out.str());
    std::string line;
    std::vector<std::string> got;
    while (std::getline(in, line)) {
        got.push_back(line);
    }
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("Job_0042 working", bodyAfterThreadId(got[0]));
    EXPECT_EQ("elsewhere", bodyAfterThreadId(got[1]));
    EXPECT_EQ("2024-01-31 13:45:07.123 SCP-INFO  [9] Job_0042 child says", got[2]);
    EXPECT_EQ("plain child", got[3]);
    EXPECT_EQ("done", bodyAfterThreadId(got[4]));
}

TEST(JobNameLogHeader, LongNameIsCutToTheHeaderBuffer) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    JobNameLogHeader job(std::string(300, 'j'));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "t");
    const std::string line = out.str();
    EXPECT_EQ(255u + 2u, line.size()) << "header of 255 characters, the text and a line feed";
    EXPECT_EQ("t\n", line.substr(255));
}

TEST(CurrentJobName, IsPerThread) {
    // Holds only if nothing run earlier on this thread left a job name set.
    EXPECT_EQ("", CurrentJobName::get()->getJobName());
    CurrentJobName::get()->setJobName("main job");
    EXPECT_EQ(CurrentJobName::get(), CurrentJobName::get());
    std::string seen = "unset";
    std::thread other([&seen] {
        seen = CurrentJobName::get()->getJobName();
        CurrentJobName::get()->setJobName("other job");
    });
    other.join();
    EXPECT_EQ("", seen);
    EXPECT_EQ("main job", CurrentJobName::get()->getJobName());
}

}  // namespace
