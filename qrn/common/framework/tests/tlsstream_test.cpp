#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include <ace/Acceptor.h>
#include <ace/Svc_Handler.h>

#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/tests/TlsTestEnv.h"

using namespace tlstest;
namespace fs = boost::filesystem;

namespace {

// A listening loopback socket that the tests accept on by hand.
struct Listener {
  KDR_SSL_SockAcceptor acc;
  ACE_INET_Addr addr;
  Listener() {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    EXPECT_EQ(acc.open(any, 1), 0);
    acc.get_local_addr(addr);
  }
  ~Listener() { acc.close(); }
  int port() const { return addr.get_port_number(); }
};

int connectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct ClientOpts {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string ciphers;
  std::string groups;
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
};

// A TLS client built straight on OpenSSL, independent of the stream class.
int rawClientHandshake(int port, const ClientOpts& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, o.minVersion);
  SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, o.ciphers.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx, o.groups.c_str());
  if (o.cert) SSL_CTX_use_certificate(ctx, o.cert);
  if (o.key) SSL_CTX_use_PrivateKey(ctx, o.key);
  int fd = connectRaw(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int r = SSL_connect(ssl);
  if (r == 1) {
    // Finish the server's view of the handshake: TLS 1.2 needs nothing more, but read
    // until the server decides so that a refused certificate shows up as a failure.
    char c;
    struct timeval tv = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_read(ssl, &c, 1);
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return r;
}

// Accepts one connection and runs the server handshake while `client` runs.
int serverHandshake(Listener& l, const std::function<void()>& client) {
  std::thread t(client);
  KDR_SSL_SockStream s;
  int r = -100;
  if (l.acc.accept(s) == 0) r = s.acceptSslSession();
  s.closeForce();
  t.join();
  return r;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env::get();
    caKey = Pki::newKey();
    ca = Pki::newCert("Test Appliance CA", caKey, nullptr, nullptr, 1, true);
    goodKey = Pki::newKey();
    good = Pki::newCert("appliance", goodKey, ca, caKey, 100, false);
    revokedKey = Pki::newKey();
    revoked = Pki::newCert("revoked appliance", revokedKey, ca, caKey, 101, false);
    selfKey = Pki::newKey();
    self = Pki::newCert("stranger", selfKey, nullptr, nullptr, 7, false);
  }
  void TearDown() override {
    // Every test leaves the default layout and settings behind it.
    fs::remove_all(trustDir());
    cfg().remove(ConnectorConfig::ENABLE_CRL_CHECK);
    cfg().remove(ConnectorConfig::SSL_CIPHER_LIST);
    cfg().remove(ConnectorConfig::CERTIFICATES_PATH);
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(Env::get().installDir());
    Env::rebuildContext();
  }
  static std::string trustDir() { return Env::get().installDir() + "/certs/trusted"; }
  static void installTrust(const std::string& bundle) {
    fs::create_directories(trustDir());
    writeFile(trustDir() + "/ca1.crt", bundle);
  }

  static EVP_PKEY *caKey, *goodKey, *revokedKey, *selfKey;
  static X509 *ca, *good, *revoked, *self;
};
EVP_PKEY *Tls::caKey, *Tls::goodKey, *Tls::revokedKey, *Tls::selfKey;
X509 *Tls::ca, *Tls::good, *Tls::revoked, *Tls::self;

TEST_F(Tls, FirstStartCreatesSelfStoreAndNextStartLoadsIt) {
  std::string inst = Env::get().root() + "/fresh";
  KeldoraSingleton<AgentDirs>::ref().setInstallDir(inst);
  Env::rebuildContext();
  auto ctx = SSL_CONTEXT();
  EXPECT_TRUE(ctx->getInitStatus());
  EXPECT_FALSE(ctx->isPkiInitialized());
  std::string store = inst + "/certs/self";
  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/connector.crt", "/connector.key"}) {
    ASSERT_EQ(stat((store + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  X509* cert = ctx->getHostCert();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 3072);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(X509_get_version(cert), 0);  // version 1
  char cn[100];
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Keldora Connector");  // no instance id on this host
  std::string first = Pki::pem(cert);
  ctx.reset();

  Env::rebuildContext();
  ctx = SSL_CONTEXT();
  EXPECT_TRUE(ctx->getInitStatus());
  EXPECT_TRUE(ctx->isPkiInitialized());
  EXPECT_EQ(Pki::pem(ctx->getHostCert()), first);
}

TEST_F(Tls, CertificateFileFolderHoldsIdentityAndTrust) {
  std::string dir = Env::get().root() + "/certfolder";
  fs::create_directories(dir);
  EVP_PKEY* k = Pki::newKey();
  X509* c = Pki::newCert("configured", k, nullptr, nullptr, 3, false);
  writeFile(dir + "/connector.crt", Pki::pem(c));
  writeFile(dir + "/connector.key", Pki::pem(k));
  cfg().set(ConnectorConfig::CERTIFICATES_PATH, dir);
  Env::rebuildContext();
  auto ctx = SSL_CONTEXT();
  EXPECT_TRUE(ctx->getInitStatus());
  EXPECT_EQ(ctx->trustStorePath(), dir);
  EXPECT_EQ(X509_cmp(ctx->getHostCert(), c), 0);
  bool verify = false;
  ctx->loadTrustedCerts(verify);
  EXPECT_TRUE(verify);  // the PEM files in the folder count as trust anchors
  X509_free(c);
  EVP_PKEY_free(k);
}

// An identity the agent cannot use is set aside, never overwritten: the folder may be
// the administrator's, and the key in it the only copy.
TEST_F(Tls, AnUnusableIdentityIsKeptBesideTheGeneratedOne) {
  EVP_PKEY* k = Pki::newKey();
  X509* c = Pki::newCert("administrator's", k, nullptr, nullptr, 5, false);
  std::string encryptedKey;
  {
    BIO* b = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PrivateKey(b, k, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
    encryptedKey = Pki::drain(b);
  }
  struct Case {
    const char* name;
    std::string crt;  // empty: no such file
    std::string key;
  } cases[] = {
      {"pass-phrase protected key", Pki::pem(c), encryptedKey},
      {"certificate without its key", Pki::pem(c), ""},
      {"unreadable certificate", "not a certificate\n", Pki::pem(k)},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string dir = Env::get().root() + "/adminfolder" + std::to_string(++n);
    fs::create_directories(dir);
    if (!cs.crt.empty()) writeFile(dir + "/connector.crt", cs.crt);
    if (!cs.key.empty()) writeFile(dir + "/connector.key", cs.key);
    cfg().set(ConnectorConfig::CERTIFICATES_PATH, dir);
    Env::rebuildContext();
    auto ctx = SSL_CONTEXT();
    EXPECT_TRUE(ctx->getInitStatus());  // a temporary identity serves meanwhile
    EXPECT_FALSE(ctx->isPkiInitialized());
    auto text = [](const std::string& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    if (!cs.crt.empty()) {
      EXPECT_EQ(text(dir + "/connector.crt_old"), cs.crt);
    }
    if (!cs.key.empty()) {
      EXPECT_EQ(text(dir + "/connector.key_old"), cs.key);
    }
    std::string generated = Pki::pem(ctx->getHostCert());
    ctx.reset();
    // The generated identity is stored and used from the next start on.
    Env::rebuildContext();
    ctx = SSL_CONTEXT();
    EXPECT_TRUE(ctx->isPkiInitialized());
    EXPECT_EQ(Pki::pem(ctx->getHostCert()), generated);
  }
  X509_free(c);
  EVP_PKEY_free(k);
}

TEST_F(Tls, ServerHandshakeAgainstTrustStoresAndCrls) {
  std::string caPem = Pki::pem(ca);
  X509_CRL* crlRevoking = Pki::newCrl(ca, caKey, -3600, 86400, {101});
  X509_CRL* crlExpiredRecent = Pki::newCrl(ca, caKey, -29 * 86400 + 3600, -86400, {});
  X509_CRL* crlExpiredOld = Pki::newCrl(ca, caKey, -31 * 86400, -86400, {});
  struct Case {
    const char* name;
    std::string trust;  // empty: no trust store
    bool crlCheck;
    X509* cert;
    EVP_PKEY* key;
    int expect;
  } cases[] = {
      {"no trust store accepts any certificate", "", false, self, selfKey, 0},
      {"a peer must present a certificate", "", false, nullptr, nullptr, 1},
      {"trusted CA signs the peer", caPem, false, good, goodKey, 0},
      {"unknown issuer refused", caPem, false, self, selfKey, 1},
      {"revoked refused with CRL check", caPem + Pki::pem(crlRevoking), true, revoked, revokedKey, 1},
      {"not revoked passes CRL check", caPem + Pki::pem(crlRevoking), true, good, goodKey, 0},
      {"revoked passes without CRL check", caPem + Pki::pem(crlRevoking), false, revoked, revokedKey, 0},
      {"CRL check without a CRL refuses", caPem, true, good, goodKey, 1},
      {"expired CRL updated 29 days ago accepted", caPem + Pki::pem(crlExpiredRecent), true, good, goodKey, 0},
      {"expired CRL updated 31 days ago refused", caPem + Pki::pem(crlExpiredOld), true, good, goodKey, 1},
  };
  // CRL checking applies only to an identity loaded from disk: make sure one is there.
  SSL_CONTEXT();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(trustDir());
    if (!c.trust.empty()) installTrust(c.trust);
    cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string(c.crlCheck ? "true" : "false"));
    Env::rebuildContext();
    ASSERT_TRUE(SSL_CONTEXT()->isPkiInitialized());
    Listener l;
    ClientOpts o;
    o.cert = c.cert;
    o.key = c.key;
    int r = serverHandshake(l, [&]() { rawClientHandshake(l.port(), o); });
    EXPECT_EQ(r, c.expect);
  }
  X509_CRL_free(crlRevoking);
  X509_CRL_free(crlExpiredRecent);
  X509_CRL_free(crlExpiredOld);
}

// The running daemon keeps its context: what the trust store holds now is what is
// trusted, in both directions.
TEST_F(Tls, TrustStoreChangesTakeEffectWithoutARestart) {
  EVP_PKEY* otherCaKey = Pki::newKey();
  X509* otherCa = Pki::newCert("Other Appliance CA", otherCaKey, nullptr, nullptr, 2, true);
  EVP_PKEY* otherGoodKey = Pki::newKey();
  X509* otherGood = Pki::newCert("other appliance", otherGoodKey, otherCa, otherCaKey, 200, false);
  cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string("false"));
  fs::remove_all(trustDir());
  Env::rebuildContext();
  ASSERT_TRUE(SSL_CONTEXT()->isPkiInitialized());
  struct Step {
    const char* name;
    std::string trust;  // the one trust file from now on; empty: the store is removed
    X509* cert;
    EVP_PKEY* key;
    int expect;
  } steps[] = {
      {"first CA trusted", Pki::pem(ca), good, goodKey, 0},
      {"stranger refused while a CA is trusted", Pki::pem(ca), self, selfKey, 1},
      {"replaced CA no longer trusted", Pki::pem(otherCa), good, goodKey, 1},
      {"its replacement is", Pki::pem(otherCa), otherGood, otherGoodKey, 0},
      {"trust store removed: any certificate", "", self, selfKey, 0},
      {"first CA back", Pki::pem(ca), good, goodKey, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fs::remove_all(trustDir());
    if (!s.trust.empty()) installTrust(s.trust);
    Listener l;
    ClientOpts o;
    o.cert = s.cert;
    o.key = s.key;
    EXPECT_EQ(serverHandshake(l, [&]() { rawClientHandshake(l.port(), o); }), s.expect);
  }
  X509_free(otherGood);
  EVP_PKEY_free(otherGoodKey);
  X509_free(otherCa);
  EVP_PKEY_free(otherCaKey);
}

// The issuer of the host's certificate in the trust store goes out with it.
TEST_F(Tls, HostCertificateChainComesFromTheTrustStore) {
  std::string dir = Env::get().root() + "/chainfolder";
  fs::create_directories(dir);
  writeFile(dir + "/connector.crt", Pki::pem(good));
  writeFile(dir + "/connector.key", Pki::pem(goodKey));
  writeFile(dir + "/ca1.crt", Pki::pem(ca));
  cfg().set(ConnectorConfig::CERTIFICATES_PATH, dir);
  Env::rebuildContext();
  ASSERT_TRUE(SSL_CONTEXT()->isPkiInitialized());
  Listener l;
  int chain = -1;
  serverHandshake(l, [&]() {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate(c, good);
    SSL_CTX_use_PrivateKey(c, goodKey);
    int fd = connectRaw(l.port());
    SSL* s = SSL_new(c);
    SSL_set_fd(s, fd);
    if (SSL_connect(s) == 1) chain = sk_X509_num(SSL_get_peer_cert_chain(s));
    SSL_free(s);
    ::close(fd);
    SSL_CTX_free(c);
  });
  EXPECT_EQ(chain, 2);
}

TEST_F(Tls, IsCrlAcceptableCountsWholeDays) {
  struct {
    long lastUpdate;
    bool ok;
  } cases[] = {{-29 * 86400 - 3600, true}, {-30 * 86400, false}, {-3600, true}};
  for (const auto& c : cases) {
    X509_CRL* crl = Pki::newCrl(ca, caKey, c.lastUpdate, -60, {});
    EXPECT_EQ(KDR_SSL_Context::isCRLAcceptable(crl), c.ok) << c.lastUpdate;
    X509_CRL_free(crl);
  }
  EXPECT_FALSE(KDR_SSL_Context::isCRLAcceptable(nullptr));
}

TEST_F(Tls, ProtocolCipherAndGroupAreNarrowed) {
  cfg().set(ConnectorConfig::SSL_CIPHER_LIST, std::string("ADH-AES128-SHA:AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"));
  Env::rebuildContext();
  struct Case {
    const char* name;
    ClientOpts o;
    int expect;
  } cases[] = {
      {"TLS 1.2 with a listed cipher", {selfKey, self, "ECDHE-RSA-AES128-GCM-SHA256", "", TLS1_2_VERSION, TLS1_2_VERSION}, 0},
      {"anonymous suite is never offered", {selfKey, self, "ADH-AES128-SHA:@SECLEVEL=0", "", TLS1_2_VERSION, TLS1_2_VERSION}, 1},
      {"static RSA key exchange is never offered", {selfKey, self, "AES128-GCM-SHA256", "", TLS1_2_VERSION, TLS1_2_VERSION}, 1},
      {"TLS 1.3 only refused", {selfKey, self, "", "", TLS1_3_VERSION, TLS1_3_VERSION}, 1},
      {"TLS 1.1 only refused", {selfKey, self, "ALL:@SECLEVEL=0", "", TLS1_1_VERSION, TLS1_1_VERSION}, 1},
      {"no P-256 among the groups", {selfKey, self, "ECDHE-RSA-AES128-GCM-SHA256", "X25519", TLS1_2_VERSION, TLS1_2_VERSION}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    EXPECT_EQ(serverHandshake(l, [&]() { rawClientHandshake(l.port(), c.o); }), c.expect);
  }
}

TEST_F(Tls, EmptyCipherListMeansAllNarrowed) {
  cfg().set(ConnectorConfig::SSL_CIPHER_LIST, std::string(""));
  Env::rebuildContext();
  auto ctx = SSL_CONTEXT();
  ASSERT_TRUE(ctx->getInitStatus());
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx->getSslCtx());
  ASSERT_GT(sk_SSL_CIPHER_num(list), 5);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    std::string n = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    EXPECT_EQ(n.find("NULL"), std::string::npos) << n;
    EXPECT_EQ(n.find("RC4"), std::string::npos) << n;
    EXPECT_EQ(n.find("ADH"), std::string::npos) << n;
    EXPECT_NE(SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(list, i)), NID_kx_rsa) << n;
  }
}

TEST_F(Tls, CrlCheckStaysOffForAFreshSelfSignedIdentity) {
  cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string("true"));
  KeldoraSingleton<AgentDirs>::ref().setInstallDir(Env::get().root() + "/fresh-crl");
  Env::rebuildContext();
  auto ctx = SSL_CONTEXT();
  EXPECT_FALSE(ctx->isPkiInitialized());
  unsigned long flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ctx->getSslCtx())));
  EXPECT_EQ(flags & X509_V_FLAG_CRL_CHECK, 0u);
}

TEST_F(Tls, StreamEdges) {
  KDR_SSL_SockStream unconnected;
  EXPECT_EQ(unconnected.getConnectionDetails(), "<not connected>");
  EXPECT_EQ(unconnected.close(), 0);

  auto plain = makePair(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->clientConnect, 0);
  EXPECT_EQ(plain->serverSetup, 0);  // plain mode: nothing to set up
  EXPECT_FALSE(plain->client.inSslMode());
  EXPECT_EQ(plain->server.getConnectionDetails(), "plain text");
  EXPECT_EQ(plain->client.send_n("", 0), 0);

  auto p = makePair(true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->serverSetup, 0);
  ASSERT_EQ(p->clientConnect, 0);
  EXPECT_EQ(p->server.getConnectionDetails(), "TLSv1.2/ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_EQ(p->server.acceptSslSession(), 0);  // already set up: no second handshake
  EXPECT_EQ(p->client.send_n("", 0), -1);
  ASSERT_EQ(p->client.send_n("peek", 4), 4);
  char buf[8] = {0};
  ACE_Time_Value tv(3);
  EXPECT_EQ(p->server.recv(buf, 4, MSG_PEEK, &tv), 4);
  EXPECT_EQ(std::string(buf, 4), "peek");
  errno = 0;
  EXPECT_EQ(p->server.recv(buf, 4, MSG_OOB, &tv), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(p->server.recv_n(buf, 4, &tv), 4);

  // A file range running past the end fails and leaves the offset alone.
  std::string path = Env::get().root() + "/short.bin";
  writeFile(path, "abc");
  int fd = ::open(path.c_str(), O_RDONLY);
  off_t off = 1;
  EXPECT_EQ(p->client.sendFile(fd, &off, 10), -1);
  EXPECT_EQ(off, 1);
  ::close(fd);
  EXPECT_EQ(p->server.recv_n(buf, 2, &tv), 2);  // what was read before the end went out

  // The peer's orderly close reads as end of stream.
  p->client.close();
  EXPECT_EQ(p->server.recv_n(buf, 1, &tv), 0);
}

// A file frame over TLS that cannot be finished (the file is shorter than announced, or
// the peer has gone) fails at once with an error code, whatever errno held before: a
// sender that took it for a slow peer would wait out the whole link time-out.
TEST_F(Tls, FileFramesThatCannotBeFinishedFailAtOnce) {
  const std::string path = Env::get().root() + "/frame.bin";
  const size_t fileSize = 4 << 20;
  writeFile(path, std::string(fileSize, 'f'));
  struct Case {
    const char* name;
    bool tls;
    uint64_t size;
    bool peerGone;
    int staleErrno;
  };
  const Case cases[] = {
      {"file shorter than the frame", true, fileSize + 10, false, 0},
      {"file shorter, errno left at EAGAIN", true, fileSize + 10, false, EAGAIN},
      {"plain, file shorter, errno left at EAGAIN", false, fileSize + 10, false, EAGAIN},
      {"peer gone", true, fileSize, true, 0},
      {"peer gone, errno left at EAGAIN", true, fileSize, true, EAGAIN},
      {"plain, peer gone", false, fileSize, true, 0},
  };
  for (const Case& c : cases) {
    auto p = makePair(c.tls);
    ASSERT_TRUE(p) << c.name;
    ASSERT_EQ(p->clientConnect, 0) << c.name;
    IOHandler io(&p->client, &p->client);
    io.setMessageType(IOHandler::BINARY);
    // The receiver reads what comes, so that only the file's end stops the sender.
    std::thread reader;
    std::atomic<uint64_t> received{0};
    if (c.peerGone) {
      p->server.closeForce();
    } else {
      reader = std::thread([&p, &received]() {
        std::vector<char> buf(65536);
        ACE_Time_Value tv(10);
        ssize_t r;
        while ((r = p->server.recv(buf.data(), buf.size(), 0, &tv)) > 0) received += static_cast<uint64_t>(r);
      });
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    off_t off = 0;
    const int comp = 1, req = 2;
    const auto t0 = std::chrono::steady_clock::now();
    errno = c.staleErrno;
    const int rc = io.sendFile(fd, &off, c.size, &comp, &req);
    const int err = errno;
    const auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    EXPECT_EQ(-1, rc) << c.name;
    // A cause a caller can tell from a slow peer's.
    EXPECT_NE(0, err) << c.name;
    EXPECT_NE(EAGAIN, err) << c.name;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    p->client.closeForce();
    if (reader.joinable()) reader.join();
    // Nothing of the file went out twice: the header and at most the file, once.
    EXPECT_LE(received.load(), 16 + fileSize) << c.name;
  }
}

namespace {

// The process's peak resident size in KiB since the last reset.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// A file send holds a buffer as large as what it sends, whatever block size is set.
TEST_F(Tls, FileSendMemoryIsWhatItSends) {
  const std::string path = Env::get().root() + "/small.bin";
  writeFile(path, std::string(4096, 's'));
  auto p = makePair(true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clientConnect, 0);
  ASSERT_TRUE(cfg().set(ConnectorConfig::SSL_BLOCK_SIZE, std::string("268435456")));
  std::ofstream("/proc/self/clear_refs") << "5";  // peak size back to the present size
  const long before = peakKiB();
  ASSERT_GT(before, 0);
  const int fd = ::open(path.c_str(), O_RDONLY);
  off_t off = 0;
  EXPECT_EQ(4096, p->client.sendFile(fd, &off, 4096));
  ::close(fd);
  const long grown = peakKiB() - before;
  cfg().set(ConnectorConfig::SSL_BLOCK_SIZE, std::string("65536"));
  EXPECT_LT(grown, 16 * 1024) << "KiB more at the peak for a 4 KiB file";
  char buf[4096];
  ACE_Time_Value tv(3);
  EXPECT_EQ(4096, p->server.recv_n(buf, sizeof buf, &tv));
  EXPECT_EQ(std::string(4096, 's'), std::string(buf, sizeof buf));
}

TEST_F(Tls, HandshakeFailuresAreBounded) {
  // A peer that connects and then stays silent while it keeps the connection open: the
  // accept side gives up after a third of the link time-out (2 s of 6 s here), neither
  // at the whole time-out nor only when the peer goes.
  {
    Listener l;
    std::atomic<bool> serverDone{false};
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    int r = -100;
    std::thread peer([&]() {
      int fd = connectRaw(l.port());
      for (int i = 0; i < 100 && !serverDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(fd);
    });
    KDR_SSL_SockStream s;
    if (l.acc.accept(s) == 0) r = s.acceptSslSession();
    took = std::chrono::steady_clock::now() - t0;
    serverDone = true;
    s.closeForce();
    peer.join();
    EXPECT_EQ(r, 1);
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
  }
  // A peer that dribbles its hello a byte at a time, each well within the wait for one
  // read: the handshake as a whole ends at the link time-out (6 s), not when it stops.
  {
    Listener l;
    auto t0 = std::chrono::steady_clock::now();
    int r = serverHandshake(l, [&]() {
      int fd = connectRaw(l.port());
      const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};  // a 512-byte hello follows
      ::send(fd, header, sizeof header, MSG_NOSIGNAL);
      // Until the agent closes: a send then fails.
      for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const unsigned char b = 1;
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(fd);
    });
    EXPECT_EQ(r, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  // The connector against a peer that accepts TCP but never answers the TLS hello.
  {
    Listener l;
    std::thread t([&]() {
      ACE_SOCK_Stream s;
      l.acc.ACE_SOCK_Acceptor::accept(s);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      s.close();
    });
    KDR_SSL_SockConnector c;
    c.setSslMode(true);
    KDR_SSL_SockStream s;
    ACE_Time_Value tv(5);
    EXPECT_EQ(c.connect(s, l.addr, &tv), 1);
    EXPECT_FALSE(s.inSslMode());
    s.closeForce();
    t.join();
  }
  // Nothing listens: a negative result, the stream's mode untouched.
  {
    ACE_INET_Addr closed;
    {
      Listener l;
      closed = l.addr;
    }
    KDR_SSL_SockConnector c;
    c.setSslMode(true);
    KDR_SSL_SockStream s;
    ACE_Time_Value tv(5);
    EXPECT_LT(c.connect(s, closed, &tv), 0);
    EXPECT_FALSE(s.inSslMode());
  }
}

TEST_F(Tls, LoopbackClientInsistsOnTheAgentsOwnCertificate) {
  // A local server with another identity is refused by the connector.
  Listener l;
  std::thread server([&]() {
    int fd = -1;
    ACE_SOCK_Stream s;
    if (l.acc.ACE_SOCK_Acceptor::accept(s) != 0) return;
    fd = s.get_handle();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, self);
    SSL_CTX_use_PrivateKey(ctx, selfKey);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    char c;
    SSL_read(ssl, &c, 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    s.close();
  });
  KDR_SSL_SockConnector c;
  c.setSslMode(true);
  KDR_SSL_SockStream s;
  ACE_Time_Value tv(5);
  EXPECT_EQ(c.connect(s, l.addr, &tv), 1);
  s.closeForce();
  server.join();
}

TEST_F(Tls, AcceptorQueuesABurstOfConnections) {
  // Nobody accepts yet: the kernel completes as many handshakes as the backlog holds,
  // and a short backlog would leave the rest to retry their SYN after a second.
  Listener l;
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  int connected = 0;
  for (int fd : fds) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 300) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
    ::close(fd);
  }
  EXPECT_EQ(connected, 100);
}

// A session handler as the daemon's acceptor creates one per connection.
class AcceptedSession : public ACE_Svc_Handler<KDR_SSL_SockStream, ACE_NULL_SYNCH> {
 public:
  static std::atomic<int> opened;
  static std::atomic<bool> sslMode;
  static std::atomic<bool> handshakeDone;
  int open(void*) override {
    sslMode = peer().inSslMode();
    handshakeDone = peer().isSslInitialized();
    ++opened;
    peer().closeForce();
    return -1;  // the test keeps no session
  }
};
std::atomic<int> AcceptedSession::opened{0};
std::atomic<bool> AcceptedSession::sslMode{false};
std::atomic<bool> AcceptedSession::handshakeDone{true};

TEST_F(Tls, AcceptorMarksTlsAndLeavesTheHandshakeToTheSession) {
  ACE_Reactor reactor(newPollReactorImpl(), true);
  ACE_Acceptor<AcceptedSession, KDR_SSL_SockAcceptor> acceptor;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(acceptor.open(any, &reactor, 0, 1, 1), 0);
  ACE_INET_Addr local;
  acceptor.acceptor().get_local_addr(local);
  int fd = connectRaw(local.get_port_number());  // never sends a TLS hello
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 50 && AcceptedSession::opened == 0; ++i) {
    ACE_Time_Value tv(0, 100000);
    reactor.handle_events(tv);
  }
  EXPECT_EQ(AcceptedSession::opened, 1);
  EXPECT_TRUE(AcceptedSession::sslMode);
  EXPECT_FALSE(AcceptedSession::handshakeDone);
  EXPECT_EQ(acceptor.acceptor().lastAcceptedHandle() >= 0, true);
  ::close(fd);
  acceptor.close();
}

// The socket inodes a child started now would hold ("popen" keeps every descriptor
// without close-on-exec, as the storage commands' runner does).
std::set<std::string> socketsAChildHolds() {
  FILE* p = popen("for f in /proc/self/fd/*; do readlink \"$f\"; done 2>/dev/null | grep '^socket:'", "r");
  std::set<std::string> out;
  char line[256];
  while (p && fgets(line, sizeof line, p)) out.insert(line);
  if (p) pclose(p);
  return out;
}

// From the moment a connection is taken in or made until it is closed, a child started
// by another job must not get it: the peer would never see it close.
TEST_F(Tls, ConnectionsAreNotHandedToChildren) {
  std::set<std::string> before;
  auto leaked = [&]() {
    std::set<std::string> now = socketsAChildHolds(), extra;
    for (const auto& s : now)
      if (!before.count(s)) extra.insert(s);
    return extra;
  };

  {
    SCOPED_TRACE("accepted, awaiting its handshake");
    Listener l;
    int fd = connectRaw(l.port());  // sends nothing: the handshake waits
    ASSERT_GE(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
    before = socketsAChildHolds();  // the listener's own is no matter here
    KDR_SSL_SockStream s;
    ASSERT_EQ(l.acc.accept(s), 0);
    EXPECT_TRUE(leaked().empty());
    s.closeForce();
    ::close(fd);
  }
  {
    SCOPED_TRACE("connecting, in its handshake");
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    before = socketsAChildHolds();
    KDR_SSL_SockConnector c;
    c.setSslMode(true);
    KDR_SSL_SockStream s;
    std::atomic<int> r{-100};
    std::thread t([&]() {
      ACE_INET_Addr to(ntohs(a.sin_port), "127.0.0.1");
      ACE_Time_Value tv(5);
      r = c.connect(s, to, &tv);
    });
    int peer = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);  // answers no hello
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(leaked().empty());
    ::close(peer);
    t.join();
    EXPECT_EQ(r, 1);
    s.closeForce();
    ::close(lfd);
  }
}

std::string runPython(const std::string& args) {
  std::string cmd = std::string(KDR_PYTHON) + " " + KDR_SOURCE_DIR + "/qrn/common/framework/tests/tls_peer.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  pclose(p);
  return out;
}

TEST_F(Tls, IndependentPythonClientExchangesFrames) {
  std::string dir = Env::get().root();
  writeFile(dir + "/py.crt", Pki::pem(self));
  writeFile(dir + "/py.key", Pki::pem(selfKey));
  Listener l;
  std::string actions =
      R"([["sendmany", [[7, 3, "<hello-connector/>"], [32603300, 0, ""]]], ["sendtext", "text line\n"], ["recv"], ["recv"]])";
  auto out = std::async(std::launch::async, [&]() {
    return runPython("127.0.0.1 " + std::to_string(l.port()) + " " + dir + "/py.crt " + dir + "/py.key '" +
                     actions + "'");
  });
  KDR_SSL_SockStream s;
  ASSERT_EQ(l.acc.accept(s), 0);
  ASSERT_EQ(s.acceptSslSession(), 0);
  struct {
    int result;
    std::string body;
    int comp;
    int req;
  } want[] = {{0, "<hello-connector/>", 7, 3}, {0, "", 32603300, 0}, {0, "text line\n", 0, 0}};
  for (const auto& w : want) {
    IOHandler io(&s, &s);
    std::string body;
    int comp = -9, req = -9;
    ACE_Time_Value tv(10);
    EXPECT_EQ(io.recvMessage(body, &comp, &req, &tv), w.result);
    EXPECT_EQ(body, w.body);
    EXPECT_EQ(comp, w.comp);
    EXPECT_EQ(req, w.req);
  }
  IOHandler reply(&s, &s);
  int comp = 0, req = 0, hb = 32603300, four = 4;
  ASSERT_EQ(reply.sendMessage(std::string("<hello-connector version=\"4\"/>"), &comp, &req), 0);
  ASSERT_EQ(reply.sendMessage(std::string("<agentProgress percentage=\"50\"/>"), &hb, &four), 0);
  std::string text = out.get();
  s.close();
  EXPECT_NE(text.find(R"("version": "TLSv1.2")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"comp": 0, "req": 0, "body": "<hello-connector version=\"4\"/>"})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"comp": 32603300, "req": 4, "body": "<agentProgress percentage=\"50\"/>"})"),
            std::string::npos)
      << text;
}

}  // namespace
