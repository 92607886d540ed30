#pragma once
// "catalog-file-scan": the process-wide registry of catalogue scans. Each job runs the
// "scanfs" personality as a child on a thread of its own, answers "status" from memory,
// hands its two result files over on "get", and is dropped when its results are not
// collected within 10 minutes of the last request.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Messenger;
class XmlCommand;

class CatalogFileScanner {
 public:
  enum JobState { Uninitialized = 0, Running = 1, Failed = 2, Succeeded = 3, Nonexistent = 4 };

  struct Job {
    JobState state = Uninitialized;
    std::string jobname;
    std::vector<std::string> disks;
    std::thread thread;
    std::string scanFile;
    std::string metadataFile;
    std::string error;
    std::chrono::steady_clock::time_point lastAccessTime;
    uint64_t serial = 0;  // tells a job from a later one of the same name
  };

  CatalogFileScanner() = default;
  CatalogFileScanner(const CatalogFileScanner&) = delete;
  CatalogFileScanner& operator=(const CatalogFileScanner&) = delete;

  int dispatch(const std::string& request, Messenger& messenger);
  int startScan(const XmlCommand& request, Messenger& messenger, const std::string& jobname);
  int checkScan(const XmlCommand& request, Messenger& messenger, const std::string& jobname);
  int getScan(const XmlCommand& request, Messenger& messenger, const std::string& jobname);

  static std::string toString(JobState state);
  static int sendResponse(Messenger& messenger, const XmlCommand& reply);
  // A refusal; the send's result when it failed, else `errorcode`. An empty `jobname`
  // is left out.
  static int sendResponse(const std::string& jobname, int errorcode, const std::string& extraErrorText,
                          Messenger& messenger);
  static std::string calcSha1(const std::string& path);

 private:
  void scanThread(const std::string& jobname, uint64_t serial, int64_t maxSize);

  std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  uint64_t nextSerial_ = 1;
};
