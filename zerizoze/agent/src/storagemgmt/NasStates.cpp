// The NAS operations: mount, mount test, unmount, export and unexport of network
// shares through the device manager.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/NasMountOptions.h"
#include "framework/src/MountRecords.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/FSMntEnt.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

const unsigned kMountAttempts = 3;
const unsigned kMountRetrySeconds = 5;

bool isDir(const std::string& path, bool& exists) {
  struct stat st;
  exists = ::lstat(path.c_str(), &st) == 0;
  return exists && S_ISDIR(st.st_mode);
}

bool emptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// The folders of `path` that are not there, deepest first.
std::vector<std::string> missingDirs(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string p = path; p.size() > 1;) {
    bool exists;
    if (isDir(p, exists)) break;
    missing.push_back(p);
    const size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string::npos) break;
    p.erase(slash);
  }
  return missing;
}

// The request's shares of a type this host cannot mount: 0 when every share can be.
int unsupportedShareType(const std::vector<NasMountReq>& requests) {
  for (const NasMountReq& r : requests) {
    if (r.getType() == "nfs") continue;
    if (r.getType() == "cifs") {
      if (!vdsManager().nasSmbMountSupported()) return 697;
      continue;
    }
    return 5206;
  }
  return 0;
}

// Up to three mount attempts, 5 seconds after each failure: the last result.
int retried(const std::function<int()>& attempt) {
  int rc = 0;
  for (unsigned i = 0; i < kMountAttempts; ++i) {
    rc = attempt();
    if (rc == 0) break;
    Clock::sleepSeconds(kMountRetrySeconds);
  }
  return rc;
}

// The request's own SMB options when it has them, else `built`.
std::string smbOptionsOf(const SMBMountReq& req, const std::string& built) {
  if (req.getOpaqueOptions().empty()) return built;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Opaque options %s", "mountSMB", req.getOpaqueOptions().c_str());
  return req.getOpaqueOptions();
}

// The mount points of the shares the NAS mount has mounted and no unmount has taken
// down yet, one a line in the temporary-data folder: what the unmount may act on, also
// after a restart.
std::mutex gNasMountsMutex;

// A mount point as the list and the mount table compare it: single slashes, none at the end.
std::string plainPoint(const std::string& path) {
  std::string plain;
  for (char c : path)
    if (c != '/' || plain.empty() || plain.back() != '/') plain += c;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  return plain;
}

std::string nasMountsPath() { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/nasmounts"; }

// `readable` is false when the list is there but cannot be read (a folder in its place,
// no descriptor left): an empty list then proves nothing, and must not be written over.
std::set<std::string> loadNasMountsLocked(bool& readable) {
  std::set<std::string> points;
  const std::string path = nasMountsPath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    readable = errno == ENOENT;
  } else {
    std::ifstream in(path);
    readable = S_ISREG(st.st_mode) && in.is_open();
    std::string line;
    while (readable && std::getline(in, line))
      if (!line.empty()) points.insert(plainPoint(mount_records::decode(line)));
    if (in.bad()) readable = false;
  }
  if (!readable)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "The list of NAS mounts in %s cannot be read", path.c_str());
  return points;
}

bool saveNasMountsLocked(const std::set<std::string>& points) {
  std::string text;
  for (const std::string& p : points) text += mount_records::encode(p) + "\n";
  ::mkdir(KeldoraSingleton<AgentDirs>::ref().tmpDataDir().c_str(), 0755);
  if (mount_records::replaceWhole(nasMountsPath(), text)) return true;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Could not keep the list of NAS mounts in %s: %s",
          nasMountsPath().c_str(), std::strerror(errno));
  return false;
}

bool noteNasMount(const std::string& mountPoint, bool mounted) {
  std::lock_guard<std::mutex> g(gNasMountsMutex);
  bool readable = false;
  std::set<std::string> points = loadNasMountsLocked(readable);
  if (!readable) return false;
  const std::string plain = plainPoint(mountPoint);
  const bool changed = mounted ? points.insert(plain).second : points.erase(plain) != 0;
  return !changed || saveNasMountsLocked(points);
}

// Whether something is mounted on `point` now; a table that cannot be read says yes.
bool mountedNow(const std::string& point) {
  std::unique_ptr<FSMntEnt> table(NasUnmount::mountTable().empty() ? new FSMntEnt()
                                                                   : new FSMntEnt(NasUnmount::mountTable()));
  if (!table->isOpen()) return true;
  std::string mountPoint, device;
  bool network = false;
  while (table->nextMntEnt(mountPoint, device, network))
    if (plainPoint(mountPoint) == point) return true;
  return false;
}

// The points whose mount is under way in this agent: not mounted yet, but not free.
std::set<std::string> gNasMountsUnderWay;

// Writes down a mount point a mount is about to use: 0 when this mount has it now, 1 when
// another share of the agent's is mounted there (whose record a failure here must not take
// away), -1 when the list could not be written. A record whose share is no longer mounted
// (unmounted by hand, or by a reboot) is this mount's to take over; a point whose mount is
// under way is not, though nothing is mounted there yet.
int claimNasMount(const std::string& mountPoint) {
  std::lock_guard<std::mutex> g(gNasMountsMutex);
  bool readable = false;
  std::set<std::string> points = loadNasMountsLocked(readable);
  if (!readable) return -1;
  const std::string plain = plainPoint(mountPoint);
  if (gNasMountsUnderWay.count(plain)) return 1;
  if (!points.insert(plain).second) {
    if (mountedNow(plain)) return 1;
  } else if (!saveNasMountsLocked(points)) {
    return -1;
  }
  gNasMountsUnderWay.insert(plain);
  return 0;
}

// The mount that claimed `mountPoint` is done with it, mounted or not.
void claimDone(const std::string& mountPoint) {
  std::lock_guard<std::mutex> g(gNasMountsMutex);
  gNasMountsUnderWay.erase(plainPoint(mountPoint));
}

std::set<std::string> nasMounts(bool& readable) {
  std::lock_guard<std::mutex> g(gNasMountsMutex);
  return loadNasMountsLocked(readable);
}

// Whether a mount point's last component is one of `prefix`'s. A point the mount allocated,
// "nasapp_" Q "__mountpoint_" and digits, is Q's alone: prefix "ab" must not take "ab_2"'s.
bool ofPrefix(const std::string& name, const std::string& prefix) {
  static const std::string kApp = "nasapp_", kPoint = "__mountpoint_";
  if (name.compare(0, kApp.size(), kApp) != 0) return false;
  const size_t at = name.rfind(kPoint);
  if (at != std::string::npos && at >= kApp.size()) {
    const std::string digits = name.substr(at + kPoint.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      return name.compare(kApp.size(), at - kApp.size(), prefix) == 0;
  }
  const std::string start = kApp + prefix + "_";
  return name.compare(0, start.size(), start) == 0;
}

// A share's device as the unmount compares it: the server may keep a final slash of the
// path in the mount table, and the request may name the share with or without one.
std::string plainDevice(std::string device) {
  while (!device.empty() && device.back() == '/') device.pop_back();
  return device;
}

// Whether a share's device ends in the snapshot's name as a whole path component: "snap1"
// is filer:/vol/snap1's, not filer:/vol/presnap1's.
bool ofSnapshot(const std::string& device, const std::string& snapname) {
  if (device.size() < snapname.size()) return false;
  const size_t at = device.size() - snapname.size();
  if (device.compare(at, snapname.size(), snapname) != 0) return false;
  return at == 0 || snapname.front() == '/' || snapname.front() == ':' || device[at - 1] == '/' ||
         device[at - 1] == ':';
}

}  // namespace

// ---------------------------------------------------------------------------------------
// NasState

int NasState::readShares(const char* opName, std::string& prefix) {
  requests_.clear();
  const std::string text = owner_->getMgmtxml();
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  if (!cmd) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to parse %s", opName, text.c_str());
    return 5001;
  }
  const std::string p = cmd->optValue("prefix", "");
  if (p.empty()) return 5204;
  for (XmlCommand* c = cmd->children; c; c = c->next) {
    if (c->name != "nas-share") continue;
    NasMountReq req;
    if (req.fromXml(c) != 0) return 5206;
    requests_.push_back(req);
  }
  if (requests_.empty()) return 5205;
  prefix = "nasapp_" + p + "_";
  return unsupportedShareType(requests_);
}

int NasState::mountShare(const NasMountReq& req, const std::string& mntpt) {
  if (req.getType() == "nfs") {
    NFSMountReq nfs;
    nfs.init(req);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Mounting %s:%s at %s", "mountNas",
            req.getServerName().c_str(), req.getSharePath().c_str(), mntpt.c_str());
    const int rc = mountNFS(nfs, mntpt);
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to mount NFS share", "mountNas");
    return rc;
  }
  SMBMountReq smb;
  smb.init(req);
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Mounting //%s/%s at %s", "mountNas", req.getServerName().c_str(),
          req.getSharePath().c_str(), mntpt.c_str());
  const int rc = mountSMB(smb, mntpt);
  if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to mount SMB share", "mountNas");
  return rc;
}

int NasState::umountNFS(const std::string& path) { return vdsManager().umountNFS(path); }

int NasState::umountSMB(const std::string& path) { return vdsManager().umountSMB(path); }

int NasState::umountShare(const NasMountReq& req, const std::string& path) {
  return req.getType() == "nfs" ? umountNFS(path) : umountSMB(path);
}

int NasState::nfsAttempts(const NFSMountReq& req, const std::string& mntpt) {
  const std::string options = req.getMountOptionsStr();
  return retried([&] {
    return vdsManager().mountNFS(req.getServerName(), req.getSharePath(), req.getUsername(), req.getPassword(), mntpt,
                                 options);
  });
}

// ---------------------------------------------------------------------------------------
// NasMount

std::string NasMount::smbOptions(const SMBMountReq& r, const std::string& version) {
  std::string o = "vers=" + version + ",nomapposix";
  o += r.isRo() ? ",ro" : ",rw";
  o += r.isHard() ? ",hard" : ",soft";
  if (r.isForceGid()) o += ",forcegid";
  if (r.isForceUid()) o += ",forceuid";
  if (r.isGuest()) o += ",guest";
  o += r.isPerm() ? ",perm" : ",noperm";
  o += r.isMapChars() ? ",mapchars" : ",nomapchars";
  if (r.isNoACL()) o += ",noacl";
  if (r.isCifsACL()) o += ",cifsacl";
  if (r.isIgnorecase()) o += ",ignorecase";
  if (!r.isBRL()) o += ",nobrl";
  o += r.isServerIno() ? ",serverino" : ",noserverino";
  if (!r.isUnixExtensions()) o += ",nounix";
  o += r.isUserXattr() ? ",user_xattr" : ",nouser_xattr";
  if (r.isFsc()) o += ",fsc";
  if (r.isMultiUser()) o += ",multiuser";
  o += r.isPosixPaths() ? ",posixpaths" : ",noposixpaths";
  const std::pair<const char*, std::string> texts[] = {
      {",sec=", r.getSecurity()},   {",dir_mode=", r.getDirMode()},
      {",file_mode=", r.getFileMode()}, {",domain=", r.getDomain()},
      {",ip=", r.getIP()},          {",servernetbiosname=", r.getServerNetbiosName()},
      {",iocharset=", r.getIOCharset()}, {",cache=", r.getCache()}};
  for (const auto& t : texts)
    if (!t.second.empty()) o += t.first + t.second;
  const std::pair<const char*, uint64_t> sizes[] = {
      {",rsize=", r.getReadsize()}, {",wsize=", r.getWritesize()}, {",port=", r.getPort()}};
  for (const auto& s : sizes)
    if (s.second != 0) o += s.first + std::to_string(s.second);
  const std::pair<const char*, int64_t> ids[] = {
      {",actimeo=", r.getAttrCacheTimeout()}, {",uid=", r.getUid()}, {",gid=", r.getGid()}};
  for (const auto& i : ids)
    if (i.second >= 0) o += i.first + std::to_string(i.second);
  return o;
}

int NasMount::mountNFS(const NFSMountReq& req, const std::string& mntpt) { return nfsAttempts(req, mntpt); }

int NasMount::mountSMB(const SMBMountReq& req, const std::string& mntpt) {
  std::string version = KeldoraSingleton<ConnectorConfig>::ref().get<std::string>(ConnectorConfig::SMB_VERSION);
  if (version.find('.') == std::string::npos) version += ".0";
  std::string options = smbOptionsOf(req, smbOptions(req, version));
  int rc = 0;
  for (unsigned i = 0; i < kMountAttempts; ++i) {
    Clock::sleepSeconds(kMountRetrySeconds);
    rc = vdsManager().mountSMB(req.getServerName(), req.getSharePath(), req.getUsername(), req.getPassword(), mntpt,
                               options);
    if (rc == 0) break;
    if (rc == 122 && version != "1.0") {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: SMB %s does not appear to be supported, retrying with SMB 1.0",
              "mountSMB", version.c_str());
      const std::string from = "vers=" + version;
      const size_t at = options.find(from);
      if (at != std::string::npos) options.replace(at, from.size(), "vers=1.0");
      version = "1.0";
    }
  }
  return rc;
}

int NasMount::mountPointFor(const NasMountReq& req, const std::string& prefix, std::string& mntpt,
                            std::vector<std::string>& created) {
  created.clear();
  const std::string client = req.getClientMountPoint();
  if (client.empty()) {
    if (vdsManager().getNextFreeMountPoint(prefix, mntpt) != 0) return 5207;
    created.push_back(mntpt);
    return 0;
  }
  // The request reader took only an absolute path outside the system folders; a mount
  // there must not hide what the folder holds.
  mntpt = client;
  bool exists;
  const bool dir = isDir(client, exists);
  if (exists && (!dir || !emptyDir(client))) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: mountpoint %s exists and is not an empty directory",
            "mountNas", client.c_str());
    return 5207;
  }
  // The device manager makes the folders and keeps which it made and which were there,
  // also across a restart: an unmount removes only the ones made for the mount.
  const std::vector<std::string> missing = missingDirs(client);
  std::vector<std::string> points{client}, dirs;
  const int rc = vdsManager().prepareForMount(points, dirs);
  for (const std::string& d : missing) {
    bool there;
    if (isDir(d, there)) created.push_back(d);
  }
  const int err = exists ? 0 : rc;
  // A folder the device manager made is 0755 already, set through its own descriptor: a
  // chmod by name here would follow a link swapped in since.
  if (created.empty() || created.front() != client) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create mountpoint. Error code: %d", "mountNas", err);
  }
  return 0;
}

void NasMount::giveBack(const std::vector<std::string>& created) {
  // Through the device manager, which then no longer counts them as its own.
  for (const std::string& d : created) vdsManager().releaseMountPoint(d, false, "", "");
}

int NasMount::mountNas() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NasMount: mount NAS share");
  replies_.clear();
  std::string prefix;
  int result = readShares("mountNas", prefix);
  if (result != 0) return result;

  for (const NasMountReq& req : requests_) {
    std::string mntpt;
    std::vector<std::string> created;
    if (mountPointFor(req, prefix, mntpt, created) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get free mountpoint", "mountNas");
      result = 5207;
      break;
    }
    // Written down first: a share mounted here is the unmount's to take down, even when
    // the agent goes before its reply. A point another share of the agent's is mounted on
    // looks like a free folder while that share is empty.
    const int claim = claimNasMount(mntpt);
    if (claim != 0) {
      if (claim > 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: mountpoint %s is already in use by a NAS mount",
                "mountNas", mntpt.c_str());
      giveBack(created);
      result = claim > 0 ? 5207 : 5208;
      break;
    }
    const int rc = mountShare(req, mntpt);
    if (rc != 0) noteNasMount(mntpt, false);
    claimDone(mntpt);
    if (rc != 0 && req.getType() != "nfs") {
      owner_->setErrorMsg("Error: " + LastError(rc).str());
      if (rc == 5)
        owner_->setErrorMsg(".  The specified user, " + req.getUsername() +
                            ", may not have sufficient privileges to mount the share or the credentials may be "
                            "invalid");
    }
    if (rc != 0) {
      giveBack(created);
      result = 5208;
      break;
    }
    Mounted m;
    m.reply.setMountPoint(mntpt);
    m.reply.setId(req.getId());
    m.reply.setServerName(req.getServerName());
    m.reply.setSharePath(req.getSharePath());
    m.reply.setShareType(req.getType());
    m.type = req.getType();
    m.createdDirs = created;
    replies_.push_back(m);
  }
  if (result != 0) {
    // Last mounted first: a share mounted inside an earlier one keeps that one busy.
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
      Mounted& m = *it;
      const std::string mntpt = m.reply.getMountPoint();
      const int urc = m.type == "nfs" ? umountNFS(mntpt) : umountSMB(mntpt);
      if (urc == 0) noteNasMount(mntpt, false);
      giveBack(m.createdDirs);
    }
  }
  return result;
}

int NasMount::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  x->addAttr("errorcode", code);
  if (code == 0) {
    for (Mounted& m : replies_) {
      XmlCommand* c = XmlCommand::deserialize(m.reply.toXml());
      if (c) x->addChild(c);
    }
  } else {
    std::string message = getQRNErrorMsg(static_cast<int>(code));
    const std::string collected = owner_->getErrorMsg();
    if (!collected.empty()) message += ".  " + collected;
    x->addAttr("message", message);
  }
  return send(*x, code, "NasMount: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// NasMountTest

std::string NasMountTest::smbOptions(const SMBMountReq& r) {
  // The mount's options without its version, each piece ending in a comma.
  std::string o = NasMount::smbOptions(r, "");
  o.erase(0, std::string("vers=,nomapposix,").size());
  std::string out;
  size_t start = 0;
  while (start < o.size()) {
    size_t end = o.find(',', start);
    if (end == std::string::npos) end = o.size();
    out += o.substr(start, end - start) + ",";
    start = end + 1;
  }
  return out;
}

int NasMountTest::mountNFS(const NFSMountReq& req, const std::string& mntpt) {
  int rc = vdsManager().hasNFSPackges();
  if (rc != 0) return rc;
  rc = vdsManager().hasNFSConnectivity(req.getServerName());
  if (rc != 0) return rc;
  return nfsAttempts(req, mntpt);
}

int NasMountTest::mountSMB(const SMBMountReq& req, const std::string& mntpt) {
  const std::string options = smbOptionsOf(req, smbOptions(req));
  return retried([&] {
    return vdsManager().mountSMB(req.getServerName(), req.getSharePath(), req.getUsername(), req.getPassword(), mntpt,
                                 options);
  });
}

int NasMountTest::mountIOTest(const std::string& path) { return vdsManager().mountIOTest(path); }

int NasMountTest::mountNas() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NasMountTest: mount NAS share");
  std::string prefix;
  int result = readShares("mountNas", prefix);
  if (result != 0) return result;

  for (const NasMountReq& req : requests_) {
    std::string mntpt;
    if (vdsManager().getNextFreeMountPoint(prefix, mntpt) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get free mountpoint", "mountNas");
      return 5207;
    }
    // Written down first, as by the mount: a share this test cannot take down again stays
    // the unmount's to take down.
    if (!noteNasMount(mntpt, true)) {
      vdsManager().releaseMountPoint(mntpt, false, "", "");
      return 5208;
    }
    const int rc = mountShare(req, mntpt);
    if (rc != 0) {
      noteNasMount(mntpt, false);
      vdsManager().releaseMountPoint(mntpt, false, "", "");
      return 5208;
    }
    // The test removes what it made on the share itself: nothing is removed here by name.
    const int io = mountIOTest(mntpt);
    if (umountShare(req, mntpt) == 0) {
      noteNasMount(mntpt, false);
      vdsManager().releaseMountPoint(mntpt, false, "", "");
    } else {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unmount %s, it stays mounted", "mountNas",
              mntpt.c_str());
    }
    if (io != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run IO test", "mountNas");
      return io;
    }
  }
  return 0;
}

int NasMountTest::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  if (code != 0) x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
  return send(*x, code, "NasMountTest: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// NasUnmount

std::string& NasUnmount::mountTable() {
  static std::string table;
  return table;
}

int NasUnmount::umountDev(const std::string& mountPoint) { return vdsManager().unmountMntpt(mountPoint, true, false); }

int NasUnmount::unmountNas() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NasUnmount: unmount NAS share");
  requests_.clear();
  XmlCommandPtr cmd(XmlCommand::deserialize(owner_->getMgmtxml()));
  if (!cmd) return 5001;
  const std::string prefix = cmd->optValue("prefix", "");
  const std::string snapname = cmd->optValue("snapname", "");
  for (XmlCommand* c = cmd->children; c; c = c->next) {
    if (c->name != "nas-share") continue;
    NasMountReq req;
    if (req.fromXml(c) != 0) return 5206;
    requests_.push_back(req);
  }
  if (prefix.empty() && snapname.empty() && requests_.empty()) return 5204;

  std::vector<std::string> devices;
  for (const NasMountReq& r : requests_) {
    devices.push_back(plainDevice(r.getUnixDev()));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: NAS Mount Device: %s", "unmountNas", devices.back().c_str());
  }

  // Only shares the NAS mount mounted: an administrator's mount of the same share, of any
  // share that ends in the snapshot's name or at a folder of such a name, is not the
  // agent's to take down.
  bool readable = false;
  const std::set<std::string> recorded = nasMounts(readable);
  if (!readable) return FSMntEnt::OPEN_FAILED;
  std::vector<std::string> unmountList;
  {
    std::unique_ptr<FSMntEnt> table(mountTable().empty() ? new FSMntEnt() : new FSMntEnt(mountTable()));
    if (!table->isOpen()) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Cannot read the mount table", "unmountNas");
      return FSMntEnt::OPEN_FAILED;
    }
    std::string mountPoint, device;
    bool network = false;
    while (table->nextMntEnt(mountPoint, device, network)) {
      if (!network) continue;
      device = plainDevice(device);
      const size_t slash = mountPoint.rfind('/');
      const std::string last = slash == std::string::npos ? mountPoint : mountPoint.substr(slash + 1);
      if (recorded.count(plainPoint(mountPoint)) == 0) continue;
      if (std::find(unmountList.begin(), unmountList.end(), mountPoint) != unmountList.end()) continue;
      const bool byName = !prefix.empty() && ofPrefix(last, prefix);
      const bool bySnap = !snapname.empty() && ofSnapshot(device, snapname);
      if (byName || bySnap) {
        unmountList.push_back(mountPoint);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding mountpoint %s to unmount list", "unmountNas",
                mountPoint.c_str());
        continue;
      }
      for (const std::string& d : devices) {
        if (d != device) continue;
        unmountList.push_back(mountPoint);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding mountDevice %s with mountpoint %s to unmount list",
                "unmountNas", device.c_str(), mountPoint.c_str());
        break;
      }
    }
  }
  // A share mounted inside another keeps the outer one busy: inner ones go first, the
  // rest in table order.
  std::map<std::string, size_t> inner;
  for (const std::string& m : unmountList) {
    const std::string below = plainPoint(m) + "/";
    size_t& n = inner[m];
    for (const std::string& o : unmountList)
      if (plainPoint(o).compare(0, below.size(), below) == 0) ++n;
  }
  std::stable_sort(unmountList.begin(), unmountList.end(), [&](const std::string& a, const std::string& b) {
    return inner.at(a) < inner.at(b);
  });
  for (const std::string& m : unmountList) {
    const int rc = umountDev(m);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unmount %s", "unmountNas", m.c_str());
      return rc;
    }
    noteNasMount(m, false);
    vdsManager().releaseMountPoint(m, false, "", "");
  }
  return 0;
}

int NasUnmount::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  return send(*x, code, "NasUnmount: Sending XML response to the client: %s ");
}

// ---------------------------------------------------------------------------------------
// NasExport and NasUnexportall

bool NasExportState::exportsSupported() {
  return vdsManager().nasNfsExportSupported() || vdsManager().nasSmbExportSupported();
}

int NasExportState::readVolumes(const char* opName) {
  requests_.clear();
  const std::string text = owner_->getMgmtxml();
  XmlCommandPtr cmd(XmlCommand::deserialize(text));
  if (!cmd) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to parse %s", opName, text.c_str());
    return 5001;
  }
  for (XmlCommand* m = cmd->children; m; m = m->next) {
    if (m->name != "modifyexports") continue;
    for (XmlCommand* v = m->children; v; v = v->next) {
      if (v->name != "exportvolume") continue;
      ExportVolume vol;
      if (vol.populateExportVolume(v) != 0) return 5206;
      requests_.push_back(vol);
    }
  }
  if (requests_.empty()) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "No exports specified");
    return 5205;
  }
  return 0;
}

std::vector<ExportClient> NasExport::nfsClients(const std::vector<ExportRule>& rules) {
  std::vector<ExportClient> clients;
  for (const ExportRule& r : rules) {
    if (!r.isNFS()) continue;
    const std::vector<ExportClient>& c = r.getExportClients();
    clients.insert(clients.begin(), c.begin(), c.end());
  }
  return clients;
}

namespace {
std::vector<ExportRule> smbRules(const std::vector<ExportRule>& rules) {
  std::vector<ExportRule> out;
  for (const ExportRule& r : rules)
    if (!r.isNFS()) out.push_back(r);
  return out;
}
}  // namespace

int NasExport::exportShare() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NasExport: export NAS share");
  replies_.clear();
  int rc = readVolumes("exportShare");
  if (rc != 0) return rc;
  // Nothing would be exported: say so rather than answer a success.
  if (!exportsSupported()) return 697;
  VdsManager& vds = vdsManager();
  for (ExportVolume& v : requests_) {
    if (v.getExportRules().empty())
      vds.forgetMountpoint(v.getMountPoint());
    else
      vds.persistMountpoint(v.getMountPoint());
  }
  for (ExportVolume& v : requests_) {
    const std::string path = v.getMountPath();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Export req for exportPath %s", path.c_str());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Validating NFS export");
    std::string error;
    rc = vds.validateNFSExports(path, nfsClients(v.getExportRules()), error);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed validating NFS exports - %d - %s", "exportShare", rc,
              error.c_str());
      return rc;
    }
    error.clear();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Validating SMB export");
    rc = vds.validateSMBExports(path, smbRules(v.getExportRules()), error);
    if (rc != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed validating SMB exports - %d - %s", "exportShare", rc,
              error.c_str());
      return rc;
    }
  }
  for (ExportVolume& v : requests_) {
    const std::string path = v.getMountPath();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Export req for exportPath %s", path.c_str());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Exporting via NFS");
    std::vector<ExportRule> readBack;
    vds.updateNFSExports(v.getMountPoint(), path, nfsClients(v.getExportRules()), true);
    vds.getNFSExports(path, readBack);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Exporting via SMB");
    vds.updateSMBExports(v.getMountPoint(), path, smbRules(v.getExportRules()), true);
    vds.getSMBExports(path, readBack);
    ExportVolume copy = v;
    copy.setExportRules(readBack);
    replies_.push_back(copy);
  }
  return 0;
}

int NasExport::sendXmlResponse(uint32_t code) {
  XmlCommandPtr x(baseReply(code));
  if (code != 0) {
    x->addAttr("message", getQRNErrorMsg(static_cast<int>(code)));
  } else {
    XmlCommand* map = new XmlCommand("exportedmap", 0u);
    for (const ExportVolume& v : replies_) map->addChild(v.toXmlNode());
    x->addChild(map);
  }
  return send(*x, code, "NasExport: Sending XML response to the client: %s ");
}

int NasUnexportall::unexportShare() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NasUnexportall: unexport NAS share");
  const int rc = readVolumes("unexportShare");
  if (rc != 0) return rc;
  if (!exportsSupported()) return 697;
  for (ExportVolume& v : requests_) {
    vdsManager().unexportAll(v.getMountPath(), true);
    vdsManager().forgetMountpoint(v.getMountPoint());
  }
  return 0;
}

int NasUnexportall::sendXmlResponse(uint32_t code) {
  // The appliance reads the answer under the export's opcode.
  XmlCommandPtr x(baseReply(code, "nasexport"));
  return send(*x, code, "NasUnexportall: Sending XML response to the client: %s ");
}
