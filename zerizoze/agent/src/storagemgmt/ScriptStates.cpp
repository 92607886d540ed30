// The script operations of the storage-management job: user scripts, the SAP scripts
// and certificates, reboot preparation and the varnex masking sets.

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/ConnectorScriptExecutor.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

using SMC = StorageMgmtController;

const unsigned kHelperScriptLimitSeconds = 3600;
const auto kPauseAfterReply = std::chrono::seconds(60);

const AgentDirs& agentDirs() { return KeldoraSingleton<AgentDirs>::ref(); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A parameter text as the SAP scripts expect it: the first "$NAME" takes the agent's value
// of NAME when it is set, and a text with white space keeps enclosing double quotes. The
// result is one argument whatever the text holds: a quote or a line break in it never
// drops it or splits it in two.
std::string sapArgument(const std::string& text) {
  std::string a = text;
  const size_t dollar = a.find('$');
  if (dollar != std::string::npos) {
    size_t end = dollar + 1;
    while (end < a.size()) {
      const unsigned char c = static_cast<unsigned char>(a[end]);
      if (std::isspace(c) || (std::ispunct(c) && c != '_' && c != '@' && c != '<' && c != '>')) break;
      ++end;
    }
    const std::string name = a.substr(dollar + 1, end - dollar - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) a = a.substr(0, dollar) + value + a.substr(end);
  }
  const bool blank = std::any_of(text.begin(), text.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  });
  return blank ? "\"" + a + "\"" : a;
}

// A user script as the executor runs it: no phase, arguments or variables of its own.
class UserScript : public ConnectorScript {
 public:
  UserScript(const std::string& name, int32_t timeoutSeconds) {
    name_ = name;
    timeout_ = timeoutSeconds;
  }
};

bool onlySpace(const std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!std::isspace(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A helper script's output as the run keeps it for the log: all of it up to a bound, past
// that its start and its end, cut at line ends where there are any. A script that writes
// for its whole hour would otherwise hold the daemon's memory without end. Both parts
// together fit in one log entry (64 KiB), so the end, where a failure is told, is logged.
class KeptOutput {
 public:
  static constexpr size_t kHead = 24 * 1024;
  static constexpr size_t kTail = 24 * 1024;

  void addLine(const std::string& line) {
    total_ += line.size() + 1;
    size_t used = 0;
    if (head_.size() < kHead) {
      used = std::min(kHead - head_.size(), line.size());
      head_.append(line, 0, used);
      if (head_.size() < kHead && used == line.size()) {
        head_ += '\n';
        return;
      }
    }
    tail_.append(line, used, std::string::npos);
    tail_ += '\n';
    if (tail_.size() > 2 * kTail) {
      tail_.erase(0, tail_.size() - kTail);
      cut_ = true;
    }
  }

  std::string text() const {
    if (!cut_ && tail_.size() <= kTail) return head_ + tail_;
    std::string head = head_;
    const size_t headEnd = head.rfind('\n');
    if (headEnd != std::string::npos) head.erase(headEnd + 1);
    std::string tail = tail_.size() > kTail ? tail_.substr(tail_.size() - kTail) : tail_;
    const size_t tailStart = tail.find('\n');
    if (tailStart != std::string::npos && tailStart + 1 < tail.size()) tail.erase(0, tailStart + 1);
    std::string out = head;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[... " + std::to_string(total_ - head.size() - tail.size()) + " bytes of output left out ...]\n";
    return out + tail;
  }

 private:
  std::string head_, tail_;
  uint64_t total_ = 0;
  bool cut_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The helper-script run

HelperScriptRun runHelperScript(char* const argv[], const std::map<std::string, std::string>& env,
                                unsigned limitSeconds, const std::function<void(int)>& started) {
  HelperScriptRun run;
  // These scripts run as root: one another account could have changed is not started.
  if (::geteuid() == 0 && !onlyRootCouldChange(argv[0])) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script %s can be changed by an account other than root: not run",
            argv[0]);
    run.end = HelperScriptRun::NOT_STARTED;
    return run;
  }
  ChildProcess cp;
  cp.setenv(env);
  ChildProcessRegistration registration(&cp);
  const int pid = cp.start(argv, nullptr, nullptr, nullptr);
  if (pid < 0) {
    // -3: the program was there but could not be run.
    run.end = pid == -3 ? HelperScriptRun::FAILED_TO_START : HelperScriptRun::NOT_STARTED;
    return run;
  }
  run.pid = pid;
  if (started) started(pid);
  KeptOutput kept;
  const ScriptRunEnd end =
      followScript(cp, Clock::scaled(std::chrono::seconds(limitSeconds)), std::chrono::milliseconds(0), nullptr,
                   [&kept](const std::string& line) { kept.addLine(line); }, run.exitcode);
  run.output = kept.text();
  switch (end) {
    case ScriptRunEnd::EXITED: run.end = HelperScriptRun::EXITED; break;
    case ScriptRunEnd::TIMED_OUT: run.end = HelperScriptRun::TIMED_OUT; break;
    case ScriptRunEnd::NOT_STARTED: run.end = HelperScriptRun::NOT_STARTED; break;
    case ScriptRunEnd::FAILED_TO_START: run.end = HelperScriptRun::FAILED_TO_START; break;
    case ScriptRunEnd::CANCELLED: run.end = HelperScriptRun::TIMED_OUT; break;  // no cancel is watched here
  }
  run.signaled = cp.endedBySignal();
  return run;
}

// ---------------------------------------------------------------------------------------
// ExecuteScript

int ExecuteScript::exeScriptUtil() {
  XmlCommandPtr cmd = parsedRequest("exeScriptUtil", KELDORA_INFO);
  if (!cmd) {
    execErrorCode = 5001;
    return 5001;
  }
  const std::string scriptName = cmd->optValue("scriptname", "");
  const std::string userName = cmd->optValue("username", "");
  const std::string password = cmd->optValue("password", "");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: script: %s, username: %s, password: %s", "exeScriptUtil",
          StringUtils::maskScript(scriptName).c_str(), userName.c_str(), password.empty() ? "" : "****");
  if (scriptName.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: invalid parameter. Script name is empty.", "exeScriptUtil");
    execErrorCode = 5921;
    return 5921;
  }
  return exeScript(scriptName, userName, password);
}

int ExecuteScript::exeScript(const std::string& scriptName, const std::string& userName,
                             const std::string& password) {
  // Only the final component counts: nothing outside the scripts folder is reached.
  const size_t slash = scriptName.find_last_of('/');
  // The executor puts the limit on the clock seam itself.
  UserScript script(slash == std::string::npos ? scriptName : scriptName.substr(slash + 1), kScriptLimitSeconds);
  ConnectorScriptExecutor& executor = owner_->getScriptExecutor();
  executor.setSuperScriptEnabled(true);
  ScriptExecutionResult result;
  const int err = executor.executeScripts(&script, {}, result, owner_->engine(), userName, password, true);
  const int code = result.getErrorCode();
  if (err == 0 && code == 0) return 0;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Script execution error message. %s",
          "script '" + script.getName() + "' execution failed with Error " + std::to_string(code) + ".");
  if (err == 5579) {
    execErrorCode = 5579;
    return code;
  }
  execErrorCode = code != 0 ? code : err;
  return err;
}

int ExecuteScript::sendXmlResponse(uint32_t err) {
  const uint32_t code = static_cast<uint32_t>(execErrorCode);
  XmlCommandPtr x(baseReply(code));
  if (code != 0) {
    std::string message = getQRNErrorMsg(execErrorCode);
    if (code == 5579) message += " The script returned the error code " + std::to_string(err);
    x->addAttr("message", message);
    x->addAttr("errorcode", std::to_string(code));
    x->addAttr("errormessage", errorMsg);
  }
  return send(*x, code, "ExecuteScript: Sending XML response to the client: %s");
}

// ---------------------------------------------------------------------------------------
// SapGetCert and SapPutCert

namespace {

std::string certBase() {
  return KeldoraSingleton<ConnectorConfig>::ref().get<std::string>(ConnectorConfig::CERTIFICATES_PATH);
}

std::string certsDir(const char* sub) {
  return agentDirs().installDir() + "/" + KDR_SSL_Context::kSSLCertsDir + "/" + sub;
}

const char* const kSapHostCertName = "connector_sha256.crt";

// Whether `peer` (its certificate, then the chain it sent) is still let in once the trust
// store `dir` holds `content` under `name`. The store's files, as the TLS context loads
// them, decide whether peers are verified at all: a store that would hold none leaves
// them unverified, and one that would hold some must anchor the peer.
bool stillLetIn(const std::vector<X509*>& peer, const std::string& dir, const std::string& name,
                const std::string& content) {
  if (peer.empty()) return true;
  X509_STORE* store = X509_STORE_new();
  if (!store) return false;
  int loaded = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string entry = e->d_name;
      if (entry == name) continue;  // replaced by the new text
      const std::string path = dir + "/" + entry;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (X509_STORE_load_locations(store, path.c_str(), nullptr) == 1) ++loaded;
    }
    ::closedir(d);
  }
  if (BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))) {
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, c);
      X509_free(c);
      ++loaded;
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  bool ok = loaded == 0;
  if (!ok) {
    STACK_OF(X509)* sent = sk_X509_new_null();
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    for (size_t i = 1; sent && i < peer.size(); ++i) sk_X509_push(sent, peer[i]);
    ok = sent && check && X509_STORE_CTX_init(check, store, peer.front(), sent) == 1 && X509_verify_cert(check) == 1;
    X509_STORE_CTX_free(check);
    sk_X509_free(sent);
    ERR_clear_error();
  }
  X509_STORE_free(store);
  return ok;
}

}  // namespace

std::string sapCertStore() {
  const std::string base = certBase();
  return base.empty() ? certsDir(KDR_SSL_Context::kSSLSelfCertsDir) : base;
}

std::string sapTrustStore() {
  const std::string base = certBase();
  return base.empty() ? certsDir(KDR_SSL_Context::kSSLTrustStoreDir) : base;
}

int SapGetCert::getHostCert() {
  certContent_.clear();
  const std::string path = sapCertStore() + "/" + kSapHostCertName;
  if (!exists(path)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapGetCert - Cannot locate certificate file %s", path.c_str());
    return 8525;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapGetCert - Cannot open certificate file %s", path.c_str());
    return 8524;
  }
  certContent_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return 0;
}

int SapGetCert::sendXmlResponse(uint32_t result) {
  XmlCommand x("storagemgmt", 0u);
  x.addAttr("value", result == 0 ? "OK" : "failed");
  if (result != 0) x.addAttr("sapgeterr", std::to_string(result));
  if (!certContent_.empty()) x.addAttr("sapcertpayload", certContent_);
  // The format takes no text: the certificate is not logged.
  return send(x, result, "SapGetCert: Sending XML response to get-cert command");
}

bool SapPutCert::isAgentCertFile(const std::string& name) {
  for (const char* own : {KDR_SSL_Context::kSSLCertName, KDR_SSL_Context::kSSLKeyName, KDR_SSL_Context::kSSLCSRName,
                          kSapHostCertName})
    if (name == own) return true;
  // The trust anchors with their revocation lists: "ca" + number + ".crt".
  if (name.size() > 6 && name.compare(0, 2, "ca") == 0 && name.compare(name.size() - 4, 4, ".crt") == 0) {
    const std::string digits = name.substr(2, name.size() - 6);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool SapPutCert::isPemCertificates(const std::string& text) {
  static const std::string begin = "-----BEGIN CERTIFICATE-----";
  static const std::string end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  int count = 0;
  for (;;) {
    const size_t b = text.find(begin, pos);
    if (b == std::string::npos) break;
    const size_t e = text.find(end, b);
    if (!onlySpace(text, pos, b) || e == std::string::npos) return false;
    const size_t stop = e + end.size();
    BIO* bio = BIO_new_mem_buf(text.data() + b, static_cast<int>(stop - b));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    if (!cert) return false;
    X509_free(cert);
    ++count;
    pos = stop;
  }
  return count > 0 && onlySpace(text, pos, text.size());
}

int SapPutCert::putHostCert() {
  const std::string name = owner_->getCertName();
  if (name.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - Cannot find cert name in XML request");
    return 8521;
  }
  // A plain file name of the trust store, and none of the agent's own files. Control
  // characters, quotes and a leading "-" would reach the log and the tools that list the store.
  const bool plain = name.find_first_of("\"'`\\") == std::string::npos && name[0] != '-' &&
                     std::none_of(name.begin(), name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (!isPathElement(name) || !plain || isAgentCertFile(name)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - Refusing certificate name %s", name.c_str());
    return 8521;
  }
  const std::string content = owner_->getCertContent();
  if (content.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - empty cert content");
    return 8522;
  }
  if (!isPemCertificates(content)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - cert content is not PEM certificates only");
    return 8522;
  }
  const std::string dir = sapTrustStore();
  const std::string path = dir + "/" + name;
  // The appliance asks through a session this store checks: a certificate that would leave
  // its own without an anchor would lock it out of the agent.
  std::vector<X509*> peer;
  if (SessionContext* session = owner_->getSessionContext()) peer = session->peer().peerChain();
  const bool letIn = stillLetIn(peer, dir, name, content);
  for (X509* c : peer) X509_free(c);
  if (!letIn) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "sapPutCert - %s would leave the appliance's certificate without an anchor; not written", path.c_str());
    return 8523;
  }
  // Written aside and renamed: the trust store never holds half a certificate.
  std::string temp = dir + "/.sapcert.XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - Failed to create certificate file %s", path.c_str());
    return 8523;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "sapPutCert - Writing certificate to %s", path.c_str());
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "sapPutCert - Failed to create certificate file %s", path.c_str());
    return 8523;
  }
  return 0;
}

int SapPutCert::sendXmlResponse(uint32_t result) {
  XmlCommand x("storagemgmt", 0u);
  x.addAttr("value", result == 0 ? "OK" : "failed");
  if (result != 0) x.addAttr("sapputerr", std::to_string(result));
  return send(x, result, "SapPutCert : Sending XML response to put-cert command: %s");
}

// ---------------------------------------------------------------------------------------
// SapConfig and SapRestore

SapConfig::SapConfig(StorageMgmtController* c)
    : SapScriptState(c, SMC::SAPCONFIG,
                     {"sapConfig", "SapConfig: SAP Auto Configuration",
                      "SapConfig: SAP Auto Configuration script %s file does not exists", "Sap Auto Config",
                      "Launched Sap DB config script ", "%s: Adding Sap DB params %s=*******",
                      "SapConfig: Sending XML response to the client: %s ",
                      {"SRC_USER_PASSWD", "ZephraPassword", "CHAPPassword"}, true, 5731, 5730}) {}

SapRestore::SapRestore(StorageMgmtController* c)
    : SapScriptState(c, SMC::SAPRESTORE,
                     {"sapRestore", "SapRestore: SAP Restore", "SapRestore: SAP Restore script %s file does not exists",
                      "Sap Restore", "Launched Sap Restore script ", "%s: Adding Sap DB params %s=******",
                      "SapRestore: Sending XML response to the client: %s ",
                      {"TARGET_DBUSER_PASSWD", "ZephraPassword", "CHAPPassword", "UTILITYDB_PASSWD"}, false, 5733,
                      5732}) {}

namespace {

// The application folder of a script path; "filesystem" is answered by the caller.
const char* appFolder(const std::string& apptype) {
  if (apptype == "hana") return "saphana";
  for (const char* same : {"sybase", "sybaseiq", "maxdb"})
    if (apptype == same) return same;
  return "";
}

std::string automationScript(const std::string& folder, const std::string& tail) {
  return agentDirs().installDir() + "/kdr_scripts/" + folder + "/automation/" + tail;
}

}  // namespace

std::string SapConfig::scriptPath(const XmlCommand& root) const {
  const std::string apptype = root.optValue("apptype", "");
  if (apptype == "filesystem") return automationScript("filesystem", "configurePrerequisites.sh");
  if (root.optValue("optiontype", "") == "cleanup") return automationScript("filesystem", "cleanup-zephra.sh");
  return automationScript(appFolder(apptype), "Backup/backupAutomation.sh");
}

std::string SapRestore::scriptPath(const XmlCommand& root) const {
  const std::string apptype = root.optValue("apptype", "");
  if (apptype == "filesystem") return automationScript("filesystem", "configurePrerequisites.sh");
  return automationScript(appFolder(apptype), "Restore/restore.sh");
}

void SapScriptState::replaceSubstr(std::string& source, const std::string& orig, const std::string& newsub,
                                   bool replaceFirstOccurenceOnly) {
  if (orig.empty()) return;
  for (size_t pos = source.find(orig); pos != std::string::npos; pos = source.find(orig, pos)) {
    source.replace(pos, orig.size(), newsub);
    pos += newsub.size();
    if (replaceFirstOccurenceOnly) return;
  }
}

void SapScriptState::readArguments(const XmlCommand& root, std::vector<std::string>& args,
                                   std::map<std::string, std::string>& env, std::vector<std::string>& secrets) const {
  for (const XmlCommand* c = root.children; c; c = c->next) {
    if (c->name != "arguments" || c->getAttributes().empty()) continue;
    // Only the first attribute by name counts.
    const std::string& name = c->getAttributes().begin()->first;
    const std::string& value = c->getAttributes().begin()->second;
    const bool secret = std::find_if(texts_.envNames.begin(), texts_.envNames.end(), [&](const char* n) {
                          return name == n;
                        }) != texts_.envNames.end();
    if (secret) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, texts_.maskedParam, texts_.opName, name.c_str());
      env.emplace(name, value);  // the first value of a name stays
      if (!value.empty()) secrets.push_back(value);
      continue;
    }
    if (texts_.chapUserLine && name == "CHAPUsername") {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding CHAP User name  %s", texts_.opName, value.c_str());
    } else {
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding Sap DB params %s=%s", texts_.opName, name.c_str(),
              upper.find("PASS") == std::string::npos ? value.c_str() : "*******");
    }
    args.push_back(name + "=" + value);
  }
}

int SapScriptState::runScript() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", texts_.opening);
  XmlCommandPtr cmd = parsedRequest(texts_.opName, KELDORA_INFO);
  if (!cmd) return 5001;
  const std::string path = scriptPath(*cmd);
  if (!exists(path)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, texts_.missing, path.c_str());
    scriptErrorCode_ = texts_.missingCode;
    return static_cast<int>(texts_.missingCode);
  }
  ::mkdir(agentDirs().logDir().c_str(), 0755);

  std::vector<std::string> args, secrets;
  std::map<std::string, std::string> env;
  readArguments(*cmd, args, env, secrets);
  std::vector<std::string> texts;
  for (const std::string& a : args) texts.push_back(sapArgument(a));
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (std::string& t : texts) argv.push_back(&t[0]);
  argv.push_back(nullptr);

  const HelperScriptRun run = runHelperScript(argv.data(), env, kHelperScriptLimitSeconds, [&](int pid) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", std::string(texts_.launched) + path + " with arguments pid " +
                                                              std::to_string(pid));
  });
  switch (run.end) {
    case HelperScriptRun::NOT_STARTED:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - %s script %s not started\n", texts_.opName, texts_.kind,
              path.c_str());
      return static_cast<int>(texts_.failedCode);
    case HelperScriptRun::FAILED_TO_START:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - %s script %s failed to start\n", texts_.opName,
              texts_.kind, path.c_str());
      return static_cast<int>(texts_.failedCode);
    case HelperScriptRun::TIMED_OUT:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - %s script %s timedout. Terminating pid=%u\n",
              texts_.opName, texts_.kind, path.c_str(), static_cast<unsigned>(run.pid));
      return static_cast<int>(texts_.failedCode);
    case HelperScriptRun::EXITED: break;
  }
  std::string output = run.output;
  for (const std::string& s : secrets) replaceSubstr(output, s, "*******", false);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - %s script %s output \n%s", texts_.opName, texts_.kind,
          path.c_str(), output.c_str());
  if (run.signaled)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - %s script %s ended by signal %d\n", texts_.opName,
            texts_.kind, path.c_str(), run.exitcode);
  else
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - %s script %s completed successfully. Exit code: %d\n",
            texts_.opName, texts_.kind, path.c_str(), run.exitcode);
  scriptErrorCode_ = static_cast<uint32_t>(run.exitcode);
  return run.exitcode != 0 ? static_cast<int>(texts_.failedCode) : 0;
}

int SapScriptState::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  if (scriptErrorCode_ != 0) x->addAttr("scripterror", std::to_string(scriptErrorCode_));
  return send(*x, err, texts_.replyLog);
}

int SapRestore::sendXmlResponse(uint32_t err) {
  const int rc = SapScriptState::sendXmlResponse(err);
  Clock::sleepFor(kPauseAfterReply);
  return rc;
}

// ---------------------------------------------------------------------------------------
// RebootPrep

int RebootPrep::rebootPrep() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RebootPrep: Preparing for appliance reboot.");
  const std::string request = owner_->getMgmtxml();
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  if (!cmd) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "rebootPrep() - Failed to parse xml %s",
            JobDispatcher::maskCommandForLog(request).c_str());
    return 5001;
  }
  const std::string path = agentDirs().installDir() + "/scripts/host_handlezephrareboot.sh";
  if (!exists(path)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "RebootPrep: Appliance reboot prepare script %s file does not exists", path.c_str());
    scriptErrorCode_ = 5733;
    return 5733;
  }
  ::mkdir(agentDirs().logDir().c_str(), 0755);
  const std::string appliance = owner_->getApplianceIP();
  // The address is the appliance's text: handed over as it stands, never re-parsed into
  // words, quotes or environment values.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  if (!appliance.empty()) argv.push_back(const_cast<char*>(appliance.c_str()));
  argv.push_back(nullptr);
  const HelperScriptRun run = runHelperScript(argv.data(), {}, kHelperScriptLimitSeconds, [&](int pid) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - Launched appliance reboot script %s pid %d", "rebootPrep",
            path.c_str(), pid);
  });
  switch (run.end) {
    case HelperScriptRun::NOT_STARTED:
    case HelperScriptRun::FAILED_TO_START:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - Appliance reboot script %s %s\n", "rebootPrep",
              path.c_str(), run.end == HelperScriptRun::NOT_STARTED ? "not started" : "failed to start");
      return 5917;
    case HelperScriptRun::TIMED_OUT:
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s - Appliance reboot script %s timedout. Terminating pid=%u\n",
              "rebootPrep", path.c_str(), static_cast<unsigned>(run.pid));
      return 5917;
    case HelperScriptRun::EXITED: break;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - Appliance reboot script %s output \n%s", "rebootPrep",
          path.c_str(), run.output.c_str());
  if (run.signaled)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - Appliance reboot script %s ended by signal %d\n",
            "rebootPrep", path.c_str(), run.exitcode);
  else
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s - Appliance reboot script %s completed successfully. Exit code: %d\n", "rebootPrep", path.c_str(),
            run.exitcode);
  scriptErrorCode_ = static_cast<uint32_t>(run.exitcode);
  return run.exitcode != 0 ? 5917 : 0;
}

int RebootPrep::sendXmlResponse(uint32_t err) {
  XmlCommandPtr x(baseReply(err));
  if (scriptErrorCode_ != 0) x->addAttr("scripterror", std::to_string(scriptErrorCode_));
  const int rc = send(*x, err, "RebootPrep: Sending XML response to the client: %s ");
  Clock::sleepFor(kPauseAfterReply);
  return rc;
}

// ---------------------------------------------------------------------------------------
// VarnexOps

std::vector<std::string> VarnexOps::maskingSets(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string file = e->d_name;
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || file.compare(dot, std::string::npos, ".txt") != 0) continue;
    struct stat st;
    // Links are followed: a link to a regular file counts, a broken one does not.
    if (::stat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(file.substr(0, dot));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

int VarnexOps::sendVarnexScripts() {
  XmlCommand x("storagemgmt", 0u);
  x.addAttr("opcode", "varnexlist");
  x.addAttr("value", "OK");
  const std::string dir = agentDirs().installDir() + "/scripts/varnex";
  std::string message;
  std::vector<std::string> sets;
  if (!exists(dir)) {
    message = strings::format("No Varnex Masking Sets are defined, the %s directory does not exist", dir);
  } else {
    sets = maskingSets(dir);
    if (sets.empty()) message = strings::format("No Varnex Masking Sets were found in %s", dir);
  }
  if (!message.empty()) {
    x.addAttr("value", "failed");
    x.addAttr("message", message);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", message);
  }
  for (const std::string& name : sets) {
    XmlCommand* entry = new XmlCommand("entry", 0u);
    entry->addAttr("value", name);
    x.addChildBack(entry);
  }
  return owner_->reply(x, "sendVarnexScripts: Sending XML response to ZJM engine: %s");
}

ExecutionResult VarnexOps::enter() {
  const int rc = sendVarnexScripts();
  return rc != 0 ? ExecutionResult(FAILED, rc) : ExecutionResult(COMPLETED, 0);
}
