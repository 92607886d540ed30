#include "zerizoze/agent/src/scanfs/CatalogFileScanner.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "agentutils/AgentDirs.h"
#include "agentutils/SyslogMacros.h"
#ifdef KDR_TEST_BUILD
#include "framework/src/ProviderManagedService.h"
#endif
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/scanfs/ScanFs.h"

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }


void removeResults(const CatalogFileScanner::Job& job) {
  if (!job.metadataFile.empty()) Remove(job.metadataFile, 1 | 4);
  if (!job.scanFile.empty()) Remove(job.scanFile, 1 | 4);
}

XmlCommand* fileElement(const std::string& name, const std::string& path) {
  XmlCommand* f = new XmlCommand("file", 0u);
  f->addAttr("filename", name);
  f->addAttr("sha1", CatalogFileScanner::calcSha1(path));
  uint64_t size = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  f->addAttrUint64("size", size);
  return f;
}

}  // namespace


std::string CatalogFileScanner::toString(JobState state) {
  switch (state) {
    case Uninitialized: return "Uninitialized";
    case Running: return "Running";
    case Failed: return "Failed";
    case Succeeded: return "Succeeded";
    case Nonexistent: return "Nonexistent";
  }
  return "<invalid " + std::to_string(static_cast<int>(state)) + ">";
}

std::string CatalogFileScanner::calcSha1(const std::string& path) {
  unsigned char digest[20];
  if (EncHelper::sha1(path.c_str(), digest, sizeof digest) != 0) return "";
  return Hex::encode(digest, true);
}

int CatalogFileScanner::sendResponse(Messenger& messenger, const XmlCommand& reply) {
  const std::string text = reply.serialize(true);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Sending XML response: %s", text.c_str());
  return messenger.send(text, nullptr, nullptr, true);
}

int CatalogFileScanner::sendResponse(const std::string& jobname, int errorcode, const std::string& extraErrorText,
                                     Messenger& messenger) {
  XmlCommand x("catalog-file-scan", 0u);
  x.addAttr("status", "failed");
  x.addAttrInt32("errorcode", errorcode);
  x.addAttr("message", std::string(getQRNErrorMsg(errorcode)) + "; " + extraErrorText);
  x.addAttr("jobname", jobname);
  const int rc = sendResponse(messenger, x);
  return rc != 0 ? rc : errorcode;
}

int CatalogFileScanner::dispatch(const std::string& request, Messenger& messenger) {
  XmlCommandPtr cmd(XmlCommand::deserialize(request));
  std::string op;
  if (!cmd || !cmd->findValue("op", op, nullptr)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Unable to find attribute %s", "op");
    return sendResponse("", 5650, "missing op attribute", messenger);
  }
  std::string jobname;
  if (!cmd->findValue("jobname", jobname, nullptr)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "CatalogFileScanner: The %s attribute was not found for the %s operation request", "jobname", op.c_str());
    return sendResponse("", 5650, "missing jobname attribute", messenger);
  }
  JobNameLogHeader header(jobname);
  if (::strcasecmp(op.c_str(), "start") == 0) return startScan(*cmd, messenger, jobname);
  if (::strcasecmp(op.c_str(), "status") == 0) return checkScan(*cmd, messenger, jobname);
  if (::strcasecmp(op.c_str(), "get") == 0) return getScan(*cmd, messenger, jobname);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Unsupported op value '%s'", op.c_str());
  return sendResponse("", 5650, "unsupported op value", messenger);
}

int CatalogFileScanner::startScan(const XmlCommand& request, Messenger& messenger, const std::string& jobname) {
  int64_t limit = -1;
  std::string size;
  if (request.findValue("max-size-mb", size, nullptr)) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(size.c_str(), &end, 10);
    if (end == size.c_str() || errno == ERANGE) return sendResponse("", 5650, "invalid max-size-mb attribute", messenger);
    limit = v;
  }
  std::string diskText;
  if (!request.findValue("disk", diskText, nullptr)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Missing %s attribute", "disk");
    return sendResponse("", 5650, "missing disk attribute", messenger);
  }
  const std::vector<std::string> disks = scanfs::splitIdentifiers(diskText, " ");
  // The name becomes a folder of its own and the identifiers arguments of the child.
  if (!isPathElement(jobname) || AgentDirs::isAgentEntryName(jobname))
    return sendResponse("", 5650, "invalid jobname attribute", messenger);
  for (const std::string& d : disks)
    if (!d.empty() && d[0] == '-') return sendResponse("", 5650, "invalid disk attribute", messenger);

  std::lock_guard<std::mutex> lock(mutex_);
  if (jobs_.count(jobname)) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "CatalogFileScanner: Request to start a scan for %s but one is already running", jobname.c_str());
    return sendResponse(jobname, 5650, "scan job already exists", messenger);
  }
  Job& job = jobs_[jobname];
  job.state = Running;
  job.jobname = jobname;
  job.disks = disks;
  job.lastAccessTime = std::chrono::steady_clock::now();
  job.serial = nextSerial_++;
  try {
#ifdef KDR_TEST_BUILD
    if (testThreadRefused("CATALOGSCAN")) throw std::system_error(EAGAIN, std::generic_category());
#endif
    job.thread = std::thread(&CatalogFileScanner::scanThread, this, jobname, job.serial, limit);
  } catch (const std::system_error& e) {
    // Without its thread there is no scan: nothing is kept of it.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: The scan for %s could not be started: %s",
            jobname.c_str(), e.what());
    jobs_.erase(jobname);
    return sendResponse(jobname, 5650, "the scan could not be started", messenger);
  }

  XmlCommand x("catalog-file-scan", 0u);
  x.addAttr("status", "OK");
  x.addAttr("jobname", jobname);
  return sendResponse(messenger, x);
}

void CatalogFileScanner::scanThread(const std::string& jobname, uint64_t serial, int64_t maxSize) {
  JobNameLogHeader header(jobname);
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(jobname);
    if (it == jobs_.end() || it->second.serial != serial) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Unable to find scan entry for %s",
              jobname.c_str());
      return;
    }
    Job& job = it->second;
    const std::string folder = dirs().getJobDir(jobname);
    job.metadataFile = folder + "/scanfs.txt";
    job.scanFile = folder + "/index0.txt.gz";
    args = {dirs().executableName(), "scanfs", "-o", job.scanFile};
    if (!job.disks.empty()) {
      args.push_back("--disk");
      args.insert(args.end(), job.disks.begin(), job.disks.end());
    }
    if (maxSize > 0) {
      args.push_back("--max-size-mb");
      args.push_back(std::to_string(maxSize));
    }
  }
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Running %s", line.c_str());

  const auto begin = std::chrono::steady_clock::now();
  ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
  const ChildProcessLauncher::ProcessStatus status =
      launcher.launchProcessAndWait(childTimeLimit(21600));
  const unsigned seconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count());
  const std::string output = launcher.getStdOut();

  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(jobname);
    if (it == jobs_.end() || it->second.serial != serial) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Unable to find %s after job has completed",
              jobname.c_str());
      return;
    }
    Job& job = it->second;
    job.error = output;
    if (status == ChildProcessLauncher::exited && launcher.getExitCode() == 0) {
      job.state = Succeeded;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Scan completed successfully after %u seconds",
              seconds);
      if (!output.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CatalogFileScanner: Successful scan has the following output:\n%s",
                output.c_str());
    } else if (status == ChildProcessLauncher::exited) {
      job.state = Failed;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Scan failed with exit code %d after %u seconds:\n%s",
              launcher.getExitCode(), seconds, output.c_str());
      removeResults(job);
    } else {
      job.state = Failed;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Scan did not complete successfully:\n%s",
              output.c_str());
      removeResults(job);
    }
  }

  for (;;) {
    Clock::sleepSeconds(15);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(jobname);
    if (it == jobs_.end() || it->second.serial != serial) return;
    if (std::chrono::steady_clock::now() - it->second.lastAccessTime > Clock::scaled(std::chrono::seconds(600))) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "CatalogFileScanner: Results have not been consumed after 10 minutes, deleting scan files");
      removeResults(it->second);
      it->second.thread.detach();
      jobs_.erase(it);
      return;
    }
  }
}

int CatalogFileScanner::checkScan(const XmlCommand&, Messenger& messenger, const std::string& jobname) {
  std::lock_guard<std::mutex> lock(mutex_);
  XmlCommand x("catalog-file-scan", 0u);
  x.addAttr("status", "OK");
  x.addAttr("jobname", jobname);
  auto it = jobs_.find(jobname);
  if (it == jobs_.end()) {
    x.addAttr("state", toString(Nonexistent));
    return sendResponse(messenger, x);
  }
  Job& job = it->second;
  job.lastAccessTime = std::chrono::steady_clock::now();
  x.addAttr("state", toString(job.state));
  if (job.state == Failed) {
    x.addAttrInt32("errorcode", 5651);
    x.addAttr("message", std::string(getQRNErrorMsg(5651)) + "; " + job.error);
  }
  return sendResponse(messenger, x);
}

int CatalogFileScanner::getScan(const XmlCommand&, Messenger& messenger, const std::string& jobname) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = jobs_.find(jobname);
  if (it == jobs_.end()) return sendResponse(jobname, 5662, "there is no record of this job", messenger);
  Job& job = it->second;
  job.lastAccessTime = std::chrono::steady_clock::now();
  if (job.state != Succeeded) return sendResponse(jobname, 5662, "the job has not completed", messenger);
  XmlCommand x("catalog-file-scan", 0u);
  x.addAttr("status", "OK");
  x.addAttr("jobname", jobname);
  x.addChildBack(fileElement("scanfs.txt", job.metadataFile));
  x.addChildBack(fileElement("index0.txt.gz", job.scanFile));
  int rc = sendResponse(messenger, x);
  if (rc != 0) return rc;
  for (const std::string* path : {&job.metadataFile, &job.scanFile}) {
    rc = messenger.sendFile(*path, nullptr, nullptr, true);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "CatalogFileScanner: Failed to send file %s: %d", path->c_str(), rc);
      return rc;
    }
  }
  removeResults(job);
  job.thread.detach();
  jobs_.erase(it);
  return 0;
}
