// "catalog-file-scan" through the dispatcher: jobs run the real "scanfs" personality as
// a child, which fails on this platform, and expire when nobody asks for them.

#include <cstdlib>

#include "qrn/common/utils/tests/LogCapture.h"
#include "zerizoze/agent/src/scanfs/CatalogFileScanner.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("CatalogScan.*");

namespace {

using namespace agent_session_test;

const std::string k5650 = "Keldora Connector: Invalid XML for catalog-file-scan command; ";
const std::string k5651 = "Keldora Connector: The catalog scan failed; ";
const std::string k5662 = "Keldora Connector: Unable to retrieve scan results; ";

std::string sha1Hex(const std::string& data) {
  unsigned char md[20];
  EncHelper::sha1(data.data(), static_cast<unsigned>(data.size()), md, sizeof md);
  return Hex::encode(md, true);
}

class CatalogScan : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("KDR_TEST_TIMESCALE", "0.01", 1);  // results expire after 6 seconds
    AgentSessionTest::SetUpTestSuite();
    dirs().setExecutableName(std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src/zerizoze");
  }

  static std::string ask(const std::string& attrs) {
    auto c = request("<catalog-file-scan " + attrs + "/>");
    return c->next();
  }
  static std::string status(const std::string& job) { return ask("op=\"status\" jobname=\"" + job + "\""); }

  // Polls until the job has left "Running"; its last status reply.
  static std::string settled(const std::string& job) {
    std::string s;
    for (int i = 0; i < 300; ++i) {
      s = status(job);
      if (s.find("state=\"Running\"") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return s;
  }

  static std::string refusal(int code, const std::string& text, const std::string& job) {
    return "<catalog-file-scan errorcode=\"" + std::to_string(code) + "\"" +
           (job.empty() ? "" : " jobname=\"" + job + "\"") + " message=\"" +
           (code == 5650 ? k5650 : k5662) + text + "\" status=\"failed\"/>";
  }
};

TEST_F(CatalogScan, ScanFailsOnThisPlatformAndIsThenForgotten) {
  test_support::LogCapture log;
  EXPECT_EQ("<catalog-file-scan jobname=\"c1\" state=\"Nonexistent\" status=\"OK\"/>", status("c1"));
  EXPECT_EQ("<catalog-file-scan jobname=\"c1\" status=\"OK\"/>",
            ask("op=\"Start\" jobname=\"c1\" disk=\"SCSI:0:1:2  SATA:1:2:3\" max-size-mb=\"5\""));
  EXPECT_EQ(refusal(5650, "scan job already exists", "c1"), ask("op=\"start\" jobname=\"c1\" disk=\"SCSI:0:1:2\""));
  EXPECT_EQ("<catalog-file-scan errorcode=\"5651\" jobname=\"c1\" message=\"" + k5651 +
                "\" state=\"Failed\" status=\"OK\"/>",
            settled("c1"));
  EXPECT_EQ(refusal(5650, "scan job already exists", "c1"), ask("op=\"start\" jobname=\"c1\" disk=\"SCSI:0:1:2\""));
  EXPECT_EQ(refusal(5662, "the job has not completed", "c1"), ask("op=\"GET\" jobname=\"c1\""));
  EXPECT_EQ(refusal(5662, "there is no record of this job", "c9"), ask("op=\"get\" jobname=\"c9\""));
  const std::string folder = dirs().tmpDataDir() + "/c1";
  EXPECT_NE(std::string::npos,
            log.text().find(dirs().executableName() + " scanfs -o " + folder +
                           "/index0.txt.gz --disk SCSI:0:1:2 SATA:1:2:3 --max-size-mb 5"))
      << log.text();
  EXPECT_FALSE(exists(folder + "/index0.txt.gz"));
  EXPECT_FALSE(exists(folder + "/scanfs.txt"));

  // Left alone for longer than the expiry, the job goes and its name is free again.
  std::string s;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (log.text().find("Results have not been consumed after 10 minutes") != std::string::npos) break;
  }
  EXPECT_EQ("<catalog-file-scan jobname=\"c1\" state=\"Nonexistent\" status=\"OK\"/>", status("c1"));
  EXPECT_EQ("<catalog-file-scan jobname=\"c1\" status=\"OK\"/>", ask("op=\"start\" jobname=\"c1\" disk=\"\""));
  // Without identifiers the child complains, and its words end the status message.
  s = settled("c1");
  EXPECT_NE(std::string::npos, s.find(k5651 + "No volumes or disks were specified")) << s;
}

TEST_F(CatalogScan, Refusals) {
  struct Case {
    std::string attrs;
    std::string reply;
  } cases[] = {
      {"jobname=\"r1\"", refusal(5650, "missing op attribute", "")},
      {"op=\"status\"", refusal(5650, "missing jobname attribute", "")},
      {"op=\"stop\" jobname=\"r1\"", refusal(5650, "unsupported op value", "")},
      {"op=\"start\" jobname=\"r1\"", refusal(5650, "missing disk attribute", "")},
      {"op=\"start\" jobname=\"../x\" disk=\"SCSI:0:1:2\"", refusal(5650, "invalid jobname attribute", "")},
      {"op=\"start\" jobname=\"..\" disk=\"SCSI:0:1:2\"", refusal(5650, "invalid jobname attribute", "")},
      {"op=\"start\" jobname=\"r1\" disk=\"SCSI:0:1:2 -o/etc/x\"", refusal(5650, "invalid disk attribute", "")},
      {"op=\"start\" jobname=\"r1\" disk=\"SCSI:0:1:2\" max-size-mb=\"ten\"",
       refusal(5650, "invalid max-size-mb attribute", "")},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back("<catalog-file-scan " + c.attrs + "/>");
  const std::vector<std::string> got = replies(commands);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(cases[i].reply, got[i]) << cases[i].attrs;
  EXPECT_FALSE(exists(dirs().tmpDataDir() + "/../x"));
  EXPECT_EQ("<catalog-file-scan jobname=\"r1\" state=\"Nonexistent\" status=\"OK\"/>", status("r1"));
}

TEST_F(CatalogScan, CollectedResultsAreSentOnceAndThenForgotten) {
  // A program that "scans" successfully: both result files beside its "-o" path.
  const std::string program = "/var/kdr/fake-scanfs";
  writeFile(program,
            "#!/bin/sh\n"
            "out=$3; dir=${out%/*}\n"
            "printf 'VOLUME: v\\n' > \"$dir/scanfs.txt\"\n"
            "printf 'index bytes' > \"$out\"\n"
            "echo scanned\n");
  ::chmod(program.c_str(), 0755);
  const std::string real = dirs().executableName();
  dirs().setExecutableName(program);
  EXPECT_EQ("<catalog-file-scan jobname=\"g1\" status=\"OK\"/>",
            ask("op=\"start\" jobname=\"g1\" disk=\"SCSI:0:1:2\""));
  EXPECT_EQ("<catalog-file-scan jobname=\"g1\" state=\"Succeeded\" status=\"OK\"/>", settled("g1"));
  dirs().setExecutableName(real);

  auto c = request("<catalog-file-scan op=\"get\" jobname=\"g1\"/>");
  EXPECT_EQ("<catalog-file-scan jobname=\"g1\" status=\"OK\">"
            "<file filename=\"scanfs.txt\" sha1=\"" + sha1Hex("VOLUME: v\n") + "\" size=\"10\"/>"
            "<file filename=\"index0.txt.gz\" sha1=\"" + sha1Hex("index bytes") + "\" size=\"11\"/>"
            "</catalog-file-scan>",
            c->next());
  EXPECT_EQ("VOLUME: v\n", c->next());
  EXPECT_EQ("index bytes", c->next());
  EXPECT_TRUE(c->closedByAgent());
  const std::string folder = dirs().tmpDataDir() + "/g1";
  EXPECT_FALSE(exists(folder + "/scanfs.txt"));
  EXPECT_FALSE(exists(folder + "/index0.txt.gz"));
  EXPECT_EQ("<catalog-file-scan jobname=\"g1\" state=\"Nonexistent\" status=\"OK\"/>", status("g1"));
  EXPECT_EQ("<catalog-file-scan jobname=\"g1\" status=\"OK\"/>",
            ask("op=\"start\" jobname=\"g1\" disk=\"SCSI:0:1:2\""));
}

TEST(CatalogScanStates, Names) {
  EXPECT_EQ("Uninitialized", CatalogFileScanner::toString(CatalogFileScanner::Uninitialized));
  EXPECT_EQ("Succeeded", CatalogFileScanner::toString(CatalogFileScanner::Succeeded));
  EXPECT_EQ("<invalid 7>", CatalogFileScanner::toString(static_cast<CatalogFileScanner::JobState>(7)));
}

}  // namespace
