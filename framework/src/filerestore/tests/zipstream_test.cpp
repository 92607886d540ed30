// "sendfilelist": the entry list, the ZIP archive as the appliance receives it (read back
// and inflated here), the messages around it, the limits checked before streaming, a
// local target file, and failed writes.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "framework/src/filerestore/FLRService.h"
#include "framework/src/filerestore/SendFileHandler.h"
#include "framework/src/filerestore/ZipfileEntry.h"
#include "framework/src/filerestore/tests/FlrTestSupport.h"
#include "qrn/common/utils/KeldoraLogger.h"

// A bind mount in a private mount namespace.
KDR_ROOT_TESTS("ZipStream.AFolderMountedInsideItselfEndsTheWalk");

namespace {

using namespace flrtest;

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Member {
  std::string name, data, localHeader;
  uint32_t crc = 0;
  uint16_t method = 0;
};

// Reads the archive through its end record and central directory; every member's data
// is inflated and checked against its CRC.
std::map<std::string, Member> readZip(const std::string& z) {
  std::map<std::string, Member> out;
  EXPECT_GE(z.size(), 22u);
  if (z.size() < 22) return out;
  const size_t end = z.size() - 22;
  EXPECT_EQ(0x06054B50u, le32(z, end));
  const uint16_t count = le16(z, end + 10);
  size_t at = le32(z, end + 16);
  EXPECT_EQ(end, at + le32(z, end + 12));
  for (uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(0x02014B50u, le32(z, at));
    Member m;
    m.method = le16(z, at + 10);
    m.crc = le32(z, at + 16);
    const uint32_t csize = le32(z, at + 20), usize = le32(z, at + 24);
    const uint16_t nlen = le16(z, at + 28);
    const uint32_t local = le32(z, at + 42);
    m.name = z.substr(at + 46, nlen);
    at += 46 + nlen;
    EXPECT_EQ(0x04034B50u, le32(z, local));
    m.localHeader = z.substr(local, 30);
    const size_t data = local + 30 + le16(z, local + 26);
    if (m.method == 8) {
      std::string outbuf(usize, '\0');
      z_stream s{};
      inflateInit2(&s, -15);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
      s.avail_in = csize;
      s.next_out = reinterpret_cast<Bytef*>(&outbuf[0]);
      s.avail_out = usize;
      EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH)) << m.name;
      inflateEnd(&s);
      m.data = outbuf;
    }
    EXPECT_EQ(0x08074B50u, le32(z, data + csize)) << m.name;
    EXPECT_EQ(m.crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                 static_cast<uInt>(m.data.size()))))
        << m.name;
    out[m.name] = m;
  }
  return out;
}

class ZipStream : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.dir("img");
    s_.dir("img/d1");
    s_.file("img/d1/e.txt", "abc");
    s_.link("img/d1/s", "/etc/shadow");
    s_.link("img/d1/in", "e.txt");
    s_.file("img/a b.txt", std::string(200000, 'x') + "tail");
    s_.file("img/empty", "");
    s_.fifo("img/d1/pipe");
    service_.getMountPointMap()["MountPoint_1/"] = s_.at("img") + "/";
  }
  int run(const std::string& command, RestoreFileBrowseSendFileHandler** keep = nullptr) {
    handler_.reset(new RestoreFileBrowseSendFileHandler({}, rig_.messenger.get(), &service_));
    XmlCommandPtr cmd = parse(command);
    std::string error;
    if (keep) *keep = handler_.get();
    return handler_->processCommand(*cmd, error);
  }
  static std::string request(const std::vector<std::string>& names, const std::string& attrs = "") {
    std::string x = "<restore-file op=\"sendfilelist\" " + attrs + "><list>";
    for (const std::string& n : names) x += "<f name=\"" + n + "\"/>";
    return x + "</list></restore-file>";
  }
  Scratch s_;
  FLRService service_{nullptr, RestoreService::FILEBROWSE};
  MessengerRig rig_;
  std::unique_ptr<RestoreFileBrowseSendFileHandler> handler_;
};

TEST_F(ZipStream, ArchiveOfAFolderAndAFile) {
  ASSERT_EQ(0, run(request({"MountPoint_1/d1", "MountPoint_1/a%20b.txt", "MountPoint_1/empty"},
                           "compression_level=\"9\"")));
  const std::vector<std::string> xml = rig_.messenger->xml();
  ASSERT_GE(xml.size(), 3u);
  XmlCommandPtr first = parse(xml[0]);
  EXPECT_EQ("2", first->optValue("compression_level", ""));
  XmlCommandPtr start = parse(xml[1]);
  EXPECT_EQ("start", start->optValue("op", ""));
  EXPECT_EQ("4", start->optValue("numfiles", ""));  // e.txt, the link to it, a b.txt, empty
  EXPECT_EQ("1", start->optValue("numfolders", ""));
  const uint64_t raw = 3 + 3 + 200004;
  EXPECT_EQ(std::to_string(raw), start->optValue("totalrawsize", ""));
  for (size_t i = 2; i < xml.size(); ++i) EXPECT_EQ("progress", parse(xml[i])->optValue("op", "")) << xml[i];
  for (const auto& m : rig_.messenger->sent)
    if (m.binary) {
      EXPECT_EQ(1, m.comp);
      EXPECT_EQ(0, m.req);
      EXPECT_LE(m.body.size(), 65536u);
    }

  std::map<std::string, Member> zip = readZip(rig_.messenger->binary());
  std::vector<std::string> names;
  for (const auto& kv : zip) names.push_back(kv.first);
  EXPECT_EQ(std::vector<std::string>({"MountPoint_1/a b.txt", "MountPoint_1/d1/", "MountPoint_1/d1/e.txt",
                                      "MountPoint_1/d1/in", "MountPoint_1/empty"}),
            names);
  EXPECT_EQ("abc", zip["MountPoint_1/d1/e.txt"].data);
  EXPECT_EQ(0x352441C2u, zip["MountPoint_1/d1/e.txt"].crc);
  EXPECT_EQ(std::string(200000, 'x') + "tail", zip["MountPoint_1/a b.txt"].data);
  EXPECT_EQ(std::string("\x14\x00\x08\x08\x08\x00", 6), zip["MountPoint_1/d1/e.txt"].localHeader.substr(4, 6));
  EXPECT_EQ(std::string("\x0a\x00\x08\x08\x00\x00", 6), zip["MountPoint_1/d1/"].localHeader.substr(4, 6));
  EXPECT_EQ(std::string("\x14\x00\x08\x08\x00\x00", 6), zip["MountPoint_1/empty"].localHeader.substr(4, 6));
  EXPECT_EQ(std::string::npos, rig_.messenger->binary().find("root:"));

  XmlCommand* end = nullptr;
  ASSERT_EQ(0, handler_->getCommandResponse(&end));
  XmlCommandPtr owned(end);
  EXPECT_EQ("end", end->optValue("op", ""));
  EXPECT_EQ("5", end->optValue("numentitiesstreamed", ""));
  EXPECT_EQ(std::to_string(raw), end->optValue("rawbytesstreamed", ""));
}

TEST_F(ZipStream, RefusedRequestsSendNothing) {
  const char* cases[] = {
      "<restore-file op=\"sendfilelist\"/>",
      "<restore-file op=\"sendfilelist\"><list/></restore-file>",
  };
  for (const char* c : cases) EXPECT_EQ(1, run(c)) << c;
  for (const char* n : {"MountPoint_1/nothing", "MountPoint_1/..%2F..%2Fetc", "MountPoint_1/d1/s",
                               "MountPoint_8/x", "MountPoint_1/a%00"})
    EXPECT_EQ(1, run(request({std::string(n)}))) << n;
  // A name too long for the 4,096-byte header buffer.
  std::string deep = "img";
  for (int i = 0; i < 20; ++i) s_.dir(deep += "/" + std::string(199, 'n'));
  s_.file(deep += "/" + std::string(39, 'f'), "x");
  EXPECT_EQ(1, run(request({"MountPoint_1/" + deep.substr(4)})));
  EXPECT_TRUE(rig_.messenger->sent.empty());
}

TEST_F(ZipStream, LocalTargetFile) {
  const std::string target = s_.at("out.zip");
  ASSERT_EQ(0, run(request({"MountPoint_1/d1"}, "targetfile=\"" + target + "\"")));
  EXPECT_EQ("", rig_.messenger->binary());
  EXPECT_EQ(3u, readZip(s_.read("out.zip")).size());
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const size_t sent = rig_.messenger->sent.size();
  // An existing file, a relative path and a link are refused.
  s_.link("out.lnk", s_.at("elsewhere"));
  for (const std::string& t : {target, std::string("out.zip"), s_.at("out.lnk"), s_.at("x/../y.zip")})
    EXPECT_EQ(1, run(request({"MountPoint_1/d1"}, "targetfile=\"" + t + "\""))) << t;
  EXPECT_EQ(sent, rig_.messenger->sent.size());
  EXPECT_FALSE(s_.exists("elsewhere"));
  // A folder on the way that is a link, in a folder another user may write (the test
  // user's own, or handed to nobody when run as root), is not followed.
  s_.dir("real");
  s_.link("via", s_.at("real"));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(s_.path().c_str(), 65534, 65534));
  }
  EXPECT_EQ(1, run(request({"MountPoint_1/d1"}, "targetfile=\"" + s_.at("via/out.zip") + "\"")));
  EXPECT_FALSE(s_.exists("real/out.zip"));
  EXPECT_FALSE(s_.exists("real/" + flr::partialName("out.zip")));
}

// A folder named twice, once through a link of the image, comes with its contents under
// both names: the walk of the first never empties the second.
TEST_F(ZipStream, AFolderNamedTwiceHasItsContentsTwice) {
  s_.link("img/alias", "d1");
  ASSERT_EQ(0, run(request({"MountPoint_1/d1", "MountPoint_1/alias"})));
  std::map<std::string, Member> zip = readZip(rig_.messenger->binary());
  EXPECT_EQ("abc", zip["MountPoint_1/d1/e.txt"].data);
  EXPECT_EQ(1u, zip.count("MountPoint_1/alias/"));
  EXPECT_EQ("abc", zip["MountPoint_1/alias/e.txt"].data);
}

TEST_F(ZipStream, AFolderMountedInsideItselfEndsTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  s_.dir("img/d1/loop");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(s_.at("img/d1").c_str(), s_.at("img/d1/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(99);
    const int rc = run(request({"MountPoint_1/d1"}));
    std::map<std::string, Member> zip = readZip(rig_.messenger->binary());
    const bool once = zip["MountPoint_1/d1/e.txt"].data == "abc" && zip.count("MountPoint_1/d1/loop/") == 1 &&
                      zip.count("MountPoint_1/d1/loop/e.txt") == 0;
    ::_exit(rc == 0 && once ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Every file of a folder picked one by one: the request holds the image open once, not
// once per name, so a selection larger than the descriptors left to the agent downloads.
TEST_F(ZipStream, ManyNamedFilesHoldFewDescriptors) {
  s_.dir("img/many");
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    s_.file("img/many/f" + std::to_string(i), std::to_string(i));
    names.push_back("MountPoint_1/many/f" + std::to_string(i));
  }
  {
    // The sanitizers' type checks need descriptors the first time a log line meets a type.
    KeldoraLogger warmUp;
    warmUp.log(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "warm-up");
  }
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree + 100);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  const int rc = run(request(names));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(0, rc);
  std::map<std::string, Member> zip = readZip(rig_.messenger->binary());
  EXPECT_EQ(300u, zip.size());
  EXPECT_EQ("299", zip["MountPoint_1/many/f299"].data);
}

// A name of the image is a user's: written with "\" as "/", it must not climb out of the
// folder the archive is unpacked into.
TEST_F(ZipStream, NamesThatClimbOutOfTheArchiveAreRefused) {
  s_.dir("img/d2");
  s_.file("img/d2/ok.txt", "ok");
  s_.file("img/d2/a\\b", "fine");  // a folder "a" with "b" once unpacked
  EXPECT_EQ(0, run(request({"MountPoint_1/d2"})));
  EXPECT_EQ(1u, readZip(rig_.messenger->binary()).count("MountPoint_1/d2/a/b"));
  const char* hostile[] = {"..\\..\\..\\tmp\\evil", "x\\..\\..\\..\\y", "..\\z"};
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    rig_.messenger->sent.clear();
    s_.dir("img/d3");
    s_.file(std::string("img/d3/") + h, "evil");
    // Inside a folder, and named by the request itself.
    EXPECT_EQ(1, run(request({"MountPoint_1/d3"})));
    EXPECT_EQ(1, run(request({"MountPoint_1/d2", std::string("MountPoint_1/d3/") + h})));
    EXPECT_TRUE(rig_.messenger->sent.empty());
    ::unlink(s_.at(std::string("img/d3/") + h).c_str());
  }
}

// Two downloads into one target file at the same moment: the archive that lands is whole
// and is the one of the download that reports success; the other download fails.
TEST_F(ZipStream, TwoDownloadsToOneTargetFile) {
  s_.file("img/big.bin", std::string(6 << 20, 'z'));
  s_.file("img/big2.bin", std::string(6 << 20, 'y'));
  const std::string target = s_.at("out.zip");
  const std::string commands[2] = {
      request({"MountPoint_1/big.bin"}, "targetfile=\"" + target + "\""),
      request({"MountPoint_1/big2.bin", "MountPoint_1/d1"}, "targetfile=\"" + target + "\"")};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ::unlink(target.c_str());
    MessengerRig rigs[2];
    int codes[2] = {-1, -1};
    auto download = [&](int i) {
      RestoreFileBrowseSendFileHandler h({}, rigs[i].messenger.get(), &service_);
      XmlCommandPtr cmd = parse(commands[i]);
      std::string error;
      codes[i] = h.processCommand(*cmd, error);
    };
    std::thread t1(download, 0), t2(download, 1);
    t1.join();
    t2.join();
    ASSERT_EQ(1, (codes[0] == 0) + (codes[1] == 0)) << codes[0] << " " << codes[1];
    std::map<std::string, Member> zip = readZip(s_.read("out.zip"));
    if (codes[0] == 0) {
      EXPECT_EQ(1u, zip.size());
      EXPECT_TRUE(zip["MountPoint_1/big.bin"].data == std::string(6 << 20, 'z'));
    } else {
      EXPECT_EQ(4u, zip.size());
      EXPECT_TRUE(zip["MountPoint_1/big2.bin"].data == std::string(6 << 20, 'y'));
    }
  }
}

TEST_F(ZipStream, AFailedWriteEndsTheStream) {
  for (int okSends : {0, 1, 2, 4}) {
    rig_.messenger->sent.clear();
    rig_.messenger->failAfter = okSends;
    EXPECT_EQ(1, run(request({"MountPoint_1/d1"}))) << okSends;
  }
  // An unreadable file ends it too.
  if (::geteuid() != 0) {
    rig_.messenger->failAfter = -1;
    ::chmod(s_.at("img/d1/e.txt").c_str(), 0);
    EXPECT_EQ(1, run(request({"MountPoint_1/d1"})));
  }
}

// Bit 11 says the name is UTF-8; a strict reader refuses the whole archive when a name
// under it is not, so it is set only for names that are.
TEST(ZipRecords, Utf8FlagOnlyForUtf8Names) {
  struct Case {
    const char* name;
    bool utf8;
  } cases[] = {
      {"MountPoint_1/a b.txt", true},
      {"MountPoint_1/a\x01b\tc\x1b[0m", true},  // controls are still UTF-8
      {"MountPoint_1/caf\xc3\xa9 \xe2\x82\xac", true},
      {"MountPoint_1/\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", true},  // 4 bytes, up to U+10FFFF
      {"MountPoint_1/b\xff" "c", false},
      {"MountPoint_1/caf\xe9.txt", false},            // Latin-1
      {"MountPoint_1/\x80", false},                   // lone continuation byte
      {"MountPoint_1/caf\xc3", false},                // cut short at the end
      {"MountPoint_1/\xe2\x82x", false},             // cut short inside
      {"MountPoint_1/\xc0\xaf", false},              // overlong "/"
      {"MountPoint_1/\xe0\x80\xaf", false},         // overlong, 3 bytes
      {"MountPoint_1/\xed\xa0\x80", false},         // UTF-16 surrogate
      {"MountPoint_1/\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"MountPoint_1/\xf8\x88\x80\x80\x80", false},
  };
  struct stat file {}, folder {};
  file.st_mode = S_IFREG | 0644;
  file.st_size = 3;
  folder.st_mode = S_IFDIR | 0755;
  for (const Case& c : cases)
    for (const struct stat* st : {&file, &folder}) {
      const std::string name = std::string(c.name) + (S_ISDIR(st->st_mode) ? "/" : "");
      auto e = ZipfileEntryFactory::createZipfileEntry(name, "/nowhere", nullptr, "", *st);
      std::string local, central;
      ASSERT_TRUE(e->getLocalFileHeader(local)) << name;
      ASSERT_TRUE(e->getCentralDirectoryEntry(central)) << name;
      EXPECT_EQ(c.utf8 ? 0x0808 : 0x0008, le16(local, 6)) << name;
      EXPECT_EQ(c.utf8 ? 0x0800 : 0x0000, le16(central, 8)) << name;
      // The rest stays as it was: versions, method, and the name byte for byte.
      EXPECT_EQ(e->isFolder() ? 10 : 20, le16(local, 4)) << name;
      EXPECT_EQ(e->isFolder() ? 0 : 8, le16(local, 8)) << name;
      EXPECT_EQ(20, le16(central, 4)) << name;
      EXPECT_EQ(e->isFolder() ? 10 : 20, le16(central, 6)) << name;
      EXPECT_EQ(name, local.substr(30)) << name;
      EXPECT_EQ(name, central.substr(46)) << name;
    }
}

TEST(ZipRecords, DosTime) {
  EXPECT_EQ(0x00210000u, zip::unix2dostime(0));
  // 2020-02-29 13:45:31 UTC, rounded up to :32.
  EXPECT_EQ(zip::dostime(2020, 2, 29, 13, 45, 32), zip::unix2dostime(1582983931));
  EXPECT_EQ((40u << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 16u, zip::unix2dostime(1582983931));
}

}  // namespace
