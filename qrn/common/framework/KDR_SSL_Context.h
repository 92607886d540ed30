#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qrn/common/utils/KeldoraSingleton.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct X509_req_st X509_REQ;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_store_st X509_STORE;
typedef struct ssl_st SSL;
typedef struct asn1_string_st ASN1_TIME;

// The process's TLS configuration: TLS 1.2 only, the host key and certificate, the
// peer-verification callback and the trust store.
class KDR_SSL_Context {
 public:
  static constexpr const char* kSSLCertsDir = "certs";
  static constexpr const char* kSSLSelfCertsDir = "self";
  static constexpr const char* kSSLTrustStoreDir = "trusted";
  static constexpr const char* kSSLCertName = "connector.crt";
  static constexpr const char* kSSLKeyName = "connector.key";
  static constexpr const char* kSSLCSRName = "connector.csr";
  static constexpr int kSSLRSAKeyLength = 3072;
  static constexpr int kExpiryWindowinDays = 30;

  KDR_SSL_Context();
  virtual ~KDR_SSL_Context();
  KDR_SSL_Context(const KDR_SSL_Context&) = delete;
  KDR_SSL_Context& operator=(const KDR_SSL_Context&) = delete;

  SSL_CTX* getSslCtx() { return ssl_ctx_; }
  int getSSLDataIdx() const { return sslDataIdx_; }
  bool getInitStatus() const { return init_; }
  bool isPkiInitialized() const { return !use_self_; }
  static bool FullPkiEnabled() { return false; }
  static std::mutex& GetUpdateCertMutex();

  // The host's own certificate (not owned by the caller); null when none is loaded.
  X509* getHostCert() const { return cert_; }

  // With a session: its peer is checked against the trust files as they are now.
  int loadTrustedCerts(bool& verify, SSL* ssl = nullptr);
  // Into `into`, or into the context's own store.
  int loadAllTrustStores(X509_STORE* into = nullptr);
  static int verifyCallback(int preverify_ok, X509_STORE_CTX* store);
  static bool isCRLAcceptable(const X509_CRL* crl);
  static std::string ASN1_TIME_to_string(const ASN1_TIME* t);

  int getHostSslCert();
  int createHostSslCert();
  int generateKey(EVP_PKEY*& key);
  int generateX509(EVP_PKEY* key, X509*& cert);
  std::string getHostVMId();
  int saveCert();
  int createDirPath(const std::string& path);
  void logSslError(int ret, const std::string& what);
  static std::string errToString(int code);

  // Certificate provisioning and renewal.
  int generateX509CSR();
  int getX509CsrAndId(std::string& csr, std::string& id);
  bool shouldRenewCertificate();
  bool validateCertificate(const std::string& certPem) const;
  int updateCertificate(const std::string& certPem);
  int updateCertificateStorePath();
  bool validateTrustAnchors(const std::vector<std::pair<std::string, std::string>>& anchors);
  int updateTrustAnchors(const std::vector<std::pair<std::string, std::string>>& anchors);
  int createFileWithContent(const std::string& path, const std::string& content);
  static int ClearCerts();
  static int ASN1_TIME_cmp(const ASN1_TIME* a, const ASN1_TIME* b);
  static bool verifyCertificateKey(X509* cert, EVP_PKEY* key);

  // Where the instance id is read from: "host[:port]" of the metadata endpoint and the
  // value of the "Metadata-Flavor" header. Process-wide settings.
  static void setInstanceMetadataEndpoint(const std::string& host, const std::string& flavor);

  const std::string& certPath() const { return cert_path_; }
  const std::string& keyPath() const { return key_path_; }
  const std::string& trustStorePath() const { return truststore_path_; }
  const std::string& certStorePath() const { return cert_store_path_; }

 private:
  void initTrustStorePath();
  void initCertificateStorePath();
  void initCertandKeyPath();
  std::string certsDir() const;
  std::string commonName();

  SSL_CTX* ssl_ctx_ = nullptr;
  EVP_PKEY* pkey_ = nullptr;
  X509* cert_ = nullptr;
  X509_REQ* csr_ = nullptr;
  std::string cert_path_;
  std::string key_path_;
  std::string truststore_path_;
  std::string cert_store_path_;
  bool init_ = false;
  bool use_self_ = false;
  std::optional<bool> renew_;
  int sslDataIdx_ = -1;
  bool enable_crl_check = true;
};

inline std::shared_ptr<KDR_SSL_Context> SSL_CONTEXT() {
  return KeldoraSharedSingleton<KDR_SSL_Context>::Get();
}
inline void SSL_CONTEXT_FREE() { KeldoraSharedSingleton<KDR_SSL_Context>::free(); }
