// The in-band checksum and the option readings of the backup request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zerizoze/agent/src/backup/BackupController.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"

namespace {

TEST(InbandChecksum, KnownValues) {
  struct Case {
    std::string data;
    uint32_t sum;
  } cases[] = {{"", 0xFFFFFFFFu},
               {"abc", 0xC52562C4u},
               {"abcd", 0xB6AFC6C4u},
               {"hello", 0xDBC4D243u},
               {std::string(4096, '\xFF'), 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.sum, inband::getDataCheckSum(c.data)) << c.data.size() << " bytes";
    // The word form over the padded buffer gives the same value.
    std::vector<uint32_t> words((c.data.size() & ~size_t(3)) / 4 + 1, 0);
    std::copy(c.data.begin(), c.data.end(), reinterpret_cast<char*>(words.data()));
    EXPECT_EQ(c.sum, inband::computeChecksum32(static_cast<uint32_t>(words.size()), words.data(), inband::kSeed));
  }
}

TEST(InbandChecksum, PiecesGiveTheWholeAndBlocksFold) {
  // 1200 bytes: 600 words, folded after 256, 256 and 88 words.
  std::string data;
  for (int i = 0; i < 1203; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  std::vector<uint32_t> words((data.size() & ~size_t(3)) / 4 + 1, 0);
  std::copy(data.begin(), data.end(), reinterpret_cast<char*>(words.data()));
  const uint32_t whole = inband::computeChecksum32(static_cast<uint32_t>(words.size()), words.data(), inband::kSeed);
  EXPECT_EQ(whole, inband::getDataCheckSum(data));
  for (size_t piece : {1u, 3u, 7u, 512u}) {
    inband::Checksum c;
    for (size_t at = 0; at < data.size(); at += piece) c.update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(whole, c.finish()) << "pieces of " << piece;
  }
  // size 0 returns the seed; another seed starts from its halves.
  EXPECT_EQ(0x12345678u, inband::computeChecksum32(0, nullptr, 0x12345678u));
  const uint32_t one[1] = {0};
  EXPECT_EQ(0x00030001u, inband::computeChecksum32(1, one, 0x00010001u));  // B: 1 + 1 + 1
}

TEST(BackupOptions, Tables) {
  struct Oob {
    const char* value;
    bool set;
  } oob[] = {{"0", false}, {"2", true}, {"yes", false}, {"", false}, {"10abc", true}};
  for (const Oob& c : oob) EXPECT_EQ(c.set, backup_options::leadingNumberSet(c.value)) << c.value;

  struct Reserve {
    const char* option;
    uint32_t configured;
    uint32_t expected;
  } reserve[] = {{"", 35, 35}, {"", 0, 20}, {"", 100, 20}, {"", 99, 99}, {"", 1, 1}, {"15", 35, 15}};
  for (const Reserve& c : reserve)
    EXPECT_EQ(c.expected, backup_options::vgReserve(c.option, c.configured)) << c.option << "/" << c.configured;

  struct Timeout {
    const char* value;
    uint32_t expected;
  } timeouts[] = {{"", 120}, {"0", 120}, {"abc", 120}, {"-3", 120}, {"2", 2}, {"45s", 45}};
  for (const Timeout& c : timeouts) EXPECT_EQ(c.expected, backup_options::timeoutSeconds(c.value, 120)) << c.value;
}

TEST(BackupLogs, SecretsAreMasked) {
  const char* texts[] = {"<backup-freeze sapdbpassword=\"s3cret\" zephrapassword='z3cret'/>",
                         "<backup-unfreeze zephrapassword=\"z3cret\" sapdbpassword=\"s3cret\"/>",
                         "<backup-start policyoptions=\"apppassword#s3cret|x#y\"/>",
                         "sapdbpassword=s3cret,zephrapassword=z3cret",
                         // XML quotes with either mark and allows blanks around "=".
                         "<backup-start jobname=\"J\" authpassword='s3cret' level=\"volume\"/>",
                         "<backup-prepare><appcomponents><appcomponent compuuid=\"v\"><nas-share "
                         "password = 's3cret'/></appcomponent></appcomponents></backup-prepare>"};
  for (const char* t : texts) {
    const std::string m = BackupController::masked(t);
    EXPECT_EQ(std::string::npos, m.find("s3cret")) << m;
    EXPECT_EQ(std::string::npos, m.find("z3cret")) << m;
  }
}

}  // namespace
