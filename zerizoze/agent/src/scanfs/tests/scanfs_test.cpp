// The "scanfs" personality's command line, and its runs on this platform, where no
// volume can be scanned: every scan fails and leaves no file behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/tests/LogCapture.h"
#include "zerizoze/agent/src/scanfs/ScanFs.h"

namespace {

// Runs the scanfs command line inside the test process and checks its return code, standard output
// and log. The scan helper builds an argv like the one main gets, captures both outputs around
// scanfs::execute and returns them together. The tests go from version, help and argument errors
// over disk identifiers to whole runs that must fail and clean up after themselves. The version is
// expected on standard output, while usage and errors are expected in the log.
struct Outcome {
  int rc;
  std::string out;   // standard output
  std::string text;  // what was logged
};

Outcome scan(std::vector<std::string> args) {
  // Inserted before any pointer is taken: it can move the strings, and argv points into them.
  args.insert(args.begin(), "scanfs");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // argv ends in a null pointer by C convention; the count passed below is that of args and leaves
  // it out.
  argv.push_back(nullptr);
  test_support::LogCapture log;
  testing::internal::CaptureStdout();
  const int rc = scanfs::execute(static_cast<int>(args.size()), argv.data());
  return Outcome{rc, testing::internal::GetCapturedStdout(), log.text()};
}

const std::string kUsage(scanfs::USAGE);

// A logged message as it comes out: one line end at its end.
std::string line(const std::string& m) { return !m.empty() && m.back() == '\n' ? m : m + "\n"; }

TEST(ScanFs, VersionAndHelp) {
  for (const char* v : {"--VERSION", "-version", "version"}) {
    // The version ends the parsing, so the unknown option after it is never reported.
    const Outcome r = scan({v, "--bogus"});
    EXPECT_EQ(0, r.rc) << v;
    EXPECT_EQ("scanfs version 10.0.5.6690\n", r.out);
  }
  for (const char* h : {"--help", "-h", "-?"}) {
    const Outcome r = scan({h});
    // Help returns 1, like an error, although it was asked for.
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(kUsage, r.text) << h;
  }
  // Arguments are taken in order: the bad one is met first.
  const Outcome r = scan({"--nope", "--help"});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("Unrecognized command line argument: --nope\n" + kUsage, r.text);
}

TEST(ScanFs, ArgumentErrors) {
  // Among these rows an unknown disk type brings the usage text, while a known type with bad or
  // missing numbers gives the message alone. Identifiers may come as separate arguments or split
  // at blanks: the trailing blank in "NVME:0:1:2 " yields an empty identifier, hence a message
  // with nothing after the colon.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  } cases[] = {
      {{"--volume"}, "No volume name was specified", true},
      {{"--disk"}, "No disk identifier name was specified", true},
      {{"--disk", "FC:0:1:2"}, "Invalid disk identifier: FC:0:1:2", true},
      {{"--disk", "SCSI:0:1"}, "Invalid disk identifier: SCSI:0:1", false},
      {{"--disk", "scsi:0:1:2", "IDE:1"}, "Invalid disk identifier: IDE:1", false},
      {{"--disk", "SCSI:0::2"}, "Invalid disk identifier SCSI:0::2: invalid stoul argument", false},
      {{"--disk", "SATA:0:1:99999999999"}, "Invalid disk identifier SATA:0:1:99999999999: stoul argument out of range",
       false},
      {{"--disk", "NVME:0:1:2 "}, "Invalid disk identifier: ", false},
      {{"--out"}, "No output file name was specified\n", true},
      {{"-o"}, "No output file name was specified\n", true},
      {{"--max-size-mb"}, "No max size was specified", true},
      {{"--max-size-mb", "abc"}, "Invalid parameter to --max-size-mb: abc", false},
      {{"--out", "x.gz"}, "No volumes or disks were specified\n", true},
      {{"--volume", "/"}, "No --out option was specified\n", true},
      {{"--all", "--disk", "SCSI:0:1:2", "-o", "x"}, "--all cannot be used with --disk", true},
      {{"--volume", "/", "--disk", "SCSI:0:1:2", "-o", "x"}, "--volume cannot be used with --disk", true},
  };
  for (const Case& c : cases) {
    const Outcome r = scan(c.args);
    EXPECT_EQ(1, r.rc) << c.message;
    // Some messages carry their own line end and some don't; line() evens that out before the
    // usage is appended.
    EXPECT_EQ(line(c.message) + (c.usage ? kUsage : std::string()), r.text);
  }
}

TEST(ScanFs, DiskIdentifiers) {
  struct Case {
    const char* text;
    // 0 is a parsed identifier, 1 an unknown type or a wrong number of parts, 2 a part that is not
    // a number.
    int rc;
    DiskSpec::Type type;
    uint32_t bus;
    // These fields have 16 bits, so a parsed 65537 is kept as 65537 - 65536 = 1. The " 4" and "6x"
    // parts pass because stoul skips leading blanks and stops at the first non-digit.
    uint16_t lun, slot;
  } cases[] = {
      {"scsi:0:1:2", 0, DiskSpec::Scsi, 0, 1, 2},   {"SATA:7:65537:3", 0, DiskSpec::Sata, 7, 1, 3},
      {"IDE: 4:5:6x", 0, DiskSpec::Ide, 4, 5, 6},   {"NVME:1:2:3", 0, DiskSpec::Nvme, 1, 2, 3},
      {"SCSI:1:2:3:4", 1, DiskSpec::None, 0, 0, 0}, {"USB:1:2:3", 1, DiskSpec::None, 0, 0, 0},
      {"SCSI:a:1:2", 2, DiskSpec::None, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DiskSpec d;
    std::string error;
    EXPECT_EQ(c.rc, scanfs::parseDiskSpec(c.text, d, error)) << c.text;
    // After a failure the parsed fields are not checked; those rows' values only fill the struct.
    if (c.rc != 0) continue;
    EXPECT_EQ(c.type, d.type) << c.text;
    EXPECT_EQ(c.bus, d.bus) << c.text;
    EXPECT_EQ(c.lun, d.lun) << c.text;
    EXPECT_EQ(c.slot, d.slot) << c.text;
  }
}

TEST(ScanFs, RunsOnThisPlatformFailAndLeaveNoFiles) {
  const boost::filesystem::path dir =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("scanfs-%%%%%%%%");
  boost::filesystem::create_directories(dir);
  const std::string out = (dir / "index0.txt.gz").string();

  Outcome r = scan({"--volume", "/", "--out", out});
  EXPECT_EQ(1, r.rc);
  EXPECT_FALSE(boost::filesystem::exists(out));
  // The run keeps a scanfs.txt next to the index, and a failed run has to take that away too.
  EXPECT_FALSE(boost::filesystem::exists(dir / "scanfs.txt"));

  // A maximum size of 0 is accepted: the run gets as far as looking for volumes.
  r = scan({"--all", "--out", out, "--max-size-mb", "0"});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("No volumes were found\n", r.text);

  r = scan({"--disk", "SCSI:0:1:2 SATA:1:2:3", "--out", out});
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("", r.text);  // disks are never resolved here, and it says nothing

  r = scan({"--volume", "/", "--out", (dir / "missing" / "x.gz").string()});
  EXPECT_EQ(1, r.rc);
  // The error names scanfs.txt and not x.gz, so that file is opened before the index.
  EXPECT_NE(std::string::npos, r.text.find("Failed to open output file " + (dir / "missing" / "scanfs.txt").string()))
      << r.text;
  boost::filesystem::remove_all(dir);
}

// The output folder may be one that others write: a link at either output name is refused
// and stays, and the file it names is neither emptied nor removed.
TEST(ScanFs, LinksAtTheOutputNamesAreRefusedAndKept) {
  const boost::filesystem::path dir =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("scanfs-%%%%%%%%");
  boost::filesystem::create_directories(dir / "elsewhere");
  // The target lives in a subfolder, so it doesn't add to the entries counted in dir below.
  const std::string target = (dir / "elsewhere" / "kept").string();
  for (const char* name : {"scanfs.txt", "index0.txt.gz", "index0.txt"}) {
    SCOPED_TRACE(name);
    std::ofstream(target) << "kept";
    const std::string at = (dir / name).string();
    ASSERT_EQ(0, ::symlink(target.c_str(), at.c_str()));
    // For "scanfs.txt" the link is in the way of the run's side file and the index name is free.
    // For the other two the link is at the index name itself, once compressed and once plain.
    const std::string out = (dir / (std::string(name) == "index0.txt" ? "index0.txt" : "index0.txt.gz")).string();
    const Outcome r = scan({"--volume", "/", "--out", out});
    EXPECT_EQ(1, r.rc);
    EXPECT_NE(std::string::npos, r.text.find("Failed to open output file " + at)) << r.text;
    EXPECT_TRUE(boost::filesystem::is_symlink(at));
    EXPECT_EQ(boost::filesystem::path(target), boost::filesystem::read_symlink(at));
    std::ifstream in(target);
    EXPECT_EQ("kept", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    // Nothing else of the run's is left either.
    size_t entries = 0;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) ++entries;
    // The two are the "elsewhere" folder and the link.
    EXPECT_EQ(2u, entries);
    // Removes the link and not its target, so the next round's count starts from "elsewhere"
    // alone.
    boost::filesystem::remove(at);
  }
  boost::filesystem::remove_all(dir);
}

}  // namespace
