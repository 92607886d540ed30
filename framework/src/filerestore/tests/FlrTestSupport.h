#pragma once
// What the file-level restore tests share: a messenger that records what would go to
// the appliance, a scratch folder, and volume sets that report given mount points.

#include <gtest/gtest.h>

#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/filerestore/FLRService.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"

namespace flrtest {

class RecordingMessenger : public ZjmEngineMessenger {
 public:
  struct Sent {
    bool binary;
    int comp, req;
    std::string body;
  };
  using ZjmEngineMessenger::ZjmEngineMessenger;
  using ZjmEngineMessenger::send;
  int send(const std::string& msg, const ACE_INT32* comp, const ACE_INT32* req, bool) override {
    return record(false, msg, comp, req);
  }
  int send(const char* buf, ssize_t len, const ACE_INT32* comp, const ACE_INT32* req, bool) override {
    return record(true, std::string(buf, static_cast<size_t>(len)), comp, req);
  }
  std::vector<Sent> sent;
  int failAfter = -1;  // sends that succeed before every later one fails

  std::vector<std::string> xml() const {
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (!s.binary) out.push_back(s.body);
    return out;
  }
  std::string binary() const {
    std::string out;
    for (const Sent& s : sent)
      if (s.binary) out += s.body;
    return out;
  }

 private:
  int record(bool binary, const std::string& body, const ACE_INT32* comp, const ACE_INT32* req) {
    if (failAfter == 0) return -1;
    if (failAfter > 0) --failAfter;
    sent.push_back({binary, comp ? *comp : -1, req ? *req : -1, body});
    return 0;
  }
};

// A messenger over one end of a socket pair that nobody reads.
struct MessengerRig {
  MessengerRig() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    stream.set_handle(fds[0]);
    messenger.reset(new RecordingMessenger(&reactor, stream));
  }
  ~MessengerRig() {
    messenger.reset();
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
  ACE_Reactor reactor{new ACE_Select_Reactor, true};
  KDR_SSL_SockStream stream;
  std::unique_ptr<RecordingMessenger> messenger;
};

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kdr-flr-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~Scratch() {
    if (!path_.empty()) {
      const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  void dir(const std::string& rel) const { ::mkdir(at(rel).c_str(), 0755); }
  void file(const std::string& rel, const std::string& data, time_t mtime = 0) const {
    std::ofstream(at(rel), std::ios::binary | std::ios::trunc) << data;
    if (mtime) {
      struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, at(rel).c_str(), t, 0);
    }
  }
  void link(const std::string& rel, const std::string& target) const { ::symlink(target.c_str(), at(rel).c_str()); }
  void fifo(const std::string& rel) const { ::mkfifo(at(rel).c_str(), 0644); }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(at(rel).c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

// A volume set whose volumes are mounted at the given folders ("" for one that is not).
class MountedVolumeSet : public RestoreVolumeSet {
 public:
  explicit MountedVolumeSet(std::vector<std::string> mountPoints, int scanResult = 0)
      : mountPoints_(std::move(mountPoints)), scanResult_(scanResult) {}
  int scanMappedVolumes(std::map<std::string, FILE*>, bool mounted, bool, bool) override {
    ++(mounted ? mountedScans : unmountedScans);
    return scanResult_;
  }
  int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps) override {
    for (const std::string& mp : mountPoints_) {
      RestoreVolumeMetadataMap m;
      VolumeDetails d;
      d.setMountPoint(mp);
      m.setCurrentVolMeta(d);
      maps.push_back(m);
    }
    return 0;
  }
  int mountedScans = 0, unmountedScans = 0;

 private:
  std::vector<std::string> mountPoints_;
  int scanResult_;
};

// One "recoverfiles" request on a fresh service thread, as a restore job hands it over:
// the code it ends with (the request's refusal, or the recovery's result).
inline int runRecovery(const std::vector<std::string>& volumeMaps, const std::string& xml,
                       ZjmEngineMessenger* messenger) {
  FLRService service(nullptr, RestoreService::CATALOGRESTORE);
  EXPECT_EQ(0, service.start());
  while (!service.IsServiceReady()) ::usleep(1000);
  AsyncEvent<ExecutionContext> event;
  int code = service.initializeFileLevelRecovery(volumeMaps, xml, event, messenger);
  if (code == 0) {
    ExecutionContext ctx;
    event.future().get(ctx);
    ExecutionResult r;
    ctx.getFutureResult()->future().get(r);
    code = r.getErrorCode();
  }
  service.stop();
  while (!service.IsServiceStopped()) ::usleep(1000);
  return code;
}

inline XmlCommandPtr parse(const std::string& text) { return XmlCommandPtr(XmlCommand::deserialize(text)); }

}  // namespace flrtest
