/*
 * Drives the TLS context through the life of a connector's identity: making a key and request,
 * installing the issued certificate, rotating stores, replacing trust anchors and deciding on
 * renewal. A certificate authority made once for the suite plays the issuer, while files under the
 * certs folder and the connector settings hold the state that the checks read back. Each test
 * starts from a wiped folder, removed settings and a rebuilt context. Where an instance id
 * matters, a small Python server run as a child process answers the lookup over loopback.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "qrn/common/framework/tests/TlsTestEnv.h"

using namespace tlstest;
namespace fs = boost::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so comparing a missing file with expected
// text fails the check instead of throwing.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string certsDir() { return Env::get().installDir() + "/certs"; }

// Signs the pending request's key with a test CA.
X509* issueFor(const std::string& csrPem, X509* ca, EVP_PKEY* caKey, long validSecs, const std::string& cn) {
  // The memory BIO reads straight from csrPem without copying it, so the string has to stay
  // unchanged until BIO_free.
  BIO* b = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return nullptr;
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  // The certificate carries the request's own public key, which is why it matches the private key
  // kept in the pending store. The caller frees the result.
  X509* c = Pki::newCert(cn, pub, ca, caKey, 55, false, -60, validSecs);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return c;
}

// The CA pair is static, so its key is generated once and shared by all tests here; everything on
// disk and in the settings is reset per test.
class Provisioning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env::get();
    caKey = Pki::newKey();
    ca = Pki::newCert("Appliance CA", caKey, nullptr, nullptr, 1, true);
  }
  void SetUp() override {
    // The folder and settings go before the context is rebuilt, otherwise the new context could
    // pick up the stores of the test before.
    fs::remove_all(certsDir());
    for (auto p : {ConnectorConfig::NEW_CERTIFICATES_PATH, ConnectorConfig::CURRENT_CERTIFICATES_PATH,
                   ConnectorConfig::PREVIOUS_CERTIFICATES_PATH, ConnectorConfig::ENABLE_CRL_CHECK})
      cfg().remove(p);
    Env::rebuildContext();
    Env::get().installCachedIdentity();
  }
  static EVP_PKEY* caKey;
  static X509* ca;
};
EVP_PKEY* Provisioning::caKey;
X509* Provisioning::ca;

TEST_F(Provisioning, RequestIsCreatedOnceAndReusedWhilePending) {
  auto ctx = SSL_CONTEXT();
  std::string csr1, id1, csr2, id2;
  ASSERT_EQ(ctx->getX509CsrAndId(csr1, id1), 0);
  EXPECT_EQ(id1.size(), 36u);
  std::string store = certsDir() + "/" + id1;
  EXPECT_EQ(cfg().getValue(ConnectorConfig::NEW_CERTIFICATES_PATH), store);
  struct stat st;
  ASSERT_EQ(stat((store + "/connector.key").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, meaning only the
  // owner can read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(csr1, readFile(store + "/connector.csr"));
  EXPECT_NE(csr1.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  // Kept from before the second call, so that a regenerated key would show up as a difference.
  std::string key = readFile(store + "/connector.key");

  ASSERT_EQ(ctx->getX509CsrAndId(csr2, id2), 0);
  EXPECT_EQ(csr2, csr1);
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(readFile(store + "/connector.key"), key);  // no new key

  // A pending store that has gone away gives a fresh one.
  fs::remove_all(store);
  // The setting still names the deleted folder at this point, so the context has to notice that
  // the store itself is missing.
  ASSERT_EQ(ctx->getX509CsrAndId(csr2, id2), 0);
  EXPECT_NE(id2, id1);
}

TEST_F(Provisioning, CertificateIsValidatedInstalledAndStoresRotated) {
  auto ctx = SSL_CONTEXT();
  std::string csr, id;
  ASSERT_EQ(ctx->getX509CsrAndId(csr, id), 0);
  std::string newStore = certsDir() + "/" + id;
  X509* issued = issueFor(csr, ca, caKey, 86400L * 365, "host");
  ASSERT_NE(issued, nullptr);
  EVP_PKEY* otherKey = EVP_RSA_gen(2048);
  // Same name and same issuer as the good certificate; only the key differs, so the rejection
  // below can come only from the key check.
  X509* foreign = Pki::newCert("host", otherKey, ca, caKey, 56, false);
  EVP_PKEY* ecKey = Pki::newKey();
  X509* ecCert = Pki::newCert("ec", ecKey, ca, caKey, 57, false);

  // Validation leaves the pending store in place: after these four calls the update further down
  // still finds it.
  EXPECT_TRUE(ctx->validateCertificate(Pki::pem(issued)));
  EXPECT_FALSE(ctx->validateCertificate(Pki::pem(foreign)));  // key and certificate do not match
  EXPECT_FALSE(ctx->validateCertificate(Pki::pem(ecCert)));
  EXPECT_FALSE(ctx->validateCertificate("not a certificate"));

  // The stores before the update: the current one, a stale one and the trust stores.
  std::string current = certsDir() + "/current-store";
  // No setting names stale-store, so it is the one folder here that the update is expected to
  // delete. The trust stores are not named by a setting either, yet must survive.
  for (auto d : {current, certsDir() + "/stale-store", certsDir() + "/trusted", certsDir() + "/trusted_old"})
    fs::create_directories(d);
  cfg().set(ConnectorConfig::CURRENT_CERTIFICATES_PATH, current);

  // A refused certificate must not use up the pending request, since the next call installs into
  // that same store.
  EXPECT_EQ(ctx->updateCertificate("garbage"), 1);
  ASSERT_EQ(ctx->updateCertificate(Pki::pem(issued)), 0);
  EXPECT_EQ(readFile(newStore + "/connector.crt"), Pki::pem(issued));
  // The settings shift by one: current becomes previous, new becomes current, and new is emptied.
  EXPECT_EQ(cfg().getValue(ConnectorConfig::PREVIOUS_CERTIFICATES_PATH), current);
  EXPECT_EQ(cfg().getValue(ConnectorConfig::CURRENT_CERTIFICATES_PATH), newStore);
  EXPECT_EQ(cfg().getValue(ConnectorConfig::NEW_CERTIFICATES_PATH), "");
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(newStore));
  EXPECT_TRUE(fs::exists(certsDir() + "/trusted"));
  EXPECT_TRUE(fs::exists(certsDir() + "/trusted_old"));
  EXPECT_FALSE(fs::exists(certsDir() + "/stale-store"));
  EXPECT_EQ(ctx->updateCertificate(Pki::pem(issued)), 2);  // no store pending any more

  X509_free(issued);
  X509_free(foreign);
  X509_free(ecCert);
  EVP_PKEY_free(ecKey);
  EVP_PKEY_free(otherKey);
}

TEST_F(Provisioning, TrustAnchorsAreValidatedAndInstalled) {
  auto ctx = SSL_CONTEXT();
  std::string root = Pki::pem(ca);
  X509_CRL* crl = Pki::newCrl(ca, caKey, -60, 86400, {});
  std::string crlPem = Pki::pem(crl);
  X509_CRL_free(crl);
  typedef std::vector<std::pair<std::string, std::string>> Anchors;
  struct {
    const char* name;
    Anchors anchors;
    bool crlOnBefore;
    bool valid;
  } cases[] = {
      {"empty list", {}, false, false},
      {"only the second pair is valid", {{"junk", "junk"}, {root, crlPem}}, false, true},
      {"anchor without CRL", {{root, ""}}, false, true},
      {"anchor without CRL once CRL checking is on", {{root, ""}}, true, false},
      {"anchor with CRL while CRL checking is on", {{root, crlPem}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Validation depends on this setting: the same anchor without a CRL passes while it is "false"
    // and fails once it is "true".
    cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string(c.crlOnBefore ? "true" : "false"));
    EXPECT_EQ(ctx->validateTrustAnchors(c.anchors), c.valid);
  }

  std::string trust = ctx->trustStorePath();
  fs::create_directories(trust);
  writeFile(trust + "/previous.crt", "old anchor");
  cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string("false"));
  // The second anchor has no CRL, so this list is valid only because checking was switched off
  // just above.
  Anchors two = {{root, crlPem}, {root, ""}};
  ASSERT_TRUE(ctx->validateTrustAnchors(two));
  ASSERT_EQ(ctx->updateTrustAnchors(two), 0);
  // Files are numbered from 1 in list order, each holding the anchor, two newlines and then the
  // CRL, which may be empty.
  EXPECT_EQ(readFile(trust + "/ca1.crt"), root + "\n\n" + crlPem);
  EXPECT_EQ(readFile(trust + "/ca2.crt"), root + "\n\n");
  EXPECT_EQ(readFile(trust + "_old/previous.crt"), "old anchor");
  EXPECT_EQ(cfg().getValue(ConnectorConfig::ENABLE_CRL_CHECK), "false");  // one anchor came without CRL

  Anchors withCrl = {{root, crlPem}};
  ASSERT_TRUE(ctx->validateTrustAnchors(withCrl));
  ASSERT_EQ(ctx->updateTrustAnchors(withCrl), 0);
  EXPECT_EQ(cfg().getValue(ConnectorConfig::ENABLE_CRL_CHECK), "true");
  // The store is replaced, not merged: ca2.crt from the two-anchor update must not stay behind as
  // a trusted file.
  EXPECT_FALSE(fs::exists(trust + "/ca2.crt"));
}

// Serves an instance id on a loopback port, as the metadata endpoint would.
class MetadataServer {
 public:
  // Writes the script, starts it and waits for the port it prints. The script binds port 0, so the
  // system picks a free port, and it is already listening when it prints the number, so a client
  // can connect as soon as the constructor returns.
  explicit MetadataServer(const std::string& id, int status = 200) {
    // The id is pasted into a Python bytes literal, so a backslash and n in it turn into a real
    // line break when served. The body also gets a closing newline, which the reader has to strip.
    // A wrong path or header gets a 404 with an empty body.
    std::string script =
        "import http.server,socketserver,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(s):\n"
        "    ok = s.path == '/computeMetadata/v1/instance/id' and s.headers.get('Metadata-Flavor') == 'Test'\n"
        "    s.send_response(" + std::to_string(status) + " if ok else 404); s.end_headers()\n"
        "    s.wfile.write(b'" + id + "\\n' if ok else b'')\n"
        "  def log_message(s, *a): pass\n"
        "srv = socketserver.TCPServer(('127.0.0.1', 0), H)\n"
        "print(srv.server_address[1], flush=True)\n"
        "srv.serve_forever()\n";
    std::string path = Env::get().root() + "/metadata.py";
    writeFile(path, script);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe, which is how the printed port reaches the
      // parent.
      dup2(out[1], 1);
      execl(KDR_PYTHON, KDR_PYTHON, path.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the parent's exit handlers or
      // flushing its copied buffers.
      _exit(127);
    }
    ::close(out[1]);
    char buf[32] = {0};
    // Blocks until the port line arrives or the child ends. The parent has closed its write end,
    // so a child that never prints gives end of file and port 0, which the tests assert against.
    // Reading one byte less than the buffer keeps the text terminated.
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    port_ = n > 0 ? atoi(buf) : 0;
    KDR_SSL_Context::setInstanceMetadataEndpoint("127.0.0.1:" + std::to_string(port_), "Test");
  }
  ~MetadataServer() {
    // The endpoint is static and outlasts this object, so it is pointed away before the server
    // stops.
    KDR_SSL_Context::setInstanceMetadataEndpoint("127.0.0.1:9", "Test");
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The cases place the renewal limit between 20 and 40 days of remaining validity. The last has 400
// days left, so only the differing id can make it due.
TEST_F(Provisioning, RenewalDependsOnExpiryAndInstanceId) {
  MetadataServer md("vm-42");
  ASSERT_GT(md.port(), 0);
  EXPECT_EQ(SSL_CONTEXT()->getHostVMId(), "vm-42");
  struct {
    const char* name;
    std::string cn;
    long validSecs;
    bool renew;
  } cases[] = {
      {"valid for 40 days, same id", "vm-42", 40L * 86400, false},
      {"valid for 20 days", "vm-42", 20L * 86400, true},
      {"another host's id", "vm-41", 400L * 86400, true},
  };
  std::string self = certsDir() + "/self";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(self);
    EVP_PKEY* k = Pki::newKey();
    X509* cert = Pki::newCert(c.cn, k, ca, caKey, 77, false, -60, c.validSecs);
    writeFile(self + "/connector.crt", Pki::pem(cert));
    writeFile(self + "/connector.key", Pki::pem(k));
    // The context must be rebuilt after both files are written, so that each pass judges its own
    // certificate and not the one before.
    Env::rebuildContext();
    auto ctx = SSL_CONTEXT();
    ASSERT_TRUE(ctx->isPkiInitialized());
    EXPECT_EQ(ctx->shouldRenewCertificate(), c.renew);
    EXPECT_EQ(ctx->shouldRenewCertificate(), c.renew);  // cached
    X509_free(cert);
    EVP_PKEY_free(k);
  }
}

// Only an id counts: an error page, or a body that is no host or instance id, is no answer.
TEST_F(Provisioning, InstanceIdIsTakenOnlyFromAValidAnswer) {
  // The "vm-42" body with status 500 would pass as an id, so the status has to be checked too. The
  // last body has 65 characters, one more than an X.509 common name may hold.
  struct {
    const char* name;
    std::string body;
    int status;
    std::string id;
  } cases[] = {
      {"numeric id", "1234567890123456789", 200, "1234567890123456789"},
      {"host name", "db-host.example_1", 200, "db-host.example_1"},
      {"HTTP error page", "resolve_deny", 403, ""},
      {"HTTP error page that looks like an id", "vm-42", 500, ""},
      {"a proxy's message", "resolve_deny: denied destination", 200, ""},
      {"markup", "<html><body>denied</body></html>", 200, ""},
      {"two lines", "vm-42\\nvm-43", 200, ""},
      {"longer than a common name", std::string(65, 'a'), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataServer md(c.body, c.status);
    ASSERT_GT(md.port(), 0);
    // The context is not rebuilt between cases, so an id found in an earlier pass must not be
    // returned for a later bad answer.
    EXPECT_EQ(SSL_CONTEXT()->getHostVMId(), c.id);
  }
}

TEST_F(Provisioning, SelfSignedOrNoInstanceIdIsRenewed) {
  // A fresh self-signed identity (no instance id: the fallback name).
  fs::remove_all(certsDir());
  Env::rebuildContext();
  auto ctx = SSL_CONTEXT();
  // With an empty folder the context makes its own identity and reports false here; the second
  // rebuild finds those files and reports true. Renewal is due in both states.
  EXPECT_FALSE(ctx->isPkiInitialized());
  EXPECT_TRUE(ctx->shouldRenewCertificate());
  ctx.reset();
  // Loaded from disk on the next start, still without an instance id on this host.
  Env::rebuildContext();
  ctx = SSL_CONTEXT();
  ASSERT_TRUE(ctx->isPkiInitialized());
  EXPECT_TRUE(ctx->shouldRenewCertificate());
}

TEST_F(Provisioning, ClearCertsRemovesEveryStoreAndEmptiesTheSettings) {
  cfg().set(ConnectorConfig::CURRENT_CERTIFICATES_PATH, std::string("/somewhere"));
  cfg().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string("true"));
  fs::create_directories(certsDir() + "/trusted");
  ASSERT_EQ(KDR_SSL_Context::ClearCerts(), 0);
  EXPECT_FALSE(fs::exists(certsDir()));
  EXPECT_EQ(cfg().getValue(ConnectorConfig::CURRENT_CERTIFICATES_PATH), "");
  // Unlike the path, which is emptied, the CRL switch goes back to the text "false".
  EXPECT_EQ(cfg().getValue(ConnectorConfig::ENABLE_CRL_CHECK), "false");
  EXPECT_EQ(KDR_SSL_Context::ClearCerts(), 0);  // nothing there: still fine
}

TEST_F(Provisioning, Asn1TimeCompare) {
  ASN1_TIME* a = ASN1_TIME_adj(nullptr, 1000000, 0, 0);
  ASN1_TIME* later = ASN1_TIME_adj(nullptr, 1000000, 0, 5);
  // The sign is the reverse of OpenSSL's ASN1_TIME_compare: 1 means the first time is earlier.
  // Here a is 1000000 and later is 1000005 seconds, so (a, later) gives 1 and the swapped call -1.
  // A null time gives -2, apart from the three ordering results.
  EXPECT_EQ(KDR_SSL_Context::ASN1_TIME_cmp(a, later), 1);
  EXPECT_EQ(KDR_SSL_Context::ASN1_TIME_cmp(later, a), -1);
  EXPECT_EQ(KDR_SSL_Context::ASN1_TIME_cmp(a, a), 0);
  EXPECT_EQ(KDR_SSL_Context::ASN1_TIME_cmp(a, nullptr), -2);
  ASN1_TIME_free(a);
  ASN1_TIME_free(later);
}

}  // namespace
