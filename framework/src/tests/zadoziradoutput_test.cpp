#include <gtest/gtest.h>

#include <cstring>

#include "framework/src/ZadozIradOutput.h"
#include "qrn/common/framework/ChildProcess.h"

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

    ZadozIradStdOutLogger out;
    EXPECT_EQ("", out.read());
    out.write("copied 10 files \t\r\n");  // must not throw or block
}
