/*
 * Checks how IOHandler cuts a byte stream into messages and which bytes it sends, with connected
 * socket pairs standing in for a peer. The expected bytes come from frame(), which builds headers
 * without using the handler's own code. Most receive tests write the wire bytes first and then
 * read them through a handler, while send tests read back what came out of the other end. The text
 * or binary mode belongs to a handler, so tests that mix both forms put a fresh handler on the
 * same stream for each message. Further tests cover FileReceiveBuffer, the 64-bit byte order
 * helpers, copying a handler and framing over TLS.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/tests/TlsTestEnv.h"

namespace {

// Lays out magic, comp, req, length and body, with each number in big-endian order. The plain
// header takes 16 bytes and the wide one 24. With comp 7, req 3 and body "hello" the result is 21
// bytes, and 00000007 00000003 00000005 follows the magic.
std::string frame(int comp, int req, const std::string& body, bool wide = false) {
  std::string h = "\x4A\xC7\x1F\x10";
  auto put = [&h](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((v >> s) & 0xff);
  };
  // The cast keeps the two's complement bits of a negative id, so -2 goes out as FFFFFFFE.
  put(static_cast<uint32_t>(comp));
  put(static_cast<uint32_t>(req));
  if (wide) {
    // All ones in the 32-bit length field announce a 64-bit length, high half first. The high half
    // is fixed at 0 here, so a five-byte body gives FFFFFFFF 00000000 00000005.
    put(0xFFFFFFFFu);
    put(0);
    put(static_cast<uint32_t>(body.size()));
  } else {
    put(static_cast<uint32_t>(body.size()));
  }
  return h + body;
}

// Owns both ends of a connected stream: tests usually write into fd[1] and read from fd[0].
// Handlers borrow these descriptors, so the pair has to outlive them.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    closeWriter();
    if (fd[0] >= 0) ::close(fd[0]);
  }
  // Runs on the test's own thread before anyone reads, so the data has to fit in the socket buffer
  // or the call blocks.
  void write(const std::string& s) { ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWriter() {
    if (fd[1] >= 0) ::close(fd[1]);
    // The -1 marks the end as closed, so a later closeWriter() or the destructor does not close a
    // descriptor number that may have been reused.
    fd[1] = -1;
  }
  std::string readAll() {
    // The read loop ends at end of stream, which arrives once the writing end is closed. Without
    // this close the last read would block. Nothing can be sent through fd[1] afterwards.
    closeWriter();
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = ::read(fd[0], b, sizeof b)) > 0) out.append(b, n);
    return out;
  }
};

// Outcome of one recvMessage() call. In the table 0 is a complete message, -1 a close inside a
// text line, -2 a close before a mode is settled or inside a binary frame, and -3 a line that is
// too long. The ids are compared for result 0 alone.
struct Expect {
  int result;
  std::string body;
  int comp;
  int req;
};

// One wire image and the messages it should yield in order. closeAfter ends the stream behind the
// bytes, so a truncated message meets end of stream and not the time limit.
struct RecvCase {
  const char* name;
  std::string wire;
  bool closeAfter;
  std::vector<Expect> expect;  // one fresh handler per message, as the messengers do
};

class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tlstest::Env::get(); }
};

TEST_F(Framing, ReceivesEachMessageWithDetectionPerHandler) {
  std::string line6144(6144, 'x');
  std::vector<RecvCase> cases = {
      {"newline alone", "\n", false, {{0, "\n", 0, 0}}},
      {"three letters and newline, then next", "abc\nnext line\n", false,
       {{0, "abc\n", 0, 0}, {0, "next line\n", 0, 0}}},
      {"four non-magic bytes start a line", "abcdefg\n", false, {{0, "abcdefg\n", 0, 0}}},
      {"binary frame", frame(7, 3, "hello"), false, {{0, "hello", 7, 3}}},
      {"negative ids", frame(-2, -1, "x"), false, {{0, "x", -2, -1}}},
      {"empty binary body", frame(32603300, 0, "") + frame(1, 2, "b"), false,
       {{0, "", 32603300, 0}, {0, "b", 1, 2}}},
      {"24-byte header", frame(9, 8, "abcde", true), false, {{0, "abcde", 9, 8}}},
      {"binary then text", frame(5, 6, "bin") + "txt\n", false, {{0, "bin", 5, 6}, {0, "txt\n", 0, 0}}},
      {"6,144 bytes and newline", line6144 + "\n", false, {{0, line6144 + "\n", 0, 0}}},
      {"6,145th byte not a newline", line6144 + "yz\n", false, {{-3, line6144 + "y", 0, 0}}},
      {"closed before first byte", "", true, {{-2, "", 0, 0}}},
      {"closed during detection", "ab", true, {{-2, "", 0, 0}}},
      {"closed during a text line", "abcdef", true, {{-1, "abcdef", 0, 0}}},
      {"closed during a binary header", frame(1, 1, "x").substr(0, 10), true, {{-2, "", 0, 0}}},
      {"closed during a binary body", frame(1, 1, "hello").substr(0, 18), true, {{-2, "", 0, 0}}},
  };
  // All handlers of a case share one descriptor. A second expected message can arrive intact only
  // if the first handler took no byte beyond its own message, for example stopping right after
  // "abc\n".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    sp.write(c.wire);
    if (c.closeAfter) sp.closeWriter();
    for (const auto& e : c.expect) {
      IOHandler io(sp.fd[0], sp.fd[0]);
      // The stale body and the 99s show that a received message overwrites its outputs; a text
      // line has to set both ids to 0.
      std::string body = "stale";
      int comp = 99, req = 99;
      ACE_Time_Value tv(2);
      int r = io.recvMessage(body, &comp, &req, &tv);
      EXPECT_EQ(r, e.result);
      if (r == 0) {
        EXPECT_EQ(body, e.body);
        EXPECT_EQ(comp, e.comp);
        EXPECT_EQ(req, e.req);
      } else if (!e.body.empty()) {
        EXPECT_EQ(body, e.body);  // what was read stays in the buffer
      }
    }
  }
}

TEST_F(Framing, BadMagicInBinaryModeFailsAndKeepsTheMode) {
  SocketPair sp;
  // Sixteen bytes fill a whole plain header, so the refusal does not depend on more input
  // arriving.
  sp.write(std::string(16, 'Z'));
  IOHandler io(sp.fd[0], sp.fd[0]);
  io.setMessageType(IOHandler::BINARY);
  std::string body;
  ACE_Time_Value tv(2);
  EXPECT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(io.getMessageType(), IOHandler::BINARY);
}

TEST_F(Framing, SizeLimitRefusesLargerFramesBeforeTheirBody) {
  SocketPair sp;
  // The bodies sit on both sides of the limit of 10: ten bytes pass, so the limit is inclusive,
  // and eleven are refused.
  sp.write(frame(1, 1, std::string(10, 'a')) + frame(1, 1, std::string(11, 'b')));
  IOHandler io(sp.fd[0], sp.fd[0]);
  io.setMaxMessageSize(10);
  std::string body;
  ACE_Time_Value tv(2);
  EXPECT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(body, std::string(10, 'a'));
  EXPECT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), -1);
  // The count covers the latest message alone; a running total would be 26 + 16 = 42.
  EXPECT_EQ(io.bytesConsumed(), 16u);  // the header only
}

TEST_F(Framing, TimeOutBoundsTheWholeMessage) {
  SocketPair sp;
  {
    IOHandler io(sp.fd[0], sp.fd[0]);
    std::string body;
    ACE_Time_Value tv(0, 200000);
    EXPECT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(io.bytesConsumed(), 0u);
  }
  // A peer that trickles a line slower than the deadline does not extend it.
  std::thread trickle([&]() {
    for (int i = 0; i < 8; ++i) {
      ::write(sp.fd[1], "a", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ::write(sp.fd[1], "\n", 1);
  });
  IOHandler io(sp.fd[0], sp.fd[0]);
  std::string body;
  ACE_Time_Value tv(0, 500000);
  EXPECT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), -1);
  EXPECT_GT(io.bytesConsumed(), 0u);
  // The thread uses sp by reference, so it has to finish before sp is destroyed.
  trickle.join();
}

// With ids false the test passes null pointers for comp and req; wire is the exact output
// expected.
struct SendCase {
  const char* name;
  IOHandler::protocolType type;
  std::string body;
  bool ids;
  std::string wire;
};

TEST_F(Framing, SendsInTheHandlersFraming) {
  int c = 32603300, r = 4;
  std::vector<SendCase> cases = {
      {"binary", IOHandler::BINARY, "hello", true, frame(32603300, 4, "hello")},
      {"unknown sends binary", IOHandler::UNKNOWN, "x", true, frame(32603300, 4, "x")},
      {"null ids on a fresh handler", IOHandler::BINARY, "y", false, frame(0, 0, "y")},
      {"empty body is the header alone", IOHandler::BINARY, "", true, frame(32603300, 4, "")},
      {"text sends bare bytes without newline", IOHandler::TEXT, "<reply/>", true, "<reply/>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPair sp;
    IOHandler io(sp.fd[1], sp.fd[1]);
    io.setMessageType(k.type);
    EXPECT_EQ(io.sendMessage(k.body, k.ids ? &c : nullptr, k.ids ? &r : nullptr), 0);
    EXPECT_EQ(sp.readAll(), k.wire);
  }
  // Byte-exact check of one frame, and null ids after a received header.
  SocketPair sp;
  sp.write(frame(11, 12, "in"));
  // Reads from one end and writes to the other, so what the handler sends comes back on fd[0]. The
  // null ids are then filled from the last received header, 11 and 12.
  IOHandler io(sp.fd[0], sp.fd[1]);
  std::string body;
  ACE_Time_Value tv(2);
  ASSERT_EQ(io.recvMessage(body, nullptr, nullptr, &tv), 0);
  ASSERT_EQ(io.sendMessage(std::string("out"), nullptr, nullptr), 0);
  std::string got(frame(11, 12, "out").size(), '\0');
  ASSERT_EQ(::read(sp.fd[0], &got[0], got.size()), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, frame(11, 12, "out"));
}

// FFFFFFFF doubles as the marker for the long form, so it is the first size that cannot use the
// short one. FFFFFFFE still fits in 4 bytes, and 123456789 splits into 00000001 and 23456789. Only
// headers are sent, so no body of that size is needed.
TEST_F(Framing, HeaderLengthFormChangesAtFFFFFFFF) {
  struct {
    uint64_t size;
    std::string tail;
  } cases[] = {
      {0xFFFFFFFEULL, std::string("\xFF\xFF\xFF\xFE", 4)},
      {0xFFFFFFFFULL, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12)},
      {0x123456789ULL, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x01\x23\x45\x67\x89", 12)},
  };
  for (const auto& k : cases) {
    SocketPair sp;
    IOHandler io(sp.fd[1], sp.fd[1]);
    int c = 1, r = 2;
    ASSERT_EQ(io.sendHeader(k.size, &c, &r), 0);
    std::string got = sp.readAll();
    ASSERT_EQ(got.size(), 12 + k.tail.size());
    // Skips magic, comp and req, 12 bytes together, to leave the length field.
    EXPECT_EQ(got.substr(12), k.tail);
  }
}

TEST_F(Framing, SendFileSendsOneFrameFromTheOffset) {
  tlstest::Env& env = tlstest::Env::get();
  std::string path = env.root() + "/sendfile.bin";
  tlstest::writeFile(path, "0123456789");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  SocketPair sp;
  IOHandler io(sp.fd[1], sp.fd[1]);
  off_t off = 2;
  int c = 3, r = 4;
  EXPECT_EQ(io.sendFile(fd, &off, 5, &c, &r), 0);
  // The offset is moved past the bytes sent: 2 + 5 = 7.
  EXPECT_EQ(off, 7);
  ::close(fd);
  EXPECT_EQ(sp.readAll(), frame(3, 4, "23456"));
}

TEST_F(Framing, FileReceiveBuffer) {
  FileReceiveBuffer none(nullptr);
  // Without a file the bytes are dropped and not counted.
  none.write("abc", 3);
  EXPECT_EQ(none.size(), 0u);
  none.clear();

  std::string path = tlstest::Env::get().root() + "/recv.bin";
  FILE* f = fopen(path.c_str(), "w+");
  ASSERT_NE(f, nullptr);
  {
    FileReceiveBuffer b(f);
    b.write("hello world", 11);
    std::string more = "!";
    // swap() appends the string to the file and empties it, which makes 11 + 1 = 12 bytes.
    b.swap(more);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(b.size(), 12u);
    EXPECT_EQ(b.toString(), "<wrote 12 bytes to a file>");
    b.clear();
    EXPECT_EQ(b.size(), 0u);
    // Writing restarts at the file's beginning and the old tail stays, so "HE" over "hello world!"
    // reads back as "HEllo world!".
    b.write("HE", 2);  // rewound, not truncated
  }
  fclose(f);
  f = fopen(path.c_str(), "r");
  char got[32] = {0};
  fread(got, 1, sizeof got - 1, f);
  fclose(f);
  EXPECT_STREQ(got, "HEllo world!");
}

TEST_F(Framing, Hton64ReversesOnLittleEndian) {
  // Holds on a little-endian host; the round trip below does not depend on byte order.
  EXPECT_EQ(hton64(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(ntoh64(hton64(0xDEADBEEFCAFEF00DULL)), 0xDEADBEEFCAFEF00DULL);
}

TEST_F(Framing, CopyKeepsModeAndIdsOnStreamsOfItsOwn) {
  SocketPair sp;
  sp.write(frame(21, 22, "a") + frame(0, 0, "b"));
  auto* io = new IOHandler(sp.fd[0], sp.fd[1]);
  std::string body;
  ACE_Time_Value tv(2);
  ASSERT_EQ(io->recvMessage(body, nullptr, nullptr, &tv), 0);
  IOHandler copy(*io);
  // The original goes first, so the reads below show that the copy does not lean on streams owned
  // by it.
  delete io;
  EXPECT_EQ(copy.getMessageType(), IOHandler::BINARY);
  EXPECT_EQ(copy.getLastComp(), 21);
  EXPECT_EQ(copy.getOutputHandle(), sp.fd[1]);
  ASSERT_EQ(copy.recvMessage(body, nullptr, nullptr, &tv), 0);
  EXPECT_EQ(body, "b");
}

TEST_F(Framing, TlsFramesInOneRecordAreReadWithoutWaitingForTheSocket) {
  auto p = tlstest::makePair(true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->serverSetup, 0);
  ASSERT_EQ(p->clientConnect, 0);
  // Both messages leave in one small send. Reading the first brings the second out of the socket
  // as well, and it then waits inside the TLS layer.
  std::string two = frame(1, 2, "first") + "second line\n";
  ASSERT_EQ(p->client.send_n(two.data(), two.size()), static_cast<ssize_t>(two.size()));
  IOHandler a(&p->server, &p->server);
  std::string body;
  int comp = 0, req = 0;
  ACE_Time_Value tv(5);
  ASSERT_EQ(a.recvMessage(body, &comp, &req, &tv), 0);
  EXPECT_EQ(body, "first");
  EXPECT_EQ(comp, 1);
  EXPECT_TRUE(p->server.hasPendingInput());
  IOHandler b(&p->server, &p->server);
  // A handler that waited for the socket to become readable would run into this 300 ms limit,
  // since the remaining bytes are already decrypted.
  ACE_Time_Value shortTv(0, 300000);
  ASSERT_EQ(b.recvMessage(body, &comp, &req, &shortTv), 0);
  EXPECT_EQ(body, "second line\n");

  // And a file frame over TLS.
  std::string path = tlstest::Env::get().root() + "/tlsfile.bin";
  tlstest::writeFile(path, std::string(200000, 'q'));
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t off = 0;
  IOHandler out(&p->client, &p->client);
  out.configSslMode(true);
  int c = 5, r = 6;
  // The sender needs its own thread: 200,000 bytes may exceed what the socket buffers hold, and a
  // single thread would then block before reaching the receive.
  std::thread sender([&]() { EXPECT_EQ(out.sendFile(fd, &off, 200000, &c, &r), 0); });
  IOHandler in(&p->server, &p->server);
  ACE_Time_Value ftv(10);
  ASSERT_EQ(in.recvMessage(body, &comp, &req, &ftv), 0);
  sender.join();
  ::close(fd);
  EXPECT_EQ(body, std::string(200000, 'q'));
  EXPECT_EQ(comp, 5);
  EXPECT_EQ(off, 200000);
}

}  // namespace
