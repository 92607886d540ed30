#include <gtest/gtest.h>

#include <cstring>

#include "framework/src/ZadozIradOutput.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/utils/tests/LogCapture.h"

TEST(ZadozIradOutputTest, ThePidTagAppearsOnPassThroughLinesOnceTheChildIsKnown) {
    ChildProcessLauncher launcher(std::vector<std::string>{"/bin/true"}, "", "", nullptr, nullptr, nullptr);
    ZadozIradHeaderModifier tag(launcher);
    char header[32];
    std::strcpy(header, "");
    tag.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, header, sizeof header);
    EXPECT_STREQ("", header);  // not started yet

    ASSERT_EQ(ChildProcessLauncher::exited, launcher.launchProcessAndWait(0));
    const std::string expected = "SC" + std::to_string(launcher.getChildProcess().getPid()) + ":";
    tag.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, header, sizeof header);
    EXPECT_STREQ("", header);
    tag.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, header, sizeof header);
    EXPECT_EQ(expected, header);
    char small[4];
    tag.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, small, sizeof small);
    EXPECT_EQ(expected.substr(0, 3), small);  // never past the room given
}

TEST(ZadozIradOutputTest, RelayedEngineLinesKeepTheirHeaderAndGetTheTag) {
    test_support::LogCapture log(KELDORA_INFO);
    ZadozIradStdOutLogger out;
    ChildProcessLauncher launcher(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo '2026-01-01 00:00:00.000 GEN-INFO  [1] engine line \t '; echo 'bare line  '"},
        "", "", nullptr, &out, nullptr);
    {
        ZadozIradHeaderModifier tag(launcher);
        ASSERT_EQ(ChildProcessLauncher::exited, launcher.launchProcessAndWait(0));
    }
    const std::string pid = std::to_string(launcher.getChildProcess().getPid());
    EXPECT_TRUE(log.has("[1] SC" + pid + ": engine line\n")) << log.text();
    EXPECT_TRUE(log.has("bare line\n")) << log.text();
    EXPECT_FALSE(log.has("SC" + pid + ": bare line")) << log.text();
}
