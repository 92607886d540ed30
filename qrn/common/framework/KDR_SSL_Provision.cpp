// Host identity: instance id, certificate requests, installation of an issued
// certificate and of trust anchors, renewal decision.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <boost/filesystem.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kOldSuffix = "_old";
constexpr const char* kCAPrefix = "ca";
constexpr const char* kCASuffix = ".crt";
constexpr int kInstanceIdTimeoutSecs = 5;

std::mutex& endpointMutex() {
  static std::mutex m;
  return m;
}
// Tests point the agent at a metadata endpoint of their own on loopback: the link-local
// one may answer on a build machine.
std::string& endpointHost() {
  static std::string h = [] {
    const char* test = std::getenv("KDR_TEST_METADATA_HOST");
    return std::string(test && *test ? test : "169.254.169.254");
  }();
  return h;
}
std::string& endpointFlavor() {
  static std::string f = "Cloud";
  return f;
}

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }
std::string certsFolder() {
  return KeldoraSingleton<AgentDirs>::ref().installDir() + "/" + KDR_SSL_Context::kSSLCertsDir;
}
bool isDirectory(const std::string& p) {
  boost::system::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

X509* parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return nullptr;
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  return c;
}

X509_CRL* parseCrl(const std::string& pem) {
  if (pem.empty()) return nullptr;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return nullptr;
  X509_CRL* c = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ERR_clear_error();
  return c;
}

EVP_PKEY* readKeyFile(const std::string& path, bool* opened) {
  FILE* f = fopen(path.c_str(), "r");
  if (opened) *opened = f != nullptr;
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  fclose(f);
  ERR_clear_error();
  return k;
}

// Writes a PEM object to a new owner-only file.
template <class F>
int writePem(const std::string& path, F write, const char* openMsg, const char* writeMsg) {
  mode_t old = ::umask(077);
  FILE* f = fopen(path.c_str(), "w+");
  ::umask(old);
  if (!f) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, openMsg, path.c_str());
    return -1;
  }
  fchmod(fileno(f), 0600);
  bool ok = write(f) == 1;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, writeMsg, path.c_str());
    return -1;
  }
  return 0;
}

// A host or instance id: one word of letters, digits, '.', '_' and '-', short enough for
// a certificate's common name.
bool looksLikeInstanceId(const std::string& id) {
  if (id.empty() || id.size() > 64 || !isalnum(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

void KDR_SSL_Context::setInstanceMetadataEndpoint(const std::string& host, const std::string& flavor) {
  std::lock_guard<std::mutex> g(endpointMutex());
  endpointHost() = host;
  endpointFlavor() = flavor;
}

std::string KDR_SSL_Context::getHostVMId() {
  std::string host, flavor;
  {
    std::lock_guard<std::mutex> g(endpointMutex());
    host = endpointHost();
    flavor = endpointFlavor();
  }
  // Run directly (no shell) and bounded, so start-up cannot hang on an absent endpoint.
  // An HTTP error is no answer: a proxy's or endpoint's error page is not an id.
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "--fail",
                                   "--connect-timeout",
                                   "2",
                                   "--max-time",
                                   std::to_string(kInstanceIdTimeoutSecs),
                                   "-H",
                                   "Metadata-Flavor: " + flavor,
                                   "http://" + host + "/computeMetadata/v1/instance/id"};
  DefaultChildProcessIOReceiver out;
  ChildProcessLauncher launcher(args, "", "", nullptr, &out, nullptr);
  ChildProcessLauncher::ProcessStatus st = launcher.launchProcessAndWait(kInstanceIdTimeoutSecs + 2);
  if (st == ChildProcessLauncher::exited && launcher.getExitCode() == 0) {
    std::string id = out.read();
    size_t b = id.find_first_not_of(" \t\r\n");
    size_t e = id.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) {
      id = id.substr(b, e - b + 1);
      if (looksLikeInstanceId(id)) return id;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: The metadata answer is not an instance id", "getHostVMId");
    }
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get cloud VM ID", "getHostVMId");
  return "";
}

int KDR_SSL_Context::generateX509CSR() {
  std::string store;
  config().get(ConnectorConfig::NEW_CERTIFICATES_PATH, store);
  if (store.empty() || !isDirectory(store)) store = certsFolder() + "/" + strings::getRandomUUID();
  std::string csrPath = store + "/" + kSSLCSRName;

  if (fs::exists(csrPath)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "KDR_SSL_Context: Using existing CSR found at %s.",
            csrPath.c_str());
    X509_REQ_free(csr_);
    csr_ = nullptr;
    FILE* f = fopen(csrPath.c_str(), "r");
    if (!f) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: error opening CSR file %s.", csrPath.c_str());
      return -1;
    }
    csr_ = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!csr_) {
      ERR_clear_error();
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: error reading CSR from %s.", csrPath.c_str());
      return -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "KDR_SSL_Context::%s: Successfully read CSR from %s.",
            "generateX509CSR", csrPath.c_str());
    return 0;
  }

  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "KDR_SSL_Context: No CSR found. Creating a new one at %s",
          csrPath.c_str());
  EVP_PKEY* key = nullptr;
  if (generateKey(key) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: Error generating new key.\n");
    return 1;
  }
  X509_REQ_free(csr_);
  csr_ = X509_REQ_new();
  if (!csr_) {
    EVP_PKEY_free(key);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: Unable to create CSR object.\n");
    return 0xF009;
  }
  std::string cn = commonName();
  X509_REQ_set_pubkey(csr_, key);
  X509_NAME* name = X509_REQ_get_subject_name(csr_);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Keldora Inc."), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (X509_REQ_sign(csr_, key, EVP_sha256()) <= 0) {
    ERR_clear_error();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: unable to sign CSR.\n");
    X509_REQ_free(csr_);
    csr_ = nullptr;
    EVP_PKEY_free(key);
    return 0xF009;
  }
  if (createDirPath(store) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "KDR_SSL_Context: Could not create new certificate store at %s.",
            store.c_str());
    EVP_PKEY_free(key);
    return -1;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "KDR_SSL_Context::%s: Created new certificate store at %s.",
          "generateX509CSR", store.c_str());
  int rc = writePem(csrPath, [this](FILE* f) { return PEM_write_X509_REQ(f, csr_); },
                    "KDR_SSL_Context: error opening CSR file %s for saving.", "KDR_SSL_Context: error writing CSR to %s file.");
  if (rc == 0) {
    rc = writePem(store + "/" + kSSLKeyName,
                  [key](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); },
                  "SSL Context: error opening private key file %s for saving.",
                  "SSL Context: error writing private key to %s file.");
  }
  EVP_PKEY_free(key);
  if (rc != 0) return -1;
  config().set(ConnectorConfig::NEW_CERTIFICATES_PATH, store);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "KDR_SSL_Context::%s: Successfully created and persisted new private key and CSR.", "generateX509CSR");
  return 0;
}

int KDR_SSL_Context::getX509CsrAndId(std::string& csr, std::string& id) {
  int rc = generateX509CSR();
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to generate X509 CSR. Return code: %d",
            "getX509CsrAndId", rc);
    return rc;
  }
  BIO* b = BIO_new(BIO_s_mem());
  if (!b || PEM_write_bio_X509_REQ(b, csr_) != 1) {
    BIO_free(b);
    return -1;
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  csr.assign(p, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  std::string store;
  config().get(ConnectorConfig::NEW_CERTIFICATES_PATH, store);
  if (store.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid certificate path", "getX509CsrAndId");
    return -1;
  }
  while (store.size() > 1 && store.back() == '/') store.pop_back();
  id = fs::path(store).filename().string();
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: CSR (Id: %s) String: %s", "getX509CsrAndId", id.c_str(),
          csr.c_str());
  return 0;
}

int KDR_SSL_Context::ASN1_TIME_cmp(const ASN1_TIME* a, const ASN1_TIME* b) {
  int days = 0, secs = 0;
  if (!a || !b || ASN1_TIME_diff(&days, &secs, a, b) != 1) return -2;
  if (days > 0 || secs > 0) return 1;
  if (days < 0 || secs < 0) return -1;
  return 0;
}

bool KDR_SSL_Context::shouldRenewCertificate() {
  static const char* fn = "shouldRenewCertificate";
  if (renew_.has_value()) return *renew_;
  bool decision = true;
  if (!cert_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: No certificate found. Need to get a valid CA-signed certificate", fn);
  } else if (use_self_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using self-signed certificate. Need to get a valid CA-signed certificate", fn);
  } else {
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert_);
    std::string expiry = ASN1_TIME_to_string(notAfter);
    if (expiry.empty()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get cert expiry time string", fn);
    } else {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: Current certificate expires at %s", fn, expiry.c_str());
    }
    ASN1_TIME* window = ASN1_TIME_adj(nullptr, ::time(nullptr), kExpiryWindowinDays, 0);
    bool validLong = ASN1_TIME_cmp(window, notAfter) == 1;
    ASN1_TIME_free(window);
    std::string currentId = getHostVMId();
    std::string certId;
    char buf[100] = {0};
    X509_NAME* subj = X509_get_subject_name(cert_);
    if (!subj) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get certificate subject name", fn);
    } else if (X509_NAME_get_text_by_NID(subj, NID_commonName, buf, sizeof(buf)) >= 0) {
      certId.assign(buf, strnlen(buf, sizeof(buf)));
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: Current VMId: %s, Current cert VMId: %s", fn,
            currentId.c_str(), certId.c_str());
    if (validLong && currentId == certId) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: No certificate renewal required", fn);
      decision = false;
    } else {
      if (!validLong) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Certificate close to expiry", fn);
      if (currentId != certId)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Certificate's host id differs from current host id", fn);
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Certificate needs to be renewed.", fn);
    }
  }
  renew_ = decision;
  return decision;
}

bool KDR_SSL_Context::verifyCertificateKey(X509* cert, EVP_PKEY* key) {
  if (!cert || !key) return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Error getting public key", "verifyCertificateKey");
    return false;
  }
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  BIGNUM* n1 = nullptr;
  BIGNUM* n2 = nullptr;
  bool match = EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n1) == 1 &&
               EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n2) == 1 && BN_cmp(n1, n2) == 0;
  BN_free(n1);
  BN_free(n2);
  ERR_clear_error();
  return match;
}

bool KDR_SSL_Context::validateCertificate(const std::string& certPem) const {
  static const char* fn = "validateCertificate";
  X509* cert = parseCert(certPem);
  if (!cert) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to parse certificate: %s", fn, certPem.c_str());
    return false;
  }
  std::string store;
  config().get(ConnectorConfig::NEW_CERTIFICATES_PATH, store);
  bool ok = false;
  std::string keyPath = store + "/" + kSSLKeyName;
  if (!isDirectory(store)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Certificate directory %s not found", fn, store.c_str());
  } else if (!fs::exists(keyPath)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No private key found at %s", fn, keyPath.c_str());
  } else {
    bool opened = false;
    EVP_PKEY* key = readKeyFile(keyPath, &opened);
    if (!opened) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to read private key at %s", fn, keyPath.c_str());
    } else if (!key) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to parse private key at %s", fn, keyPath.c_str());
    } else if (!verifyCertificateKey(cert, key)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Key and certificate do not match!", fn);
    } else {
      ok = true;
    }
    EVP_PKEY_free(key);
  }
  X509_free(cert);
  return ok;
}

int KDR_SSL_Context::updateCertificate(const std::string& certPem) {
  static const char* fn = "updateCertificate";
  X509* cert = parseCert(certPem);
  if (!cert) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to parse certificate: %s", fn, certPem.c_str());
    return 1;
  }
  std::string store;
  config().get(ConnectorConfig::NEW_CERTIFICATES_PATH, store);
  if (!isDirectory(store)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Certificate directory %s not found", fn, store.c_str());
    X509_free(cert);
    return 2;
  }
  std::string path = store + "/" + kSSLCertName;
  if (fs::exists(path)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Replacing old certificate at %s", fn, path.c_str());
    ::unlink(path.c_str());
  }
  int rc = writePem(path, [cert](FILE* f) { return PEM_write_X509(f, cert); },
                    "KDR_SSL_Context: error opening certificate file %s for saving.",
                    "KDR_SSL_Context: error writing certificate to file %s.");
  X509_free(cert);
  if (rc != 0) return -1;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Successfully saved new certificate to %s", fn, path.c_str());
  renew_.reset();
  return updateCertificateStorePath();
}

int KDR_SSL_Context::updateCertificateStorePath() {
  static const char* fn = "updateCertificateStorePath";
  std::string newer, previous, current;
  config().get(ConnectorConfig::NEW_CERTIFICATES_PATH, newer);
  config().get(ConnectorConfig::PREVIOUS_CERTIFICATES_PATH, previous);
  config().get(ConnectorConfig::CURRENT_CERTIFICATES_PATH, current);
  std::string dir = certsFolder();
  std::string trust = truststore_path_.empty() ? dir + "/" + kSSLTrustStoreDir : truststore_path_;
  boost::system::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Error when enumerating directory %s: %s", fn, dir.c_str(),
            ec.message().c_str());
    return -1;
  }
  for (; it != end; it.increment(ec)) {
    std::string p = it->path().string();
    if (p == current || p == newer || p.compare(0, trust.size(), trust) == 0) continue;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Removing directory %s", fn, p.c_str());
    boost::system::error_code rec;
    fs::remove_all(p, rec);
    if (rec) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "%s: Error while removing directory %s: %s. It will be removed on next certificate refresh.", fn,
              p.c_str(), rec.message().c_str());
    }
    if (ec) break;
  }
  config().set(ConnectorConfig::PREVIOUS_CERTIFICATES_PATH, current);
  config().set(ConnectorConfig::CURRENT_CERTIFICATES_PATH, newer);
  config().set(ConnectorConfig::NEW_CERTIFICATES_PATH, std::string());
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Updated Connector Configuration certificate paths", fn);
  return 0;
}

bool KDR_SSL_Context::validateTrustAnchors(const std::vector<std::pair<std::string, std::string>>& anchors) {
  static const char* fn = "validateTrustAnchors";
  enable_crl_check = true;
  bool result = false;
  for (const auto& a : anchors) {
    X509* root = parseCert(a.first);
    if (!root) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to parse root certificate: %s", fn, a.first.c_str());
    X509_CRL* crl = parseCrl(a.second);
    if (!crl) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to parse CRL: %s", fn, a.second.c_str());
      enable_crl_check = false;
    }
    if (root && (a.second.empty() || crl)) result = true;
    X509_free(root);
    X509_CRL_free(crl);
  }
  if (config().isEnabled(ConnectorConfig::ENABLE_CRL_CHECK) && !enable_crl_check) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: CRL Checking cannot be disabled once it is enabled.", fn);
    return false;
  }
  return result;
}

int KDR_SSL_Context::updateTrustAnchors(const std::vector<std::pair<std::string, std::string>>& anchors) {
  std::string trust = truststore_path_.empty() ? certsFolder() + "/" + kSSLTrustStoreDir : truststore_path_;
  std::string old = trust + kOldSuffix;
  boost::system::error_code ec;
  fs::remove_all(old, ec);
  if (fs::exists(trust, ec)) fs::rename(trust, old, ec);
  int rc = createDirPath(trust);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "KDR_SSL_Context: Could not create new trust store at %s.",
            trust.c_str());
    return rc;
  }
  int n = 0;
  for (const auto& a : anchors) {
    std::string path = trust + "/" + kCAPrefix + std::to_string(++n) + kCASuffix;
    if (createFileWithContent(path, a.first + "\n\n" + a.second) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "KDR_SSL_Context: Could not create new trust anchor at %s.",
              path.c_str());
      continue;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "KDR_SSL_Context: Created new trust anchor at %s.", path.c_str());
  }
  config().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string(enable_crl_check ? "true" : "false"));
  return 0;
}

int KDR_SSL_Context::createFileWithContent(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "KDR_SSL_Context: Unable to open file: %s. Errno: %d; Description: %s",
            path.c_str(), e, strerror(e));
    return 1;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
              "KDR_SSL_Context: Unable to write data to file: %s. Errno: %d; Description: %s", path.c_str(), e,
              strerror(e));
      return 2;
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return 0;
}

int KDR_SSL_Context::ClearCerts() {
  boost::system::error_code ec;
  fs::remove_all(certsFolder(), ec);
  if (ec) return -1;
  config().set(ConnectorConfig::PREVIOUS_CERTIFICATES_PATH, std::string());
  config().set(ConnectorConfig::CURRENT_CERTIFICATES_PATH, std::string());
  config().set(ConnectorConfig::NEW_CERTIFICATES_PATH, std::string());
  config().set(ConnectorConfig::ENABLE_CRL_CHECK, std::string("false"));
  return 0;
}
