/*
 * Builds the process's TLS 1.2 context with the host's certificate and key, and decides how peers
 * are checked. The constructor settles the store paths first, then loads the installed pair or
 * generates a self-signed one, and only then applies CRL, cipher and certificate settings.
 * loadTrustedCerts fills the shared store and, for a given session, a fresh store read from the
 * same folder. During a handshake verifyCallback reads the session's KDR_SSL_Data to see whether
 * errors count. The flag use_self_ links these steps: it turns off CRL checking and, under full
 * PKI, trust store loading.
 */
#include "qrn/common/framework/KDR_SSL_Context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/filesystem.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

constexpr int kAcceptableCrlWindowInDays = 30;
// Appended to the configured list. The "!" form removes suites for good, so nothing named earlier
// in the string can bring them back.
constexpr const char* kNarrowCiphers = ":!aNULL:!eNULL:!EXPORT:!RC4:!MD5:!kRSA";
constexpr const char* kFallbackCommonName = "Keldora Connector";
constexpr long kCertValiditySeconds = 315360000L;  // 3,650 days

// OpenSSL runs this when an SSL object is freed, so data stored at the index belongs to that SSL
// and must come from new.
void freeSslData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KDR_SSL_Data*>(ptr);
}

// One index for the whole process: the verification callback has no context pointer.
int processDataIndex() {
  // The static is initialized once, even with several threads. A second registration would yield
  // another index, under which the callback would not find data stored at the first.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSslData);
  return idx;
}

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

std::string installDir() { return KeldoraSingleton<AgentDirs>::ref().installDir(); }

bool isDirectory(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be opened counts as empty; "." and ".." do not count as entries.
bool dirHasEntries(const std::string& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace

std::mutex& KDR_SSL_Context::GetUpdateCertMutex() {
  // Created on first use, so it exists even when called during static initialization.
  static std::mutex m;
  return m;
}

std::string KDR_SSL_Context::certsDir() const { return installDir() + "/" + kSSLCertsDir; }

// init_ is set only on the last line, so each early return leaves the context not ready. The paths
// must be settled before getHostSslCert, which reads them.
KDR_SSL_Context::KDR_SSL_Context() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

  initTrustStorePath();
  initCertificateStorePath();
  initCertandKeyPath();

  ssl_ctx_ = SSL_CTX_new(TLS_method());
  if (!ssl_ctx_) {
    logSslError(0, "create context");
    return;
  }
  // Equal bounds leave TLS 1.2 as the one version. The cipher list set below governs versions up
  // to 1.2, so it covers every suite offered.
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ssl_ctx_, TLS1_2_VERSION);
  if (SSL_CTX_set1_groups_list(ssl_ctx_, "P-256") != 1) logSslError(0, "set groups");
  // The callback gets the last word on each certificate, and can accept or refuse per connection
  // through the SSL's own data.
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, verifyCallback);
  // Every connection gets a full handshake: a resumed session would skip the check of the
  // peer against the trust store of the day, and a ticket offered without a session
  // context would end the handshake with an internal error.
  SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ssl_ctx_, SSL_SESS_CACHE_OFF);
  sslDataIdx_ = processDataIndex();

  if (getHostSslCert() != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "SSL Socket: Could not find installed certificate. Generating temporary certificate...\n");
    // Also set when the certificate folder exists but its pair could not be loaded, so CRL
    // checking is then off too.
    use_self_ = true;
    if (createHostSslCert() != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Socket: Could not generate temporary certificate.\n");
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SSL Socket: NO certificates to use. SSL unavailable.\n");
      return;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL Socket: Using temporary certificate.\n");
  }

  if (!use_self_ && config().isEnabled(ConnectorConfig::ENABLE_CRL_CHECK)) {
    // CRL_CHECK alone covers just the peer's own certificate; CRL_CHECK_ALL extends it to the
    // whole chain. loadTrustedCerts copies these flags to the stores it makes for single sessions.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ssl_ctx_),
                         X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "KDR_SSL_Context: CRL checking is enabled");
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: CRL checking is disabled");
  }

  std::string ciphers;
  config().get(ConnectorConfig::SSL_CIPHER_LIST, ciphers);
  // The exclusions start with a colon and need something before them: a configured "HIGH" becomes
  // "HIGH:!aNULL:..." and an empty setting "ALL:!aNULL:...".
  if (ciphers.empty()) ciphers = "ALL";
  // Whatever is configured, never offer unauthenticated, unencrypted or broken suites,
  // nor a key exchange without forward secrecy.
  ciphers += kNarrowCiphers;
  if (SSL_CTX_set_cipher_list(ssl_ctx_, ciphers.c_str()) != 1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Socket: cipher list %s not accepted", ciphers.c_str());
    logSslError(0, "set cipher list");
  }

  // The certificate goes in before the key: OpenSSL then compares the two, and a key that does not
  // belong to the certificate fails at the next step.
  int r = SSL_CTX_use_certificate(ssl_ctx_, cert_);
  if (r != 1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Socket: Could not use certificate. SSL context not setup.\n");
    logSslError(r, "use certificate");
    return;
  }
  r = SSL_CTX_use_PrivateKey(ssl_ctx_, pkey_);
  if (r != 1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Socket: Could not use key. SSL context not setup.\n");
    logSslError(r, "use key");
    return;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL context setup and ready; cipher list: %s\n", ciphers.c_str());
  init_ = true;
}

// The context takes its own references to certificate and key, so these frees release just the
// ones held by this object. They accept null, which is what a failed setup can leave.
KDR_SSL_Context::~KDR_SSL_Context() {
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  EVP_PKEY_free(pkey_);
  X509_free(cert_);
  X509_REQ_free(csr_);
}

// Full PKI ignores the configured path and uses the fixed folder. A missing or empty folder is
// only logged here; loadTrustedCerts looks again each time it runs, so anchors added later are
// found.
void KDR_SSL_Context::initTrustStorePath() {
  std::string fixed = certsDir() + "/" + kSSLTrustStoreDir;
  if (FullPkiEnabled()) {
    truststore_path_ = fixed;
  } else {
    config().get(ConnectorConfig::CERTIFICATES_PATH, truststore_path_);
    if (truststore_path_.empty()) truststore_path_ = fixed;
  }
  if (!isDirectory(truststore_path_) || !dirHasEntries(truststore_path_)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: No trust anchors found in Trust store %s.",
            "initTrustStorePath", truststore_path_.c_str());
  }
}

// Full PKI has no default folder: without a configured path the store stays empty and use_self_ is
// set. Otherwise CERTIFICATES_PATH is the same setting the trust store uses, so one configured
// folder serves both purposes.
void KDR_SSL_Context::initCertificateStorePath() {
  if (FullPkiEnabled()) {
    config().get(ConnectorConfig::CURRENT_CERTIFICATES_PATH, cert_store_path_);
  } else {
    config().get(ConnectorConfig::CERTIFICATES_PATH, cert_store_path_);
    if (cert_store_path_.empty()) cert_store_path_ = certsDir() + "/" + kSSLSelfCertsDir;
  }
  if (cert_store_path_.empty() || !isDirectory(cert_store_path_)) {
    use_self_ = true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: No certificates found in Certificate store %s. Using self-signed certificates.",
            "initCertificateStorePath", cert_store_path_.c_str());
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using Certificate store %s.",
            "initCertificateStorePath", cert_store_path_.c_str());
  }
}

void KDR_SSL_Context::initCertandKeyPath() {
  // Both paths then stay empty, which getHostSslCert reports as 0xF002.
  if (cert_store_path_.empty()) return;
  cert_path_ = cert_store_path_ + "/" + kSSLCertName;
  key_path_ = cert_store_path_ + "/" + kSSLKeyName;
}

// Loads certificate, then key, and returns 0 or a code that errToString explains. The old pair is
// released first. If just the key fails, cert_ stays loaded without its key; generateX509 frees it
// when a replacement is made.
int KDR_SSL_Context::getHostSslCert() {
  X509_free(cert_);
  cert_ = nullptr;
  EVP_PKEY_free(pkey_);
  pkey_ = nullptr;
  int rc = 0;
  FILE* f = cert_path_.empty() ? nullptr : fopen(cert_path_.c_str(), "r");
  if (!f) {
    rc = 0xF002;
  } else {
    cert_ = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert_) rc = 0xF003;
  }
  if (rc == 0) {
    f = key_path_.empty() ? nullptr : fopen(key_path_.c_str(), "r");
    if (!f) {
      rc = 0xF005;
    } else {
      // An empty pass phrase callback: an encrypted key is refused, never prompted for.
      pkey_ = PEM_read_PrivateKey(f, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
      fclose(f);
      if (!pkey_) rc = 0xF006;
    }
  }
  if (rc != 0) {
    // OpenSSL keeps its errors in a queue per thread; leftovers could be mistaken for the failure
    // of a later call.
    ERR_clear_error();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "KDR_SSL_Context: could not get certificate. Failed with error %d", rc);
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "KDR_SSL_Context: Successfully using private key and certificate from the filesystem.");
  }
  return rc;
}

// The key comes first because the certificate carries its public half and is signed with it.
int KDR_SSL_Context::createHostSslCert() {
  int rc = generateKey(pkey_);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error generating new key.\n");
    return rc;
  }
  rc = generateX509(pkey_, cert_);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error creating certificate.\n");
    return rc;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "KDR_SSL_Context: Successfully generated private key and self-signed certificate.");
  // Under full PKI the generated pair lives in memory only. Elsewhere a failed save does not fail
  // the call, as the pair in memory is still usable for this process.
  if (!FullPkiEnabled()) saveCert();
  return 0;
}

// Releases the previous key first; on failure key is null and the result is 1.
int KDR_SSL_Context::generateKey(EVP_PKEY*& key) {
  EVP_PKEY_free(key);
  key = EVP_RSA_gen(kSSLRSAKeyLength);  // public exponent 65537
  if (!key) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error generating RSA key for SSL.\n");
    ERR_clear_error();
    return 1;
  }
  return 0;
}

std::string KDR_SSL_Context::commonName() {
  std::string cn = getHostVMId();
  return cn.empty() ? kFallbackCommonName : cn;
}

// Replaces cert with a new self-signed one made from key. Once a key is given, a failure leaves
// cert null, so no half-built certificate is left for the caller.
int KDR_SSL_Context::generateX509(EVP_PKEY* key, X509*& cert) {
  if (!key) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SSL Socket: FIXME: generateX509 called without key.\n");
    return 0xF007;
  }
  if (cert) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "SSL Socket: freeing previous certificate.\n");
    X509_free(cert);
    cert = nullptr;
  }
  cert = X509_new();
  if (!cert) return 0xF008;
  std::string cn = commonName();
  X509_set_version(cert, 0);  // version 1, no extensions
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Both times are offsets in seconds from now: valid at once, and for 315,360,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertValiditySeconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Keldora Inc."), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is a copy of the subject, so it must be set after all name entries are added; equal
  // names are what make the certificate self-issued.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Socket: uanble to sign certificate.\n");
    ERR_clear_error();
    X509_free(cert);
    cert = nullptr;
    return 0xF008;
  }
  return 0;
}

int KDR_SSL_Context::createDirPath(const std::string& path) {
  if (boost::filesystem::exists(path)) return 0;
  // New folders get mode 0700 at most. The umask belongs to the whole process, so it is put back
  // right after the call, before the error is looked at.
  mode_t old = ::umask(077);
  boost::system::error_code ec;
  boost::filesystem::create_directories(path, ec);
  ::umask(old);
  if (ec) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "Could not create directory tree at %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// Writes the generated pair to the store: make the folder, move old files aside, write the
// certificate, then the key. Each failure ends it with -1, and no later step runs.
int KDR_SSL_Context::saveCert() {
  if (createDirPath(cert_store_path_) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s: Could not create self store at %s.", "saveCert",
            cert_store_path_.c_str());
    return -1;
  }
  // Files that could not be loaded are set aside, not overwritten: the folder may be the
  // administrator's, and a key there with a pass phrase or in another form its only copy.
  for (const std::string* p : {&cert_path_, &key_path_}) {
    struct stat st;
    // lstat looks at the name itself, so a link with a missing target is also found and moved. A
    // failure here normally means there is nothing to keep.
    if (::lstat(p->c_str(), &st) != 0) continue;
    const std::string kept = *p + "_old";
    if (::rename(p->c_str(), kept.c_str()) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: could not set %s aside: %s", "saveCert", p->c_str(),
              strerror(errno));
      return -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unusable %s kept as %s", "saveCert", p->c_str(),
            kept.c_str());
  }
  // Owner-only whatever the caller's umask is: the key file holds the host's secret.
  mode_t old = ::umask(077);
  FILE* f = fopen(cert_path_.c_str(), "w+");
  if (!f) {
    ::umask(old);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error opening certificate file %s for saving.",
            "saveCert", cert_path_.c_str());
    return -1;
  }
  bool ok = PEM_write_X509(f, cert_) == 1;
  // fclose stands first so that the file is closed even after a failed write. It also flushes, so
  // a full disk may only show up here.
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    ::umask(old);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error writing certificate to %s file.", "saveCert",
            cert_path_.c_str());
    return -1;
  }
  f = fopen(key_path_.c_str(), "w+");
  ::umask(old);
  if (!f) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error opening private key file %s for saving.",
            "saveCert", key_path_.c_str());
    return -1;
  }
  // The mode is set on the open file before any key bytes are written.
  fchmod(fileno(f), 0600);
  // No cipher and no pass phrase: getHostSslCert refuses encrypted keys, so an encrypted file
  // could not be loaded at the next start.
  ok = PEM_write_PrivateKey(f, pkey_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error writing private key to %s file.", "saveCert",
            key_path_.c_str());
    return -1;
  }
  return 0;
}

// The return value is 0 in every case; the outcome is in verify, which turns true only when at
// least one trust store file was loaded. Without a session only the shared store is filled.
int KDR_SSL_Context::loadTrustedCerts(bool& verify, SSL* ssl) {
  verify = false;
  if (FullPkiEnabled() && use_self_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: Using self-signed certificates. Not loading trust store for verification", "loadTrustedCerts");
    return 0;
  }
  if (!isDirectory(truststore_path_)) return 0;
  // The shared store still gets the files: the chain sent with our own certificate is
  // built from it.
  const bool loaded = loadAllTrustStores() > 0;
  // A session checks its peer against what the trust store holds now: anchors in the
  // shared store stay there after their file is gone.
  X509_STORE* own = ssl && ssl_ctx_ ? X509_STORE_new() : nullptr;
  if (!own) {
    verify = loaded;
    return 0;
  }
  // A new store starts without the CRL flags, so they are copied from the shared one; otherwise
  // the constructor's CRL setting would not reach this session.
  X509_STORE_set_flags(own, X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(ssl_ctx_))));
  if (loadAllTrustStores(own) > 0) verify = true;
  // When the session cannot take its own store it keeps using the shared one, so verify then
  // follows what was loaded there.
  if (SSL_set1_verify_cert_store(ssl, own) != 1) {
    ERR_clear_error();
    verify = loaded;
  }
  // The set1 call gave the session its own reference; this drops only the local one.
  X509_STORE_free(own);
  return 0;
}

// Returns the number of files loaded, not of certificates: one bundle with five certificates
// counts as 1. A folder that cannot be opened gives 0.
int KDR_SSL_Context::loadAllTrustStores(X509_STORE* into) {
  int loaded = 0;
  X509_STORE* store = into ? into : ssl_ctx_ ? SSL_CTX_get_cert_store(ssl_ctx_) : nullptr;
  DIR* d = ::opendir(truststore_path_.c_str());
  if (!d || !store) {
    if (d) ::closedir(d);
    return 0;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string p = truststore_path_ + "/" + e->d_name;
    struct stat st;
    // stat follows links, so a link to a regular file is loaded, while subfolders are skipped.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found trust store file: %s\n", p.c_str());
    // Loads every certificate and CRL of the PEM bundle.
    if (X509_STORE_load_locations(store, p.c_str(), nullptr) == 1) {
      ++loaded;
    } else {
      // One unreadable file does not stop the others, and its errors must not linger in the queue.
      ERR_clear_error();
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SSL Socket: Could not setup trust path %s.\n", p.c_str());
    }
  }
  ::closedir(d);
  return loaded;
}

// OpenSSL calls this during chain checking; 1 lets the check go on, 0 ends it. verify starts as
// true, so a missing SSL or data object leaves checking on.
int KDR_SSL_Context::verifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  bool verify = true;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get SSL object", "verifyCallback");
  } else {
    auto* data = static_cast<KDR_SSL_Data*>(SSL_get_ex_data(ssl, processDataIndex()));
    if (!data) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get KDR_SSL_Data object", "verifyCallback");
    } else {
      verify = data->verify_certs;
    }
  }
  int err = X509_STORE_CTX_get_error(store);
  if (!verify) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
            "%s: Forcing a successful validation since certificate verification is disabled. Err: %d",
            "verifyCallback", err);
    return 1;
  }
  if (err != X509_V_OK) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Certificate error: %d (%s) at depth: %d",
            "verifyCallback", err, X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store));
    // The only error forgiven while checking is on. Any other keeps OpenSSL's own verdict in
    // preverify_ok.
    if (err == X509_V_ERR_CRL_HAS_EXPIRED) {
      X509_CRL* crl = X509_STORE_CTX_get0_current_crl(store);
      if (isCRLAcceptable(crl)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: CRL expired but still within acceptable window of %d days. Last update: %s", "verifyCallback",
                kAcceptableCrlWindowInDays, ASN1_TIME_to_string(X509_CRL_get0_lastUpdate(crl)).c_str());
        // Returning 1 alone would leave the error recorded, and the verification result read after
        // the handshake would still show it.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  return preverify_ok;
}

// Measures the age from the CRL's last update, not from its expiry. The null argument stands for
// the current time. days holds whole days, so 29 days and 23 hours passes and 30 days does not.
bool KDR_SSL_Context::isCRLAcceptable(const X509_CRL* crl) {
  if (!crl) return false;
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(crl);
  if (!last) return false;
  int days = 0, secs = 0;
  if (ASN1_TIME_diff(&days, &secs, last, nullptr) != 1) return false;
  return days < kAcceptableCrlWindowInDays;
}

std::string KDR_SSL_Context::ASN1_TIME_to_string(const ASN1_TIME* t) {
  if (!t) return "";
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return "";
  std::string out;
  if (ASN1_TIME_print(b, t) == 1) {
    char* p = nullptr;
    // p points into the BIO's own memory, so the text must be copied before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    if (n > 0) out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

// Each ERR_get_error call removes one entry, so the loop logs the whole queue, oldest first, and
// leaves it empty for the next call.
void KDR_SSL_Context::logSslError(int /*ret*/, const std::string& what) {
  unsigned long e;
  char buf[65535];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof(buf));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Socket: Error: %s %s\n", what.c_str(), buf);
  }
}

// Texts for the codes of getHostSslCert and generateX509. The plain 1 that generateKey returns
// falls to the default.
std::string KDR_SSL_Context::errToString(int code) {
  switch (code) {
    case 0xF002: return "Could not read certificate file.";
    case 0xF003: return "Unable to parse certificate.";
    case 0xF005: return "could not read the key file.";
    case 0xF006: return "could not parse the key file.";
    case 0xF007: return "generate key did not return key.";
    case 0xF008: return "error generating certificate;";
    case 0xF009: return "error generating certificate signing request;";
    default: return "Unknown SSL certificate error";
  }
}
