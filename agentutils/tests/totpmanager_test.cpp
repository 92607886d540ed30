#include "agentutils/TOTPManager.h"

#include "qrn/common/utils/EncHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An in-memory store with its own clock; validity is checked by the real store's rules.
class MemoryStore : public SharedSecretManager {
public:
    MemoryStore(std::string secret, uint64_t now, int* clears) : stored_(std::move(secret)), now_(now), clears_(clears) {}
    std::string get() override { return stored_; }
    int clear(bool) override {
        stored_.clear();
        totpb_.clear();
        ++*clears_;
        return 0;
    }
    std::string getTOTPB() const override { return totpb_; }
    void setTOTPB(const std::string& t) override { totpb_ = t; }

    std::string stored_, totpb_;

protected:
    uint64_t now() const override { return now_; }

private:
    uint64_t now_;
    int* clears_;
};

const uint64_t kNow = 1700000000;
// 20 zero bytes and the expiry kNow + 7200 (checked once with a separate RFC 6238 script).
const std::string kFullSecret = std::string(40, '0') + "0000000065540d20";
const uint32_t kAgentIp = 3232235777u;      // 192.168.1.1
const uint32_t kApplianceIp = 3232235778u;  // 192.168.1.2

std::string codeAt(const std::string& key, uint64_t secs) {
    std::string code;
    EncHelper::getTOTP8Digit(std::vector<unsigned char>(key.begin(), key.end()), secs, code, 60);
    return code;
}

class TOTPManagerTest : public ::testing::Test {
protected:
    TOTPManager make(const std::string& secret, uint64_t now = kNow) {
        store_ = new MemoryStore(secret, now, &clears_);
        return TOTPManager(std::unique_ptr<ISharedSecretManager>(store_));
    }
    MemoryStore* store_ = nullptr;
    int clears_ = 0;
};

TEST_F(TOTPManagerTest, ThreeStepExchangeKnownAnswers) {
    TOTPManager m = make(kFullSecret);
    EXPECT_TRUE(m.matchTOTPA(kAgentIp, "85019063", kNow));
    EXPECT_FALSE(m.matchTOTPA(kApplianceIp, "85019063", kNow));  // other address, other key
    EXPECT_EQ("47288124", m.getTOTPB(kApplianceIp, "85019063", kNow));
    EXPECT_EQ("47288124", store_->totpb_);
    EXPECT_TRUE(m.matchTOTPC(kApplianceIp, "46902677", kNow));
    m.clearState();
    EXPECT_EQ(1, clears_);
    EXPECT_FALSE(m.matchTOTPC(kApplianceIp, "46902677", kNow));
}

TEST_F(TOTPManagerTest, WindowIsOneStepEitherSide) {
    TOTPManager m = make(kFullSecret);
    const std::string key = kFullSecret + std::to_string(kAgentIp);
    struct Case {
        int64_t offset;
        bool accepted;
    } cases[] = {{-120, false}, {-91, false}, {-90, true}, {-60, true}, {0, true},
                 {29, true},    {30, true},   {89, true},  {90, false}, {120, false}};
    // Checked in the middle of a step: the code's step must be that one or a neighbour.
    const uint64_t stepStart = kNow - kNow % 60;
    for (const auto& c : cases) {
        const std::string code = codeAt(key, stepStart + 30 + c.offset);
        EXPECT_EQ(c.accepted, m.matchTOTPA(kAgentIp, code, stepStart + 30)) << c.offset;
    }
    const std::string current = codeAt(key, kNow);
    EXPECT_TRUE(m.matchTOTPA(kAgentIp, current, kNow));
    EXPECT_TRUE(m.matchTOTPA(kAgentIp, current, kNow));  // no record of used codes
    EXPECT_FALSE(m.matchTOTPA(kAgentIp, current.substr(0, 7), kNow));
    EXPECT_FALSE(m.matchTOTPA(kAgentIp, "", kNow));
}

TEST_F(TOTPManagerTest, ExpiredOrMissingSecretMatchesNothing) {
    {
        TOTPManager m = make(kFullSecret, kNow + 7201);  // one second after expiry
        EXPECT_FALSE(m.matchTOTPA(kAgentIp, "85019063", kNow));
        store_->totpb_ = "47288124";
        EXPECT_FALSE(m.matchTOTPC(kApplianceIp, "46902677", kNow));
    }
    {
        TOTPManager m = make(kFullSecret, kNow + 7200);  // the expiry second itself
        EXPECT_TRUE(m.matchTOTPA(kAgentIp, "85019063", kNow));
    }
    {
        TOTPManager m = make("");
        EXPECT_FALSE(m.matchTOTPA(kAgentIp, codeAt(std::to_string(kAgentIp), kNow), kNow));
    }
}

TEST_F(TOTPManagerTest, EmptyTotpaStillGivesAndStoresCode) {
    TOTPManager m = make(kFullSecret);
    const std::string b = m.getTOTPB(kApplianceIp, "", kNow);
    EXPECT_EQ(codeAt(kFullSecret + std::to_string(kApplianceIp), kNow), b);
    EXPECT_EQ(b, store_->totpb_);
    EXPECT_EQ(8u, b.size());
}

TEST_F(TOTPManagerTest, EarlyTimesDoNotWrap) {
    TOTPManager m = make(std::string(40, '0') + "0000000000001000", 10);
    const std::string key = std::string(40, '0') + "0000000000001000" + std::to_string(kAgentIp);
    EXPECT_TRUE(m.matchTOTPA(kAgentIp, codeAt(key, 30), 30));
    EXPECT_TRUE(m.matchTOTPA(kAgentIp, codeAt(key, 90), 30));
}

}  // namespace
