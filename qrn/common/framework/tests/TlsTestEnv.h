#pragma once
// Shared fixtures of the TLS and messaging tests: a private installation folder and
// configuration, test keys, loopback connection pairs and a small test PKI.

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/KDR_SSL_SockAcceptor.h"
#include "qrn/common/framework/KDR_SSL_SockConnector.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace tlstest {

inline ConnectorConfig& cfg() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// 64-byte challenge key used by the tests (and by the Python peer).
inline const unsigned char (&testHmacKey())[64] {
  static unsigned char k[64];
  static bool init = false;
  if (!init) {
    for (int i = 0; i < 64; ++i) k[i] = static_cast<unsigned char>(0xA0 + i);
    init = true;
  }
  return k;
}

inline std::string testHmacKeyHex() {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : testHmacKey()) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One private installation per test process; the TLS context lives in it.
class Env {
 public:
  static Env& get() {
    static Env e;
    return e;
  }
  const std::string& root() const { return root_; }
  std::string installDir() const { return root_ + "/kdr"; }
  std::string configDir() const { return root_ + "/config"; }

  // Drops the process's TLS context so that the next use rebuilds it from the files.
  static void rebuildContext() { SSL_CONTEXT_FREE(); }

  // Puts the host identity that an earlier test process generated into the self store,
  // so that the slow RSA-3072 key is made once per build, not once per test process.
  // Without a cached identity the next context generates one, which is then cached.
  void installCachedIdentity() {
    namespace fs = boost::filesystem;
    std::string self = installDir() + "/certs/self";
    if (fs::exists(cache() + "/connector.key")) {
      fs::create_directories(self);
      fs::permissions(self, fs::owner_all);
      for (const char* f : {"connector.crt", "connector.key"}) {
        boost::system::error_code ec;
        fs::copy_file(cache() + "/" + f, self + "/" + f, fs::copy_option::overwrite_if_exists, ec);
        fs::permissions(self + "/" + f, fs::owner_read | fs::owner_write, ec);
      }
      return;
    }
    auto ctx = SSL_CONTEXT();
    if (!ctx->getInitStatus() || !fs::exists(self + "/connector.key")) return;
    // Publish atomically: parallel test processes may race here.
    std::string tmp = cache() + ".tmp" + std::to_string(getpid());
    boost::system::error_code ec;
    fs::create_directories(tmp, ec);
    fs::copy_file(self + "/connector.crt", tmp + "/connector.crt", fs::copy_option::overwrite_if_exists, ec);
    fs::copy_file(self + "/connector.key", tmp + "/connector.key", fs::copy_option::overwrite_if_exists, ec);
    fs::rename(tmp, cache(), ec);
    if (ec) fs::remove_all(tmp, ec);
  }

 private:
  Env() {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/kdr_tls_XXXXXX";
    root_ = mkdtemp(tmpl);
    boost::filesystem::create_directories(configDir());
    boost::filesystem::create_directories(installDir());
    cfg().init(configDir(), true);
    cfg().set(ConnectorConfig::SSL_IO_TIMEOUT, std::string("6"));
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(installDir());
    KDR_SSL_Context::setInstanceMetadataEndpoint("127.0.0.1:9", "Test");
    unsigned char bf[16] = {1};
    unsigned char aes[32] = {2};
    EncKeys::instance().setClear(0x5a, bf, aes, testHmacKey());
    installCachedIdentity();
  }
  static std::string cache() { return std::string(KDR_BINARY_DIR) + "/tls_test_identity"; }
  ~Env() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

// A connected loopback pair. With tls, the server side runs the accept handshake and the
// client side the connector's handshake.
struct StreamPair {
  KDR_SSL_SockStream server;
  KDR_SSL_SockStream client;
  int serverSetup = -1;
  int clientConnect = -1;

  ~StreamPair() {
    server.closeForce();
    client.closeForce();
  }
};

inline std::unique_ptr<StreamPair> makePair(bool tls) {
  auto p = std::make_unique<StreamPair>();
  KDR_SSL_SockAcceptor acc;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  if (acc.open(any, 1) != 0) return nullptr;
  ACE_INET_Addr local;
  acc.get_local_addr(local);
  auto fut = std::async(std::launch::async, [&]() {
    KDR_SSL_SockConnector c;
    c.setSslMode(tls);
    ACE_Time_Value tv(10);
    return c.connect(p->client, local, &tv);
  });
  if (acc.accept(p->server) != 0) return nullptr;
  if (!tls) p->server.setSslMode(false);
  p->serverSetup = p->server.acceptSslSession();
  p->clientConnect = fut.get();
  acc.close();
  return p;
}

// --- a small test PKI (EC P-256, quick to make) ---

struct Pki {
  static EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

  static X509* newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
                       bool ca, long validFromSecs = -3600, long validToSecs = 86400L * 365) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), validFromSecs);
    X509_gmtime_adj(X509_getm_notAfter(c), validToSecs);
    X509_set_pubkey(c, key);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : n);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    if (ca) {
      ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
    return c;
  }

  // A CRL of `issuer` whose last update lies `lastUpdateSecs` from now (negative: past).
  static X509_CRL* newCrl(X509* issuer, EVP_PKEY* issuerKey, long lastUpdateSecs, long nextUpdateSecs,
                          const std::vector<long>& revoked) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), 0, lastUpdateSecs);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    t = ASN1_TIME_adj(nullptr, time(nullptr), 0, nextUpdateSecs);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    for (long s : revoked) {
      X509_REVOKED* r = X509_REVOKED_new();
      ASN1_INTEGER* sn = ASN1_INTEGER_new();
      ASN1_INTEGER_set(sn, s);
      X509_REVOKED_set_serialNumber(r, sn);
      ASN1_INTEGER_free(sn);
      ASN1_TIME* rt = ASN1_TIME_adj(nullptr, time(nullptr), 0, lastUpdateSecs);
      X509_REVOKED_set_revocationDate(r, rt);
      ASN1_TIME_free(rt);
      X509_CRL_add0_revoked(crl, r);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, issuerKey, EVP_sha256());
    return crl;
  }

  static std::string pem(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    return drain(b);
  }
  static std::string pem(X509_CRL* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(b, c);
    return drain(b);
  }
  static std::string pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(b);
  }
  static std::string drain(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }
};

inline void writeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

}  // namespace tlstest
