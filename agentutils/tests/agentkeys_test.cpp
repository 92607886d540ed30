#include "agentutils/AgentDirs.h"
#include "agentutils/AgentKeys.h"
#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("AgentKeys.*");

namespace {

std::string hexOf(size_t n, unsigned char mask) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(i ^ mask);
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

TEST(AgentKeys, LoadsTheKeyFileOfTheConfigurationFolder) {
    REQUIRE_PRIVATE_ROOTS();
    EXPECT_EQ("", agentKeyFilePath());
    EXPECT_FALSE(loadAgentKeys());
    KeldoraSingleton<AgentDirs>::ref().init();
    EXPECT_EQ("/kdr/config/connector.keys", agentKeyFilePath());
    EXPECT_FALSE(loadAgentKeys());  // no file yet

    ASSERT_EQ(0, ::mkdir("/kdr/config", 0700));
    {
        std::ofstream out("/kdr/config/connector.keys");
        out << "mask = 5a\nblowfish = " << hexOf(16, 0x5a) << "\naes256 = " << hexOf(32, 0x5a)
            << "\nhmac = " << hexOf(64, 0x5a) << "\n";
    }
    ASSERT_EQ(0, ::chmod("/kdr/config/connector.keys", 0600));
    ASSERT_TRUE(loadAgentKeys());
    // The same test keys as the known answers of the crypto helpers.
    EXPECT_EQ("kWhEh8NMNFbrTpAc74hKHg==", EncHelper::encryptEncodeAes256("hello"));
}

}  // namespace
