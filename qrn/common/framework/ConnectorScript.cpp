/*
 * Reads a user script's settings from a job's XML command, checks that the script can be run, and
 * writes a run's outcome back to XML. init() fills the name, phase, time limit, arguments and
 * environment that the getters hand out. ConnectorScript's check turns the stored name into a path
 * through getScriptPath(), so init() or setName() has to come first. An empty path stands for a
 * refused name.
 */
#include "qrn/common/framework/ConnectorScript.h"

#include "agentutils/AgentDirs.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace {
const char* const kVarnexName = "//VARNEX//";
const char* const kTimeoutVar = "KDR_SCRIPT_TMOUT";
const char* const kDefaultTimeout = "600";

// A name below the scripts folder: plain components only, so no name climbs out.
bool isScriptName(const std::string& name) {
  // A NUL is refused because c_str() would end the path there, and the name checked would not be
  // the one opened.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A doubled or trailing slash gives an empty part, so "a//b" and "a/" fail, while "sub/run.sh"
    // passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// True when the path, once its links are followed, still lies below the folder; a path
// that does not resolve (no such script) is left for the caller to report.
bool staysBelow(const std::string& folder, const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return true;
  // The folder is resolved as well: if the install path itself runs through a link, the unresolved
  // text would not match the script's real path.
  char* base = ::realpath(folder.c_str(), nullptr);
  const std::string r(real), b(base ? base : folder.c_str());
  std::free(real);
  std::free(base);
  // The slash test keeps out siblings sharing the prefix: for "/q/scripts", the path
  // "/q/scripts2/a" matches ten characters but then has "2".
  return r.size() > b.size() + 1 && r.compare(0, b.size(), b) == 0 && r[b.size()] == '/';
}
}  // namespace

bool isSafeScriptVariable(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  // Besides the shells' own, those the C library reads to load modules or data, or to
  // write a trace, from a path of the caller's choosing.
  static const char* const kExact[] = {"PATH", "IFS", "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4",
                                       "NODE_OPTIONS", "TMPDIR", "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES",
                                       "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE", "NIS_PATH", "NLSPATH",
                                       "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"};
  static const char* const kPrefix[] = {"LD_", "PYTHON", "PERL5", "RUBY"};
  for (const char* e : kExact)
    if (name == e) return false;
  for (const char* p : kPrefix)
    if (name.compare(0, std::strlen(p), p) == 0) return false;
  return true;
}

int BaseScript::init(const XmlCommand* xml) {
  if (!xml) return 0;
  phase_ = xml->optValue(SUPERSCRIPT_ATTR_PHASE, "");
  name_ = xml->optValue(SUPERSCRIPT_ATTR_PATH, "");
  // Set before the script's own variables are read: setEnv() keeps the first value, so those
  // cannot replace the phase or the time limit.
  setEnv(SUPERSCRIPT_ENV_PHASE, phase_);

  const std::string timeout = xml->optValue(SUPERSCRIPT_ATTR_TIMEOUT, "");
  if (timeout.empty()) {
    timeout_ = 600;
    setEnv(kTimeoutVar, kDefaultTimeout);
  } else {
    // The text's leading number; 0, a negative number or no number at all leaves the
    // script without a time limit (the executor only limits above 0).
    long v = std::strtol(timeout.c_str(), nullptr, 10);
    // Clamped before narrowing, so "3000000000" gives 2147483647 rather than a wrapped value. The
    // environment still gets the text as written.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    timeout_ = static_cast<int32_t>(v);
    setEnv(kTimeoutVar, timeout);
  }

  std::string args = xml->optValue(SUPERSCRIPT_ATTR_ARGS, "");
  std::string piece;
  for (char c : args) {
    if (c == ',') {
      // Empty pieces are dropped: "a,,b" gives "a" and "b". Arguments from child elements follow
      // these and may contain commas.
      if (!piece.empty()) args_.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) args_.push_back(piece);

  for (const XmlCommand* child = xml->children; child; child = child->next) {
    if (child->name == SUPERSCRIPT_ELEMENT_SCRIPT_ARG) {
      std::string value = child->optValue(SUPERSCRIPT_ATTR_VALUE, "");
      if (!value.empty()) args_.push_back(value);
    } else if (child->name == SUPERSCRIPT_ELEMENT_SCRIPT_ENV) {
      std::string name = child->optValue(SUPERSCRIPT_ATTR_NAME, "");
      std::string value = child->optValue(SUPERSCRIPT_ATTR_VALUE, "");
      if (name.empty() || value.empty()) continue;
      if (!isSafeScriptVariable(name)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring script variable %s: not a plain name, or one that "
                "changes how programs start", name.c_str());
        continue;
      }
      setEnv(name, value);
    }
  }
  return 0;
}

// emplace() leaves an existing entry alone, so of two elements with the same name the first
// counts.
void BaseScript::setEnv(std::string name, std::string value) {
  env_.emplace(std::move(name), std::move(value));
}

ExecutionResult BaseScript::validateForExecution() { return ExecutionResult(COMPLETED, 0); }

std::string BaseScript::getScriptPath(const std::string& name) {
  if (name.empty()) return std::string();
  const std::string& install = KeldoraSingleton<AgentDirs>::ref().installDir();
  // Tested before isScriptName(), which would refuse this name for its leading slash. The file
  // lies outside the scripts folder.
  if (name == kVarnexName) return install + "/kdr_scripts" + "/varnex.sh";
  if (!isScriptName(name)) return std::string();
  const std::string folder = install + "/scripts";
  const std::string path = folder + "/" + name;
  return staysBelow(folder, path) ? path : std::string();
}

// Treats needle as a set of characters, not as a substring: "a b;c" with needle " ;" and '_' gives
// "a_b_c".
std::string BaseScript::replaceStrChar(const std::string& haystack, const std::string& needle,
                                       char ch) {
  std::string out = haystack;
  for (char& c : out)
    if (needle.find(c) != std::string::npos) c = ch;
  return out;
}

ExecutionResult ConnectorScript::validateForExecution() {
  const std::string path = getScriptPath();
  auto failed = [](int code, const std::string& message) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s\n", message);
    ExecutionResult r(code, message);
    return r;
  };
  // A name that leads out of the scripts folder is not a script of ours.
  if (path.empty()) return failed(5560, "Script not found at " + name_);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    if (err == ENOENT) return failed(5560, "Script not found at " + path);
    return failed(5561, "Cannot stat script " + path + ": " + std::strerror(err) + "[" +
                            std::to_string(err) + "]\n");
  }
  // One execute bit of the three is enough, whoever it is for. A directory fails here too, with
  // the same code and message.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return failed(5562, "Script file " + path + " does not have executable permissions");
  return ExecutionResult(COMPLETED, 0);
}

// Does nothing without an element. The message is left out when empty, but the code is written
// even when 0. The runtime is in whole seconds: 2 s and 700000 usec give "2".
void ScriptExecutionResult::serialize(XmlCommand* xml) const {
  if (!xml) return;
  if (!errorText_.empty()) xml->addAttr(SUPERSCRIPT_EXEC_RETURN_MESSAGE, errorText_);
  xml->addAttrInt32(SUPERSCRIPT_EXEC_RETURN_CODE, errorCode_);
  int64_t usec = static_cast<int64_t>(execTime_.sec()) * 1000000 + execTime_.usec();
  double seconds = static_cast<double>(usec / 1000000);
  std::ostringstream os;
  os << seconds;
  xml->addAttr(SUPERSCRIPT_EXEC_RUNTIME, os.str());
}
