#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/MaintenanceServices.h"
#include "framework/unix/UnixUtils.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"
#include "zerizoze/agent/src/logtransfer/LogTransferController.h"

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

// Names of one folder, "." and ".." left out; none when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `to` becomes a copy of `from` in one rename, so that no reader sees it half written.
// The temporary name holds no ".log": a job sending every log of the folder skips it.
void publishCopy(const std::string& from, const std::string& to) {
  const std::string::size_type slash = to.rfind('/');
  std::string temp = (slash == std::string::npos ? std::string() : to.substr(0, slash + 1)) + "diag-tmp-XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) return;
  bool ok = false;
  std::ifstream in(from, std::ios::binary);
  if (in) {
    ok = true;
    char buffer[65536];
    while (ok && in) {
      in.read(buffer, sizeof buffer);
      const std::streamsize n = in.gcount();
      ok = n <= 0 || ::write(fd, buffer, static_cast<size_t>(n)) == static_cast<ssize_t>(n);
    }
    ok = ok && in.eof();
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), to.c_str()) != 0) Remove(temp, 1 | 4);
}

uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string baseName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rotated list's greatest entries, greatest first, `limit` of them at most.
void moveGreatest(std::vector<std::string>& result, std::vector<std::string>& rotated, uint32_t limit) {
  std::sort(rotated.begin(), rotated.end());
  for (uint32_t n = 0; n < limit && !rotated.empty(); ++n) {
    result.push_back(rotated.back());
    rotated.pop_back();
  }
}

std::string logName(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  ::localtime_r(&t, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "ZERIzoze-%04d%02d%02d%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return name;
}

}  // namespace

uint64_t& GatherAndTransferLogs::maxChunkBytes() {
  static uint64_t limit = 0xFFFFFFFFull;
  return limit;
}

std::string& GatherAndTransferLogs::diagScriptDir() {
  static std::string dir = "/kdr/kdr_scripts/diag";
  return dir;
}

std::string& GatherAndTransferLogs::syslogDir() {
  static std::string dir = "/var/adm";
  return dir;
}

std::string& GatherAndTransferLogs::restartCommand() {
  static std::string command = "/etc/zerizoze";
  return command;
}

GatherAndTransferLogs::GatherAndTransferLogs(LogTransferController* owner) : BaseAgentState(owner), owner_(owner) {}

// The session deletes its messenger before its job: the dispatcher is detached when the
// job ends, never here.
GatherAndTransferLogs::~GatherAndTransferLogs() {
  // Files made for this job (the live core, the masked configuration copy, application
  // logs) never outlive it, whether or not they were sent.
  for (const auto& f : files_)
    if (f.second.delete_after_send) Remove(f.second.name, 1 | 4);
  if (!privateDir_.empty()) Remove(privateDir_, 2 | 4);
}

bool GatherAndTransferLogs::addEntry(const std::string& path, const char* type, bool deleteAfterSend) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  static thread_local boost::uuids::random_generator uuids;
  FileInfo_t f;
  f.id = boost::uuids::to_string(uuids());
  f.name = path;
  f.size = static_cast<uint64_t>(st.st_size);
  f.type = type;
  f.delete_after_send = deleteAfterSend;
  files_[f.id] = f;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "GatherAndTransferLogs: Found %s file '%s' to send", type,
          path.c_str());
  return true;
}

ExecutionResult GatherAndTransferLogs::enter() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GatherAndTransferLogs: Gathering logs for transfer");
  if (owner_->includeApplog() && !owner_->getProviderServices().empty()) {
    AsyncEventCompletionCallback<ExecutionContext> events;
    std::vector<GatherAppLogsService*> gathering;
    for (GatherAppLogsService* s : owner_->getProviderServices()) {
      AsyncEvent<ExecutionContext>* event = events.newAsyncEvent();
      const int rc = event ? s->gatherAppLogs(event) : -1;
      if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs::gatherAppLogs returned %d", rc);
        // Nobody completes the event of a refused request: closed here, or the wait below
        // would never end, not even when the appliance goes.
        if (event) event->set(ExecutionContext());
      } else {
        gathering.push_back(s);
      }
    }
    const int rc = waitForAsyncEvents(events, false, false, false);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: Failed to gather application logs, err %d",
              rc);
    } else {
      // A service that refused gathered nothing now: files it still names are not this
      // job's to send and delete.
      for (GatherAppLogsService* s : gathering)
        for (const std::string& p : s->getAppLogFiles()) addEntry(p, "Applog", true);
    }
  }
  std::vector<std::string> names;
  if (owner_->getAllLogs() != 0)
    findAllLogFiles(names, dirs().logDir());
  else
    findLogFiles(names, static_cast<uint32_t>(owner_->getMaxAgentLogs()), owner_->getStartDate(), owner_->getEndDate());
  const std::string config = dirs().configDir() + "/connector.conf";
  for (const std::string& n : names) {
    if (n == config) {
      const std::string copy = maskedConfigCopy();
      if (!copy.empty() && !addEntry(copy, "AgentLog", true)) Remove(copy, 1 | 4);
    } else if (!privateDir_.empty() && n.compare(0, privateDir_.size() + 1, privateDir_ + "/") == 0) {
      if (!addEntry(n, "AgentLog", true)) Remove(n, 1 | 4);
    } else {
      addEntry(n, "AgentLog", false);
    }
  }
  if (owner_->includeSyslog()) {
    findSyslogFiles(names, owner_->getStartDate(), owner_->getEndDate());
    for (const std::string& n : names) addEntry(n, "Syslog", false);
  }
  if (owner_->includeCore()) {
    names.clear();
    findCoreFiles(names);
    for (const std::string& n : names) addEntry(n, "Core", false);
  }
  if (owner_->includeLiveCore() && getLiveCore() != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "GatherAndTransferLogs: Not able to generate LiveCore");

  const int rc = sendFileTransferStart();
  if (rc != 0) return ExecutionResult(FAILED, rc);
  eventDispatcher_.reset(new StateMessengerEventDispatcherT<GatherAndTransferLogs>(this, true));
  if (ZjmEngineMessenger* m = owner_->engine()) {
    m->attachEventObserver(eventDispatcher_.get());
    attached_ = m;
  }
  // Nothing to send: the job is already complete.
  if (completedAllFiles()) {
    sendXmlResponse(0);
    return ExecutionResult(COMPLETED, 0);
  }
  return ExecutionResult(RUNNING, 0);
}

bool GatherAndTransferLogs::makePrivateDir() {
  if (!privateDir_.empty()) return true;
  std::string templ = dirs().tmpDataDir() + "/logtransfer.XXXXXX";
  MakeDirectoryAll(dirs().tmpDataDir(), 0755);
  if (!::mkdtemp(&templ[0])) return false;
  privateDir_ = templ;
  return true;
}

std::string GatherAndTransferLogs::maskedConfigCopy() {
  std::ifstream in(dirs().configDir() + "/connector.conf");
  if (!in || !makePrivateDir()) return "";
  const std::string copy = privateDir_ + "/connector.conf";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  std::string text, line;
  while (std::getline(in, line)) {
    const std::string::size_type eq = line.find('=');
    std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
    strings::trim(key);
    ConnectorConfig::ConfigParam param;
    if (eq != std::string::npos && !key.empty() && key[0] != '#' && ConnectorConfig::getConfigParam(key, param) &&
        ConnectorConfig::isSecret(param)) {
      std::string value = line.substr(eq + 1);
      if (!strings::trim(value).empty()) line = line.substr(0, eq + 1) + " " + ConnectorConfig::MASKED_VALUE;
    }
    text += line + "\n";
  }
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    Remove(copy, 1 | 4);
    return "";
  }
  return copy;
}

void GatherAndTransferLogs::findLogFiles(std::vector<std::string>& filenames, uint32_t limit, uint64_t startDate,
                                         uint64_t endDate) {
  filenames.clear();
  const std::string logDir = dirs().logDir();
  const std::vector<std::string> names = entriesOf(logDir);
  std::vector<std::string> rotated;
  for (const std::string& n : names) {
    const std::string l = lower(n);
    if (l == "zerizoze.log")
      filenames.push_back(logDir + "/" + n);
    else if ((startsWith(l, "zerizoze-") || startsWith(l, "customapp-")) && (endsWith(l, ".log") || endsWith(l, ".log.gz")))
      rotated.push_back(logDir + "/" + n);
  }
  std::sort(rotated.begin(), rotated.end());
  filterZERIzozeLogs(filenames, rotated, limit, startDate, endDate);

  rotated.clear();
  for (const std::string& n : names) {
    const std::string l = lower(n);
    if (endsWith(l, "rman.log"))
      filenames.push_back(logDir + "/" + n);
    else if (contains(l, "rman.log"))
      rotated.push_back(logDir + "/" + n);
  }
  moveGreatest(filenames, rotated, limit);

  rotated.clear();
  for (const std::string& n : names) {
    const std::string l = lower(n);
    if (!startsWith(l, "cbt")) continue;
    if (endsWith(l, ".log"))
      filenames.push_back(logDir + "/" + n);
    else if (contains(l, ".log"))
      rotated.push_back(logDir + "/" + n);
  }
  moveGreatest(filenames, rotated, limit);

  const std::string customApps = dirs().installDir() + "/custom_apps";
  struct stat st;
  if (::stat(customApps.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    for (const std::string& n : entriesOf(customApps))
      if (endsWith(lower(n), ".xml")) filenames.push_back(customApps + "/" + n);

  for (const char* fixed : {"upgrade.log", "kdr_bmr.log"})
    if (exists(logDir + "/" + fixed)) filenames.push_back(logDir + "/" + fixed);
  // Each job sends the diagnostic file it made itself: written in the log folder, a second
  // job's would replace it while the first one still sends it. The log folder gets a copy
  // in one step, for the jobs after this one.
  const std::string diag = logDir + "/diag.log";
  if (makePrivateDir()) {
    const std::string own = privateDir_ + "/diag.log";
    createDiagFile(own);
    if (exists(own)) {
      publishCopy(own, diag);
      filenames.push_back(own);
    }
  } else {
    createDiagFile(diag);
    if (exists(diag)) filenames.push_back(diag);
  }
  const std::string config = dirs().configDir() + "/connector.conf";
  if (exists(config)) filenames.push_back(config);
}

void GatherAndTransferLogs::filterZERIzozeLogs(std::vector<std::string>& filenames,
                                               std::vector<std::string>& filenames_tosort, uint32_t limit,
                                               uint64_t startDate, uint64_t endDate) {
  if (startDate == 0) {
    while (filenames.size() < limit && !filenames_tosort.empty()) {
      filenames.push_back(filenames_tosort.back());
      filenames_tosort.pop_back();
    }
    return;
  }
  const std::string startName = logName(startDate);
  const std::string endName = endDate != 0 ? logName(endDate) : std::string();
  std::string current;
  const bool holding = !filenames.empty();
  if (holding) {
    current = filenames.back();
    filenames.pop_back();
  }
  bool reachesPresent = filenames_tosort.empty();
  for (size_t i = 0; i < filenames_tosort.size(); ++i) {
    const std::string name = baseName(filenames_tosort[i]);
    const bool last = i + 1 == filenames_tosort.size();
    if (name > startName) {
      if (endDate == 0 || name <= endName) {
        filenames.push_back(filenames_tosort[i]);
        if (last) reachesPresent = true;
      }
    } else if (last) {
      reachesPresent = true;
    }
  }
  if (holding && (endDate == 0 || reachesPresent)) filenames.push_back(current);
}

void GatherAndTransferLogs::findAllLogFiles(std::vector<std::string>& filenames, const std::string& logdir) {
  filenames.clear();
  for (const std::string& n : entriesOf(logdir)) {
    const std::string l = lower(n);
    if (contains(l, ".log") || (startsWith(l, "setup log") && endsWith(l, ".txt"))) filenames.push_back(logdir + "/" + n);
  }
}

void GatherAndTransferLogs::findSyslogFiles(std::vector<std::string>& filenames, uint64_t, uint64_t) {
  filenames.clear();
  const std::string dir = syslogDir();
  for (const std::string& n : entriesOf(dir))
    if (startsWith(lower(n), "messages")) filenames.push_back(dir + "/" + n);
}

void GatherAndTransferLogs::findCoreFiles(std::vector<std::string>& filenames) {
  const std::string dir = dirs().installOptDir();
  for (const std::string& n : entriesOf(dir))
    if (contains(n, "core")) filenames.push_back(dir + "/" + n);
}

int GatherAndTransferLogs::getLiveCore() {
  const std::string pid = std::to_string(::getpid());
  // Every job of this process would name the same core in the log folder: a second job
  // replaced the first one's before it was sent, and its removal took it away. Each job
  // makes its own in its private folder; the name sent stays the same.
  if (!makePrivateDir()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GatherAndTransferLogs: Not able to generate Live core dump");
    return -1;
  }
  const std::string base = privateDir_ + "/core.zerizoze.live";
  int exitCode = 0;
  std::string output;
  if (UnixUtils::instance().runPopenCmd("which gcore", exitCode, output) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to run popen command");
    return -1;
  }
  if (output.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to find core generator command");
    return -1;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Gencore command : %s", output.c_str());
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  const std::string core = base + "." + pid;
  // Nothing is made in advance: only what the generator writes can pass for a core.
  Remove(core, 1 | 4);
  const std::vector<std::string> args = {output, "-o", base, pid};
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Command to generate Livecore : %s  -o %s %s", output.c_str(),
          base.c_str(), pid.c_str());
  ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
  const ChildProcessLauncher::ProcessStatus status = launcher.launchProcessAndWait(0);
  if (status != ChildProcessLauncher::exited) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to run popen command");
    Remove(core, 1 | 4);
    return -1;
  }
  if (launcher.getExitCode() != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to generate Live core : %d", launcher.getExitCode());
    Remove(core, 1 | 4);
    return -1;
  }
  // The image holds the agent's memory, secrets included: only root may read it. A
  // generator that exits 0 and writes nothing (or an empty file) made no core.
  bool written = false;
  const int fd = ::open(core.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::fchmod(fd, 0600) == 0;
    ::close(fd);
  }
  if (!written || !addEntry(core, "LiveCore", true)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GatherAndTransferLogs: Not able to generate Live core dump");
    Remove(core, 1 | 4);
    return -1;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
          "GatherAndTransferLogs: Found Live core dump file '%s' to send with size '%ld'", core.c_str(),
          static_cast<long>(fileSize(core)));
  return 0;
}

void GatherAndTransferLogs::createDiagFile(const std::string& diagFile) {
  const bool nonblocking = owner_->nonblockingOnly();
  if (nonblocking)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE,
            "GatherAndTransferLogs: Only non blocking diagnostic commands will be executed");
  Remove(diagFile, 1);
  std::ofstream out(diagFile, std::ios::binary | std::ios::trunc);
  const int timeout = childTimeLimit(120);
  for (const char* script : {"osEnvDetail.sh", "asmEnvDetail.sh"}) {
    const std::vector<std::string> args = {diagScriptDir() + "/" + script, nonblocking ? "1" : "0"};
    ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
    if (launcher.launchProcessAndWait(timeout) != ChildProcessLauncher::exited) continue;
    std::string text = launcher.getStdOut();
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    out << "Output from " << args[0] << " " << args[1] << "\n" << std::string(76, '=') << "\n" << text << "\n\n";
  }
}

int GatherAndTransferLogs::sendFileTransferStart() {
  for (auto& f : files_) {
    if (in_flight_ >= owner_->getMaxFileStreams()) break;
    if (f.second.state != INITIAL) continue;
    const int rc = sendFileTransferStart(f.first);
    if (rc != 0) return rc;
    ++in_flight_;
  }
  return 0;
}

int GatherAndTransferLogs::sendFileTransferStart(const std::string& file_id) {
  auto it = files_.find(file_id);
  if (it == files_.end()) return 5064;
  FileInfo_t& f = it->second;
  std::string name = baseName(f.name);
  if (sentFiles_.count(name)) {
    name = f.name;
    std::replace(name.begin(), name.end(), '\\', '_');
    std::replace(name.begin(), name.end(), '/', '_');
  }
  sentFiles_.insert(name);
  XmlCommand x("filetransfer-start", 0u);
  x.addAttr("uuid", f.id);
  x.addAttr("name", name);
  x.addAttrUint64("size", f.size);
  x.addAttr("type", f.type);
  const int rc = owner_->send(x, "GatherAndTransferLogs: Sending XML response to ZJM engine: %s", KELDORA_TRACE);
  if (rc == 0) f.state = SENT_START_REQUEST;
  return rc;
}

int GatherAndTransferLogs::sendFileContents(const std::string& file_id) {
  FileInfo_t& f = files_[file_id];
  const int fd = ::open(f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GatherAndTransferLogs: Failed to open %s", f.name.c_str());
    f.size = 0;
  } else {
    // A log rotated since its offer is shorter now: announce what is there, or the
    // stream would promise bytes the file no longer has.
    struct stat st;
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < f.size)
      f.size = static_cast<uint64_t>(st.st_size);
  }
  ZjmEngineMessenger* m = owner_->engine();
  int rc = 0;
  uint64_t offset = 0;
  const uint64_t chunkLimit = std::max<uint64_t>(1, maxChunkBytes());
  do {
    const uint64_t length = std::min(chunkLimit, f.size - offset);
    const bool last = offset + length >= f.size;
    XmlCommand x("datachunk", 0u);
    x.addAttr("IsLastChunk", last ? "true" : "false");
    x.addAttrUint64("length", length);
    x.addAttrUint64("offset", offset);
    x.addAttr("uuid", f.id);
    rc = owner_->send(x, "GatherAndTransferLogs: Sending XML response to ZJM engine: %s", KELDORA_TRACE);
    if (rc != 0 || fd < 0) break;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "GatherAndTransferLogs: Sending %Q bytes of file '%s' to ZJM engine",
            length, f.name.c_str());
    off_t pos = static_cast<off_t>(offset);
    rc = m ? m->send(fd, &pos, length, nullptr, nullptr, true) : -1;
    if (rc != 0) break;
    offset += length;
  } while (offset < f.size);
  if (fd >= 0) ::close(fd);
  if (f.delete_after_send) Remove(f.name, 1 | 4);
  return rc;
}

bool GatherAndTransferLogs::completedAllFiles() const {
  for (const auto& f : files_)
    if (f.second.state != DONE) return false;
  return true;
}

int GatherAndTransferLogs::sendXmlResponse(int err) {
  XmlCommand x("logtransfer-finish", 0u);
  x.addAttr("value", err == 0 ? "OK" : "failed");
  if (err != 0) {
    x.addAttr("message", getQRNErrorMsg(err));
    x.addAttrInt32("errorcode", err);
  }
  const int rc = owner_->send(x, "GatherAndTransferLogs: Sending XML response to ZJM engine: %s", KELDORA_INFO);
  if (err == 0 && owner_->restartZerizoze()) {
    // Restarting stops this agent, and the job with it: the service script runs on its
    // own once the reply is out.
    const std::string command = restartCommand() + " restart </dev/null >/dev/null 2>&1 &";
    const std::vector<std::string> args = {"/bin/sh", "-c", command};
    ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
    launcher.launchProcessAndWait(0);
  }
  return rc;
}

void GatherAndTransferLogs::report(const ExecutionResult& r) {
  if (!r.isRunning() && attached_ && eventDispatcher_) {
    attached_->detachEventObserver(eventDispatcher_.get());
    attached_ = nullptr;
  }
  owner_->processExecutionResult(r);
}

void GatherAndTransferLogs::onInput(Messenger*, const std::string& msg, ACE_INT32, ACE_INT32) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "GatherAndTransferLogs: Received ZJMEngine response: %s",
          msg.c_str());
  int code = 0;
  XmlCommandPtr cmd(XmlCommand::deserialize(msg));
  std::string id, action;
  if (!cmd || cmd->name != "filetransfer-start") {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: received invalid message %s from ZjmEngine",
            msg.c_str());
    code = 1;
  } else if (!cmd->findValue("uuid", id, nullptr)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: message from ZjmEngine missing %s attribute: %s",
            "uuid", msg.c_str());
    code = 2;
  } else if (!cmd->findValue("action", action, nullptr)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: message from ZjmEngine missing %s attribute: %s",
            "action", msg.c_str());
    code = 3;
  } else {
    auto it = files_.find(id);
    if (it == files_.end()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: file_id %s is not valid", id.c_str());
      return;
    }
    FileInfo_t& f = it->second;
    if (action == "END" || action == "SKIP") {
      // Only a file that was offered holds a place among the files in flight.
      if (f.state == SENT_START_REQUEST || f.state == RECEIVED_START_BEGIN) --in_flight_;
      f.state = DONE;
    } else if (action == "BEGIN") {
      if (f.state != SENT_START_REQUEST) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "GatherAndTransferLogs: Received %s for uuid=%s which is not ready to be sent (%d)", action.c_str(),
                id.c_str(), static_cast<int>(f.state));
        code = 5066;
      } else {
        f.state = RECEIVED_START_BEGIN;
        code = sendFileContents(id);
        if (code != 0)
          KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: sendFileContents(%s) failed with error %d",
                  id.c_str(), code);
      }
    }
    if (code == 0) code = sendFileTransferStart();
  }
  if (completedAllFiles()) {
    sendXmlResponse(code);
    report(code == 0 ? ExecutionResult(COMPLETED, 0) : ExecutionResult(FAILED, code));
  } else {
    report(code == 0 ? ExecutionResult(RUNNING, 0) : ExecutionResult(FAILED, code));
  }
}

void GatherAndTransferLogs::onClose(Messenger* m) {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GatherAndTransferLogs: ZJMEngine session got terminated");
  if (m && eventDispatcher_) m->detachEventObserver(eventDispatcher_.get());
  if (m == attached_) attached_ = nullptr;
  report(ExecutionResult(FAILED, 5017));
}
