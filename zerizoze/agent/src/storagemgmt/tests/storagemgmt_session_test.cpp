// The "storagemgmt" job through a real connection, with recording providers and device
// manager: what each operation hands to the services and the device manager, what it
// answers, and how the LUN removal waits for its follow-up request.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>

#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/SessionJobAdapter.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "providers/storagemgmt/StorageMgmtOperations.h"
#include "qrn/common/config/QRNErrors.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtController.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("StorageMgmtSession.*");

namespace {

using namespace agent_session_test;
namespace fs = boost::filesystem;

// Each reply is compared as a whole string, so this declaration stands at the head of every
// expected answer. The conversion test also expects it before each XML element that is handed to a
// service as text.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Everything the fakes were asked, in order, from every thread.
class Journal {
 public:
  // Called from the service threads as well as from test code, hence the lock. A line is appended
  // when the call makes it, so the order is the order in which callers got the lock.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> l(m_);
    lines_.push_back(line);
  }
  // Returns a copy, so a caller can walk the lines without holding the mutex while other threads
  // go on adding.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  // The lines that start with `op`.
  std::vector<std::string> of(const std::string& op) const {
    std::vector<std::string> out;
    // The match is anchored at the start of the line: of("lock") does not pick up "unlock", and
    // of("mountNFS") does not pick up "umountNFS". It is a plain prefix, though, so of("... F1")
    // would also match a line ending in "F10".
    for (const std::string& s : lines())
      if (s.compare(0, op.size(), op) == 0) out.push_back(s);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// One journal for the whole process, built on first use. It outlives the single test, so SetUp
// clears it, and tests clear it again where they count a second phase on its own.
Journal& journal() {
  static Journal j;
  return j;
}

// Writes LUNs as uuid[/type/localId], separated by commas. A LUN with uuid U1, type 3 and id 0:1:2
// followed by a plain U2 gives "U1/3/0:1:2,U2"; one without a uuid starts with the slash, as in
// "/4/1:0".
std::string lunList(const std::vector<LunDesc>& luns) {
  std::string s;
  for (const LunDesc& l : luns) {
    s += (s.empty() ? "" : ",") + l.lunUuid;
    if (!l.lunLocalId.empty()) s += "/" + std::to_string(l.lunIdType) + "/" + l.lunLocalId;
  }
  return s;
}

// The results the fake services give, by step name; 0 when not set.
struct Script {
  // The key is the step name without a provider, so both fake providers return the same result for
  // a step.
  std::map<std::string, int> results;
  std::set<std::string> refused;  // "<provider>:<step>" queued steps refused
  // How long each step sleeps before it writes its journal line.
  int stepMillis = 0;
};
// Guards script, which the service steps read from their own threads. It is not recursive: a
// function that holds it must not call scripted() or refuses().
std::mutex scriptMutex;
Script script;

// Looks the step up with find rather than operator[], so that asking for a step that was not set
// leaves the map unchanged and means success.
int scripted(const std::string& step) {
  std::lock_guard<std::mutex> l(scriptMutex);
  auto it = script.results.find(step);
  return it == script.results.end() ? 0 : it->second;
}

// Overrides the _Impl steps, so the real StorageMgmtService still does the queueing and the event
// handling around them. Each step records its provider name and arguments as one journal line and
// returns the scripted result. removeMappedLuns is the one queueing call that is replaced too, so
// that a test can have it refused.
class FakeService : public StorageMgmtService {
 public:
  FakeService(ServiceProvider* p, JobSession* s, std::string name) : StorageMgmtService(p, s), name_(std::move(name)) {}

  int removeMappedLuns(AsyncEvent<ExecutionContext>* e, const std::vector<LunDesc>& luns,
                       const std::vector<SanPortDetails>& ports, bool permanent, bool ignore,
                       const std::string& migrate) override {
    // A refusal is decided before anything is queued, so the refused provider leaves no journal
    // line. The event is still completed and the call also returns an error, so the caller sees
    // both.
    if (refuses("removeMappedLuns")) {
      // As a full queue does: the step that never runs completes its event.
      delete new RemoveMappedLuns_MO(e, this, luns, ports, permanent, ignore, migrate);
      return 5042;
    }
    return StorageMgmtService::removeMappedLuns(e, luns, ports, permanent, ignore, migrate);
  }

  int scanLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns, std::vector<SanPortDetails>&,
                    bool alternate) override {
    return step("scanLuns " + lunList(luns) + (alternate ? " alternate" : ""), "scanLuns");
  }
  int removeMappedLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                            std::vector<SanPortDetails>&, bool permanent, bool ignore,
                            const std::string& migrate) override {
    // The line reads, for example, "removeMappedLuns R1 permanent migrate=m1": LUNs first, then
    // the flags that are set, then the migrate type, which is written even when it is empty.
    const int rc = step("removeMappedLuns " + lunList(luns) + flags(permanent, ignore) + " migrate=" + migrate,
                        "removeMappedLuns");
    // A LUN named "H..." loses the appliance's connection while the follow-up is awaited.
    if (!luns.empty() && luns[0].lunUuid[0] == 'H' && name_ == "ProviderA") {
      // The session is reachable through the job adapter alone. If the context is of another type
      // or has no session, m stays null and the step simply goes on without touching the
      // connection.
      auto* adapter = dynamic_cast<SessionJobAdapter<SessionContext>*>(getSessionContext());
      ZjmEngineMessenger* m = adapter && adapter->session() ? adapter->session()->getEngineMessenger() : nullptr;
      // The delay lets this step return and the first reply go out before the messenger is marked
      // as awaiting a reconnect. The thread is detached because the step must not wait for it.
      if (m) std::thread([m]() {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          m->makeAwaitingReconnect();
        }).detach();
    }
    // The failure hangs on the LUN's name and not on the script, so that requests running at the
    // same time can have different results. The empty check comes first because luns[0] must
    // exist.
    return !luns.empty() && luns[0].lunUuid[0] == 'X' ? 5060 : rc;
  }
  int removeUnmappedLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                              std::vector<SanPortDetails>&, bool permanent, bool ignore) override {
    return step("removeUnmappedLuns " + lunList(luns) + flags(permanent, ignore), "removeUnmappedLuns");
  }
  int prepareVolumes_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns, bool mount) override {
    return step("prepareVolumes " + lunList(luns) + (mount ? " mount" : ""), "prepareVolumes");
  }
  int replaceLun_Impl(std::shared_ptr<ExecutionResult>, const std::string& src, const std::string& tgt) override {
    return step("replaceLun " + src + " " + tgt, "replaceLun");
  }
  int convert2Vm_Impl(std::shared_ptr<ExecutionResult>, const std::string& mountMap, const std::string& platform,
                      const std::string& source, const std::string& ip, const std::string& url,
                      const std::string& opaque, const std::string& diskMaps) override {
    // The opaque options and the disk maps stand in brackets, so that an empty argument shows up
    // as "[]" instead of vanishing between two spaces.
    return step("convert2Vm " + platform + " " + source + " " + ip + " " + url + " [" + opaque + "] " + mountMap +
                    " [" + diskMaps + "]",
                "convert2Vm");
  }
  int convert2VmCleanup_Impl(std::shared_ptr<ExecutionResult>, const std::string& platform, const std::string& source,
                             const std::string& diskMaps) override {
    return step("convert2VmCleanup [" + platform + "] [" + source + "] [" + diskMaps + "]", "convert2VmCleanup");
  }
  int createLayout2Vm_Impl(std::shared_ptr<ExecutionResult>, const std::string& path, std::string& diskMaps,
                           bool all) override {
    // Reads the file while the step runs and puts its content in the journal. This shows that the
    // layout was complete on disk when the service was called; a file that cannot be opened would
    // show as empty text.
    std::ifstream in(path, std::ios::binary);
    const std::string layout((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rc = step("createLayout2Vm " + path + (all ? " all " : " ") + layout, "createLayout2Vm");
    // One provider rewrites the map, as the device manager may.
    if (rc == 0 && name_ == "ProviderA") diskMaps = "<vminformation rewritten=\"yes\"/>";
    return rc;
  }

 private:
  // Each flag brings its own leading space, so a line with no flags has no trailing blank.
  static std::string flags(bool permanent, bool ignore) {
    return std::string(permanent ? " permanent" : "") + (ignore ? " ignoredeps" : "");
  }
  bool refuses(const std::string& step) {
    std::lock_guard<std::mutex> l(scriptMutex);
    return script.refused.count(name_ + ":" + step) > 0;
  }
  // Sleeps first and writes the journal line afterwards, so a line in the journal means that the
  // step has run to its end. The wait test relies on this order.
  int step(const std::string& line, const std::string& name) {
    int ms;
    {
      std::lock_guard<std::mutex> l(scriptMutex);
      // The value is copied under the lock and the lock is dropped before the sleep. Otherwise the
      // two providers' steps would wait for each other, and scripted() below, which takes the same
      // mutex, would deadlock.
      ms = script.stepMillis;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    journal().add(name_ + " " + line);
    return scripted(name);
  }
  std::string name_;
};

// Offers storage management and nothing else: the other create calls return an error and leave
// their output pointer untouched.
class FakeProvider : public ServiceProvider {
 public:
  explicit FakeProvider(const std::string& name) : ServiceProvider(name, name, 1, 0) {}
  bool isInstanceSupported(const std::string&) override { return false; }
  bool isServiceSupported(SERVICE_TYPE t) override { return t == STORAGEMGMT; }
  int createDiscoveryService(DiscoveryService**, JobSession*) override { return 22; }
  int createBackupService(BackupService**, JobSession*) override { return 22; }
  int createRestoreService(RestoreService**, JobSession*) override { return 22; }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 22; }
  // A new service is made for each call and the provider keeps no pointer to it; it passes to the
  // caller through out.
  int createStorageMgmtService(StorageMgmtService** out, JobSession* session) override {
    *out = new FakeService(this, session, name_);
    return 0;
  }
};

// The device manager: every call in the journal, results from the tables below.
class FakeVds : public DefaultVdsManager {
 public:
  // Remembers the manager in place before it installs itself, and the destructor puts that one
  // back. As the fixture holds the object as a member, each test starts with a fresh fake and the
  // real manager returns when the test ends.
  FakeVds() : previous_(&vdsManager()) { setVdsManager(this); }
  ~FakeVds() override { setVdsManager(previous_); }

  // The attempt is recorded even when it is refused, but locks grows just for a granted lock. A
  // test can so tell a lock that was asked for from one that is held.
  int lockDeviceManagerShared() override {
    journal().add("lock");
    if (lockResult == 0) ++locks;
    return lockResult;
  }
  int unlockDeviceManager() override {
    journal().add("unlock");
    // Nothing stops the count from going below zero, so an unlock without a matching lock shows up
    // in the tests that expect 0.
    --locks;
    return 0;
  }
  int cleanupStaleDevices(const std::vector<LunDesc>& valid, std::vector<LunDesc>& staleOut,
                          const std::vector<SanPortDetails>&) override {
    journal().add("cleanupStaleDevices " + lunList(valid));
    // The same canned list is returned on every call, whatever LUNs were given as valid, so two
    // calls report each stale device twice.
    staleOut = stale;
    return 0;
  }
  // Fills the list and returns the result independently, here and in the iSCSI and volume group
  // queries. A test can therefore combine an error with data, or success with an empty list.
  int queryFcHbaPorts(std::vector<HBAPort>& out) override {
    out = ports;
    return fcResult;
  }
  int queryIscsiAdapters(std::vector<IscsiAdapter>& out) override {
    out = adapters;
    return iscsiResult;
  }
  int LogonIscsiTarget(const std::string& target, const std::string& portal, bool logoff) override {
    journal().add("logon " + target + " " + portal + (logoff ? " logoff" : ""));
    return logonResult;
  }
  int getVolumeGroupInfo(std::vector<VolumeGroupInfo>& out) override {
    out = groups;
    return groupResult;
  }
  // Records the device paths it was asked for, which lets a test see how the job built them from
  // the request's volume group and volume names.
  int getLvmInfo(std::vector<std::string>& paths, std::vector<LvmInfo>& out) override {
    std::string s;
    for (const std::string& p : paths) s += " " + p;
    journal().add("getLvmInfo" + s);
    out = lvms;
    return 0;
  }
  // Picks a name from the running number and makes the folder. For the prefix "nasapp_ab_" the
  // first call gives "/kdr/mnt/nasapp_ab__mountpoint_1"; the double underscore comes from the
  // prefix's own last character. The number is not reset within a test, so later requests get
  // higher ones.
  int getNextFreeMountPoint(const std::string& prefix, std::string& mp) override {
    {
      std::lock_guard<std::mutex> l(m_);
      mp = "/kdr/mnt/" + prefix + "_mountpoint_" + std::to_string(++seq_);
    }
    journal().add("getNextFreeMountPoint " + prefix);
    // create_directories returns true just when it made a folder, so a name that already exists is
    // reported as an error instead of being handed out as free.
    return fs::create_directories(mp) ? 0 : 5427;
  }
  // Makes the folders, as the host's device manager does.
  int prepareForMount(std::vector<std::string>& points, std::vector<std::string>&) override {
    for (const std::string& p : points) {
      journal().add("prepareForMount " + p);
      fs::create_directories(p);
    }
    return 0;
  }
  int releaseMountPoint(std::string mp, bool, std::string, std::string) override {
    journal().add("releaseMountPoint " + mp);
    // rmdir removes an empty folder and fails on one with content, so a release can't delete files
    // that were there before.
    return ::rmdir(mp.c_str()) == 0 ? 0 : 5428;
  }
  // Every attempt is written down before its outcome is decided, so failed tries can be counted in
  // the journal.
  int mountNFS(const std::string& server, const std::string& path, const std::string&, const std::string&,
               const std::string& mntpt, const std::string& options) override {
    journal().add("mountNFS " + server + ":" + path + " " + mntpt + " " + options);
    // The sleep comes before the mutex is taken, so that a slow mount doesn't hold up the other
    // mounts and unmounts, just as a slow server would not.
    if (slowServers.count(server)) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::lock_guard<std::mutex> l(m_);
    // As the host's mount: a folder another file system is mounted on is busy.
    if (failingServers.count(server) || mounted.count(mntpt)) return 5184;
    mounted.insert(mntpt);
    return 0;
  }
  // Refuses while something is still mounted below the path, which makes a wrong order of
  // unmounting fail in the tests. The slash in the comparison matters: "/kdr/nas/p/c" keeps
  // "/kdr/nas/p" busy, while "/kdr/nas/pq" or the path itself would not.
  int umountNFS(const std::string& path) override {
    journal().add("umountNFS " + path);
    std::lock_guard<std::mutex> l(m_);
    for (const std::string& m : mounted)
      if (m.compare(0, path.size() + 1, path + "/") == 0) return 5386;
    mounted.erase(path);
    return 0;
  }
  int hasNFSPackges() override { return nfsPackages ? 0 : 1161; }
  int hasNFSConnectivity(const std::string& server) override {
    journal().add("hasNFSConnectivity " + server);
    return 0;
  }
  int mountIOTest(const std::string& path) override {
    // The device manager's test removes what it wrote before it returns.
    journal().add("mountIOTest " + path);
    return ioResult;
  }
  // Both flags are recorded but change nothing here. The result depends on two things: a mount
  // below the folder, or the folder being in the busy set.
  int unmountMntpt(const std::string& mntpt, bool deleteAll, bool force) override {
    journal().add("unmountMntpt " + mntpt + (deleteAll ? " all" : "") + (force ? " force" : ""));
    std::lock_guard<std::mutex> l(m_);
    // As the host's umount: a folder with a file system mounted below it is busy.
    for (const std::string& m : mounted)
      if (m.compare(0, mntpt.size() + 1, mntpt + "/") == 0) return 5386;
    if (busy.count(mntpt)) return 5386;
    mounted.erase(mntpt);
    return 0;
  }
  bool nasNfsExportSupported() override { return exports; }
  int persistMountpoint(std::string mp) override { return note("persistMountpoint " + mp); }
  int forgetMountpoint(std::string mp) override { return note("forgetMountpoint " + mp); }
  // Records the clients' names in the order in which they arrive, so the test can see how the job
  // joined the clients of several rules into one list.
  int validateNFSExports(const std::string& path, const std::vector<ExportClient>& clients, std::string&) override {
    std::string s;
    for (const ExportClient& c : clients) s += " " + c.getName();
    journal().add("validateNFSExports " + path + s);
    return validateResult;
  }
  // Just the number of rules is written; the export test sends no SMB rules and so expects 0.
  int validateSMBExports(const std::string& path, const std::vector<ExportRule>& rules, std::string&) override {
    journal().add("validateSMBExports " + path + " " + std::to_string(rules.size()));
    return 0;
  }
  int updateNFSExports(const std::string& mp, const std::string& path, const std::vector<ExportClient>&,
                       bool) override {
    return note("updateNFSExports " + mp + " " + path);
  }
  int updateSMBExports(const std::string& mp, const std::string& path, const std::vector<ExportRule>&,
                       bool) override {
    return note("updateSMBExports " + mp + " " + path);
  }
  int getNFSExports(const std::string& path, std::vector<ExportRule>&) override { return note("getNFSExports " + path); }
  int getSMBExports(const std::string& path, std::vector<ExportRule>&) override { return note("getSMBExports " + path); }
  int unexportAll(const std::string& path, bool) override { return note("unexportAll " + path); }

  int lockResult = 0;
  // Locks granted and not yet given back. 1 between a removal and its follow-up, 0 once the
  // session is over.
  int locks = 0;
  std::vector<LunDesc> stale;
  std::vector<HBAPort> ports;
  std::vector<IscsiAdapter> adapters;
  // One result per query or action, 0 meaning success; the lists beside them are returned whatever
  // the result.
  int fcResult = 0, iscsiResult = 0, logonResult = 0, groupResult = 0, ioResult = 0, validateResult = 0;
  std::vector<VolumeGroupInfo> groups;
  std::vector<LvmInfo> lvms;
  // The first two hold server names, the other two hold mount points. mounted is the fake's own
  // state, changed by the mount and unmount calls; the other sets are filled by the test before it
  // sends a request.
  std::set<std::string> failingServers, slowServers, busy, mounted;
  // The defaults describe a host that can mount NFS but cannot export, so the export test has to
  // switch exports on.
  bool nfsPackages = true;
  bool exports = false;

 private:
  // Common end of the calls whose result is 1. The job does not treat that as a failure: the
  // export test expects nasunexportall to be answered with OK although each unexportAll returned
  // it.
  int note(const std::string& line) {
    journal().add(line);
    return 1;
  }
  VdsManager* previous_;
  // Guards seq_ and mounted, which requests running side by side change from different threads.
  std::mutex m_;
  int seq_ = 0;
};

// Builds a successful reply. attrs goes before opcode, so it has to end with a space, as in
// "keepSession=\"true\" ". The attributes of the expected replies stand in alphabetical order, so
// a new one must be placed accordingly or the comparison fails.
std::string ok(const std::string& op, const std::string& attrs = "", const std::string& children = "") {
  const std::string head = "<storagemgmt " + attrs + "opcode=\"" + op + "\" value=\"OK\"";
  return kDecl + head + (children.empty() ? "/>" : ">" + children + "</storagemgmt>");
}
// The failed counterpart. before takes attributes that sort ahead of opcode, such as errorcode and
// message, and after those between opcode and value; each must end with a space.
std::string failed(const std::string& op, const std::string& before = "", const std::string& after = "") {
  return kDecl + "<storagemgmt " + before + "opcode=\"" + op + "\" " + after + "value=\"failed\"/>";
}

// Shared ground of the tests: two fake providers for the whole suite, and a fresh fake device
// manager, journal and script for each test. Requests go through the real agent session, and the
// tests look at the reply text, the journal and the state left in the fakes or on disk.
class StorageMgmtSession : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    AgentSessionTest::SetUpTestSuite();
    // When the base suite could not set up its environment there is no place for the
    // configuration, so nothing more is done here.
    if (!ready_) return;
    // The short heartbeat makes several of them fall into the pause of the follow-up test, and
    // makes a lost one show up soon.
    std::ofstream(dirs().configDir() + "/connector.conf") << "ChallengeClient = false\nHeartbeatInterval = 1\n";
    // Static because the provider list keeps bare pointers to them: they have to live as long as
    // the process may use that list. Having two of them shows that a step goes to every provider
    // and not just to the first.
    static FakeProvider a("ProviderA"), b("ProviderB");
    std::vector<ServiceProvider*>& list = KeldoraSingleton<ServiceProviderManager>::ref().getProviders();
    list.push_back(&a);
    list.push_back(&b);
    ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
  }

  void SetUp() override {
    AgentSessionTest::SetUp();
    // IsSkipped() has to be asked here, because a skip in the base SetUp returns to this function
    // and does not end it.
    if (IsSkipped()) return;
    journal().clear();
    std::lock_guard<std::mutex> l(scriptMutex);
    script = Script();
    // Generated mount points start from an empty folder in each test. /kdr/nas is not cleared, so
    // the tests use different folder names below it.
    fs::remove_all("/kdr/mnt");
    fs::create_directories(dirs().tmpDataDir());
  }

  // The cases side by side (sessions linger after their job).
  void checkReplies(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::vector<std::string> commands;
    for (const auto& c : cases) commands.push_back(c.first);
    // The answers come back in the order of the commands, so index i pairs a case with its reply
    // even though the requests run at the same time.
    const std::vector<std::string> got = replies(commands);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].second, got[i]) << cases[i].first;
  }

  // Built before SetUp and destroyed after TearDown, so the fake is in place for everything the
  // test's requests do.
  FakeVds vds_;
};

// Covers the operations that need no device manager lock. The well-formed requests must reach both
// providers with the right values; the malformed ones must be answered with failed and reach no
// provider.
TEST_F(StorageMgmtSession, LunStepsReachEveryServiceWithTheRequestsValues) {
  // Two stale devices, and the cleanup runs twice. They are gathered as 0:1, 0:2, 0:1, 0:2 and the
  // reply lists them in reverse, hence 0:2, 0:1, 0:2, 0:1.
  vds_.stale.resize(2);
  vds_.stale[0].lunLocalId = "0:1";
  vds_.stale[1].lunLocalId = "0:2";
  // What the cases pin down: "pci 0:1:2" arrives as type 3 with id 0:1:2, a LUN with nothing but
  // an hctl id is dropped, and mountVols counts when it is "yes" but not when it is "true".
  // replacelun wants exactly one source and a target with a uuid, and preparevolumes and
  // removeunmappedluns want at least one usable LUN.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<storagemgmt opcode=\"scanluns\" alternatehost=\"yes\"><lun uuid=\"U1\" localId=\"pci 0:1:2\"/>"
       "<lun localId=\"hctl 1\"/><lun uuid=\"U2\"/></storagemgmt>",
       ok("scanluns")},
      {"<storagemgmt opcode=\"preparevolumes\" mountVols=\"yes\"><lun uuid=\"P1\"/><lun uuid=\"P2\"/></storagemgmt>",
       ok("preparevolumes")},
      {"<storagemgmt opcode=\"preparevolumes\" mountVols=\"true\"><lun uuid=\"Q1\"/></storagemgmt>",
       ok("preparevolumes")},
      {"<storagemgmt opcode=\"replacelun\"><lun uuid=\"S1\"/><targetlun uuid=\"T1\"/></storagemgmt>",
       ok("replacelun")},
      {"<storagemgmt opcode=\"cleanupstaledevices\"><vscsilun vscsilun-cl=\"1:0\"/></storagemgmt>",
       ok("cleanupstaledevices", "", "<stalelun localId=\"0:2\"/><stalelun localId=\"0:1\"/>"
                                     "<stalelun localId=\"0:2\"/><stalelun localId=\"0:1\"/>")},
      {"<storagemgmt opcode=\"replacelun\"><lun uuid=\"S1\"/><lun uuid=\"S2\"/><targetlun uuid=\"T1\"/>"
       "</storagemgmt>",
       failed("replacelun")},
      {"<storagemgmt opcode=\"replacelun\"><lun uuid=\"S1\"/><targetlun/></storagemgmt>", failed("replacelun")},
      {"<storagemgmt opcode=\"preparevolumes\"><lun objectScsiId=\"x\"/></storagemgmt>", failed("preparevolumes")},
      {"<storagemgmt opcode=\"removeunmappedluns\"/>", failed("removeunmappedluns")},
  };
  checkReplies(cases);
  std::vector<std::string> expected = {
      "ProviderA scanLuns U1/3/0:1:2,U2 alternate", "ProviderB scanLuns U1/3/0:1:2,U2 alternate",
      "ProviderA prepareVolumes P1,P2 mount",       "ProviderB prepareVolumes P1,P2 mount",
      "ProviderA prepareVolumes Q1",                "ProviderB prepareVolumes Q1",
      "ProviderA replaceLun S1 T1",                 "ProviderB replaceLun S1 T1"};
  // The requests and the two providers run in parallel, so the journal order is not fixed; both
  // lists are sorted before they are compared. Comparing the full lists also proves that the four
  // refused requests started no step.
  std::vector<std::string> steps = journal().of("Provider");
  std::sort(steps.begin(), steps.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, steps);
  EXPECT_EQ(2u, journal().of("cleanupStaleDevices /4/1:0").size());
  // None of these requests takes the lock, not even the removeunmappedluns that is refused for
  // having no LUN.
  EXPECT_TRUE(journal().of("lock").empty());
}

TEST_F(StorageMgmtSession, AFailedStepAnswersFailed) {
  // An error from the services turns the answer into failed, and the number itself does not appear
  // in the reply.
  script.results["scanLuns"] = 5062;
  script.results["prepareVolumes"] = 5163;
  checkReplies({{"<storagemgmt opcode=\"scanluns\"><lun uuid=\"U1\"/></storagemgmt>", failed("scanluns")},
                {"<storagemgmt opcode=\"preparevolumes\"><lun uuid=\"U1\"/></storagemgmt>", failed("preparevolumes")}});
}

TEST_F(StorageMgmtSession, RemovalKeepsTheLockUntilItsFollowUp) {
  // A removal with a backupname also deletes that image's leftover "_restore-" files. Of those
  // made here, the two files of img1 must go. img1_other lacks the "_restore-" part, img10 is
  // another image with a similar name, and img1_restore-prepare is a folder, so these three stay.
  const std::string dir = dirs().tmpDataDir();
  for (const char* f : {"img1_restore-init", "img1_restore-mount_response", "img1_other", "img10_restore-init"})
    writeFile(dir + "/" + f, "<x/>");
  fs::create_directories(dir + "/img1_restore-prepare");
  // The request spells the attribute premanentUnmap, and that is the name the agent reads: the
  // journal line checked below contains "permanent" because of it.
  std::unique_ptr<Client> c = request(
      "<storagemgmt opcode=\"removeluns\" keepSession=\"true\" premanentUnmap=\"yes\" migrateType=\"m1\" "
      "backupname=\"img1\"><lun uuid=\"R1\"/></storagemgmt>");
  EXPECT_EQ(ok("removeluns", "keepSession=\"true\" "), c->next());
  // The reply is out but the lock is still held, so nobody else works on the devices between the
  // two halves of the removal.
  EXPECT_EQ(1, vds_.locks);
  for (const char* f : {"img1_restore-init", "img1_restore-mount_response"}) EXPECT_FALSE(exists(dir + "/" + f)) << f;
  for (const char* f : {"img1_other", "img10_restore-init", "img1_restore-prepare"}) EXPECT_TRUE(exists(dir + "/" + f));

  // Heartbeats keep the connection while the appliance unmaps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The follow-up brings its own LUN list. It names R2 in addition, and the journal must show
  // R1,R2, so the list of the first request is not used when a follow-up arrives.
  EXPECT_TRUE(c->send("<storagemgmt opcode=\"removeunmappedluns\" ignoreDependencies=\"true\"><lun uuid=\"R1\"/>"
                      "<lun uuid=\"R2\"/></storagemgmt>"));
  EXPECT_EQ(ok("removeunmappedluns"), c->next());
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ(0, vds_.locks);
  for (const char* p : {"ProviderA", "ProviderB"})
    EXPECT_EQ(1u, journal().of(std::string(p) + " removeMappedLuns R1 permanent migrate=m1").size()) << p;
  EXPECT_EQ(1u, journal().of("ProviderA removeUnmappedLuns R1,R2 ignoredeps").size());
  // One lock covers both requests; the follow-up continues under it and does not take its own.
  EXPECT_EQ(1u, journal().of("lock").size());
}

// Goes through the ways a removal can end. The agent removes the unmapped LUNs by itself when
// keepSession was asked for and the removal failed or the appliance closed without a follow-up. A
// wrong or unreadable follow-up gets a second, failed reply and no such fallback, and without
// keepSession there is none either.
TEST_F(StorageMgmtSession, RemovalEndings) {
  struct Case {
    const char* name;
    const char* attrs;
    // Any value other than 0 selects a LUN name with "X", and FakeService fails that removal.
    int removal;            // result of the mapped removal
    const char* followUp;   // null: the appliance closes
    std::string firstReply;
    std::string secondReply;
    bool fallback;          // the unmapped LUNs of the request are removed
  };
  const Case cases[] = {
      {"keep, closed", " keepSession=\"yes\"", 0, nullptr, ok("removeluns", "keepSession=\"true\" "), "", true},
      {"no keep, closed", "", 0, nullptr, ok("removeluns"), "", false},
      {"keep, wrong follow-up", " keepSession=\"true\"", 0, "<storagemgmt opcode=\"scanluns\"/>",
       ok("removeluns", "keepSession=\"true\" "), failed("removeluns"), false},
      {"keep, follow-up not xml", " keepSession=\"true\"", 0, "garbage", ok("removeluns", "keepSession=\"true\" "),
       failed("removeluns"), false},
      {"keep, removal failed", " keepSession=\"true\"", 5060, nullptr, failed("removeluns"), "", true},
      {"no keep, removal failed", "", 5060, nullptr, failed("removeluns"), "", false},
  };
  // Side by side, one LUN per case; a LUN named "X..." fails its mapped removal.
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // The index makes the LUN unique, so each case finds its own lines in the shared journal: the
    // first case uses F0, the fifth X4. The lookup is by prefix, so this holds while the index has
    // one digit.
    const std::string lun = (cases[i].removal ? "X" : "F") + std::to_string(i);
    clients.push_back(request(std::string("<storagemgmt opcode=\"removeluns\"") + cases[i].attrs + "><lun uuid=\"" +
                              lun + "\"/></storagemgmt>"));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    Client& c = *clients[i];
    EXPECT_EQ(k.firstReply, c.next());
    // Three ways to finish: send the follow-up and read the second reply, close from this side,
    // or, after a failed removal, see the agent close without waiting for a follow-up.
    if (k.followUp) {
      EXPECT_TRUE(c.send(k.followUp));
      EXPECT_EQ(k.secondReply, c.next());
      EXPECT_TRUE(c.closedByAgent());
    } else if (k.removal == 0) {
      c.close();
    } else {
      EXPECT_TRUE(c.closedByAgent());
    }
  }
  // The fallback runs after the client has gone, so there is no reply to wait for. The test polls
  // for up to ten seconds until no session is left, and looks at the journal after that.
  for (int i = 0; i < 100 && SessionContext::liveSessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string lun = (cases[i].removal ? "X" : "F") + std::to_string(i);
    EXPECT_EQ(cases[i].fallback ? 1u : 0u, journal().of("ProviderA removeUnmappedLuns " + lun).size()) << cases[i].name;
    EXPECT_EQ(cases[i].fallback ? 1u : 0u, journal().of("ProviderB removeUnmappedLuns " + lun).size()) << cases[i].name;
  }
  // However the six removals ended, each lock that was taken has been given back.
  EXPECT_EQ(0, vds_.locks);
}

// The first provider's step is queued and the second one's is refused. The job must not answer, or
// drop the lock, while the first is still running.
TEST_F(StorageMgmtSession, ARefusedStepWaitsForTheQueuedOnes) {
  script.refused.insert("ProviderB:removeMappedLuns");
  // Long enough that ProviderA's step is still asleep when ProviderB refuses. Its journal line is
  // written after the sleep, so finding the line right after the reply shows that the job waited.
  script.stepMillis = 300;
  std::unique_ptr<Client> c = request("<storagemgmt opcode=\"removeluns\"><lun uuid=\"W1\"/></storagemgmt>");
  EXPECT_EQ(failed("removeluns"), c->next());
  EXPECT_EQ(1u, journal().of("ProviderA removeMappedLuns W1").size());
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ(0, vds_.locks);
}

TEST_F(StorageMgmtSession, HeartbeatsLostWhileAwaitingTheFollowUp) {
  // The "H" in the LUN's name makes ProviderA's step cut the messenger off 300 milliseconds later,
  // when the agent is already waiting for the follow-up.
  std::unique_ptr<Client> c =
      request("<storagemgmt opcode=\"removeluns\" keepSession=\"true\"><lun uuid=\"H1\"/></storagemgmt>");
  EXPECT_EQ(ok("removeluns", "keepSession=\"true\" "), c->next());
  // The connection stays up, but the next heartbeat cannot go out: the agent removes
  // the unmapped LUNs, ends the job (5063) and closes.
  EXPECT_TRUE(c->closedByAgent());
  // Closing the connection and ending the session are separate, so the test waits for the session
  // to go before it counts steps and locks.
  for (int i = 0; i < 100 && SessionContext::liveSessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const char* p : {"ProviderA", "ProviderB"})
    EXPECT_EQ(1u, journal().of(std::string(p) + " removeUnmappedLuns H1").size()) << p;
  EXPECT_EQ(0, vds_.locks);
}

// Checks which parts of a conversion request are required and in which form the XML parts reach
// the services.
TEST_F(StorageMgmtSession, ConversionStepsGetTheRequestsTexts) {
  const std::string apps = "<applications><app name=\"a1\"><vol id=\"v1\"/></app></applications>";
  const std::string vm = "<vminformation><disk id=\"d1\"/></vminformation>";
  // The four attributes convertp2v can't do without. The first cases leave some out, or give an
  // empty appliance_ip, which counts as missing; the third has all four but no applications
  // element.
  const std::string four =
      "appliance_ip=\"10.0.0.9\" repos_base_url=\"http://r\" source_type=\"solaris\" target_platform=\"vmware\"";
  const std::string open = "<storagemgmt opcode=\"convertp2v\" ";
  checkReplies({
      {open + "target_platform=\"vmware\" appliance_ip=\"10.0.0.9\">" + apps + "</storagemgmt>", failed("convertp2v")},
      {open + "repos_base_url=\"http://r\" source_type=\"s\" target_platform=\"v\" appliance_ip=\"\">" + apps +
           "</storagemgmt>",
       failed("convertp2v")},
      {open + four + "/>", failed("convertp2v")},
      {open + four + " opaque_options=\"o#1\">" + apps + vm + "<applications other=\"x\"/></storagemgmt>",
       ok("convertp2v")},
      {open + four + ">" + apps + "</storagemgmt>", ok("convertp2v")},
      {"<storagemgmt opcode=\"validatep2v\"/>", ok("validatep2v")},
      {"<storagemgmt opcode=\"convert2vm_cleanup\"/>", ok("convert2vm_cleanup")},
      {"<storagemgmt opcode=\"convert2vm_cleanup\" target_platform=\"aws\" source_type=\"s\">" + vm +
           "</storagemgmt>",
       ok("convert2vm_cleanup")},
  });
  // Each XML part is handed on as a document of its own, with the declaration in front, and a part
  // that is absent becomes an empty string. Where the request holds two applications elements, the
  // first one is used. validatep2v is answered with OK and has no line here, since it starts no
  // step.
  std::vector<std::string> expected;
  for (const char* p : {"ProviderA", "ProviderB"}) {
    const std::string head = std::string(p) + " convert2Vm vmware solaris 10.0.0.9 http://r ";
    expected.push_back(head + "[o#1] " + kDecl + apps + " [" + kDecl + vm + "]");
    expected.push_back(head + "[] " + kDecl + apps + " []");
    expected.push_back(std::string(p) + " convert2VmCleanup [] [] []");
    expected.push_back(std::string(p) + " convert2VmCleanup [aws] [s] [" + kDecl + vm + "]");
  }
  std::vector<std::string> steps = journal().of("Provider");
  std::sort(steps.begin(), steps.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, steps);
}

TEST_F(StorageMgmtSession, LayoutFileReceivedInBand) {
  // Nine bytes long, which is the length the valid request announces.
  const std::string layout = "<layout/>";
  const std::string sum = std::to_string(inband::getDataCheckSum(layout));
  // Builds one request. An empty sending leaves that element out, and vm set to false leaves out
  // the vminformation, so each case can miss exactly one thing.
  auto req = [](const std::string& job, const std::string& sending, bool vm = true) {
    return "<storagemgmt opcode=\"createlayoutp2v\" jobname=\"" + job + "\" createallfslayout=\"true\">" +
           (vm ? "<vminformation id=\"m\"/>" : "") + (sending.empty() ? "" : "<sending " + sending + "/>") +
           "</storagemgmt>";
  };
  struct Case {
    std::string command;
    bool frame;  // the layout follows the request
    std::string reply;
  };
  // J2 is the complete request. The others each break one rule: a wrong checksum, ten bytes
  // announced for nine sent, no data at all, a slash in the job name, \"..\" as the file name,
  // length 0, no vminformation, no sending element. J4 to J8 carry no checksum, so they fail for
  // their own reason.
  const std::vector<Case> cases = {
      {req("J2", "filename=\"l.xml\" length=\"9\" fileindex=\"1\" filechecksum=\"" + sum + "\""), true,
       ok("createlayoutp2v", "", "<vminformation rewritten=\"yes\"/>")},
      {req("J3", "filename=\"l.xml\" length=\"9\" filechecksum=\"12345\""), true, failed("createlayoutp2v")},
      {req("J4", "filename=\"l.xml\" length=\"10\""), true, failed("createlayoutp2v")},
      {req("J5", "filename=\"l.xml\" length=\"9\""), false, failed("createlayoutp2v")},
      {req("a/b", "filename=\"l.xml\" length=\"9\""), true, failed("createlayoutp2v")},
      {req("J6", "filename=\"..\" length=\"9\""), true, failed("createlayoutp2v")},
      {req("J7", "filename=\"l.xml\" length=\"0\""), true, failed("createlayoutp2v")},
      {req("J8", "filename=\"l.xml\" length=\"9\"", false), true, failed("createlayoutp2v")},
      {req("J9", ""), true, failed("createlayoutp2v")},
  };
  std::vector<std::unique_ptr<Client>> clients;
  // The layout is sent straight after the request without waiting for an answer, because the
  // agent's single reply comes after it has dealt with the data.
  for (const Case& k : cases) {
    clients.push_back(request(k.command));
    if (k.frame) {
      EXPECT_TRUE(clients.back()->send(layout));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].reply, clients[i]->next()) << cases[i].command;
    EXPECT_TRUE(clients[i]->closedByAgent()) << cases[i].command;
  }
  const std::string tmp = dirs().tmpDataDir();
  // The received file stays in the job's folder after success. The refused cases must leave no
  // l.xml, and the job name "a/b" must not have made a folder "a".
  EXPECT_EQ(layout, readFile(tmp + "/J2/l.xml"));
  for (const char* j : {"J3", "J4", "J5", "J6", "J7", "J8", "J9"}) EXPECT_FALSE(exists(tmp + "/" + j + "/l.xml")) << j;
  EXPECT_FALSE(exists(tmp + "/a"));
  // Two lines in total: the refused requests reached no service. The word "all" comes from
  // createallfslayout.
  std::vector<std::string> steps = journal().of("Provider");
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ((std::vector<std::string>{"ProviderA createLayout2Vm " + tmp + "/J2/l.xml all " + layout,
                                      "ProviderB createLayout2Vm " + tmp + "/J2/l.xml all " + layout}),
            steps);
}

TEST_F(StorageMgmtSession, TheDeviceManagerLockRefused) {
  // With the lock refused, both removals have to stop before any provider is called. They must not
  // unlock either, since that would release a lock they don't hold.
  vds_.lockResult = 5596;
  checkReplies({{"<storagemgmt opcode=\"removeluns\"><lun uuid=\"L1\"/></storagemgmt>", failed("removeluns")},
                {"<storagemgmt opcode=\"removeunmappedluns\"><lun uuid=\"L1\"/></storagemgmt>",
                 failed("removeunmappedluns")}});
  EXPECT_TRUE(journal().of("Provider").empty());
  EXPECT_TRUE(journal().of("unlock").empty());
}

TEST_F(StorageMgmtSession, SanPortsIscsiAndVolumeQueries) {
  // The fibre channel query fails while the iSCSI query still finds an adapter, so the answer is
  // "partial": it carries the error together with what was found.
  vds_.fcResult = 5503;
  vds_.adapters.emplace_back("iqn.host:1", "", 0);
  vds_.logonResult = 0;
  // The fields after the name are extent size, total and free; empty ones are left out of the
  // reply, as for gamma. beta carries the entry keldorastagingvg and is missing from the
  // successful answer.
  vds_.groups = {{"alpha", "4", "100", "50", {}}, {"beta", "", "", "", {"keldorastagingvg"}}, {"gamma", "", "", "", {}}};
  vds_.lvms = {{"data", "vol1", "1024", {}}, {"data", "vol2", "2048", {}}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<storagemgmt opcode=\"getsanports\"/>",
       kDecl + "<storagemgmt errorcode=\"5503\" message=\"Keldora Connector: Failed to fetch FC HBA ports\" "
               "opcode=\"getsanports\" value=\"partial\"><IscsiAdapters><IscsiAdapter initiatorname=\"iqn.host:1\" "
               "portalport=\"0\"/></IscsiAdapters></storagemgmt>"},
      {"<storagemgmt opcode=\"logoniscsitarget\" target=\"iqn.t:1\" portal=\"10.0.0.1:3260\" logoff=\"true\"/>",
       ok("logoniscsitarget")},
      {"<storagemgmt opcode=\"volumegroupinfo\"/>",
       ok("volumegroupinfo", "",
          "<volumegroup name=\"gamma\"/>"
          "<volumegroup extentsize=\"4\" free=\"50\" name=\"alpha\" total=\"100\"/>")},
      {"<storagemgmt opcode=\"lvminfo\"><lvm vgName=\"data\" lvName=\"vol1\"/><lvm vgName=\"data\" "
       "lvName=\"vol2\"/></storagemgmt>",
       ok("lvminfo", "",
          "<lvm lvName=\"vol2\" size=\"2048\" vgName=\"data\"/><lvm lvName=\"vol1\" size=\"1024\" vgName=\"data\"/>")},
  };
  checkReplies(cases);
  // The logon goes to the device manager once and not once per provider.
  EXPECT_EQ((std::vector<std::string>{"logon iqn.t:1 10.0.0.1:3260 logoff"}), journal().of("logon"));
  // The paths are made from the request as /dev/<vgName>/<lvName> and asked for in a single call,
  // in request order, while the reply lists the volumes in reverse.
  EXPECT_EQ((std::vector<std::string>{"getLvmInfo /dev/data/vol1 /dev/data/vol2"}), journal().of("getLvmInfo"));

  // Now the iSCSI query fails, and the other one succeeds but has no ports. With nothing to report
  // the answer is "failed" and not "partial". The volume group query below fails but still returns
  // groups; its answer lists all three, beta included.
  vds_.fcResult = 0;
  vds_.iscsiResult = 5385;
  vds_.adapters.clear();
  vds_.groupResult = 5195;
  checkReplies({
      {"<storagemgmt opcode=\"getsanports\"/>",
       failed("getsanports",
              "errorcode=\"5385\" message=\"Keldora Connector: Failed to run iscsi session administration commands\" ")},
      {"<storagemgmt opcode=\"volumegroupinfo\"/>",
       kDecl + "<storagemgmt errorcode=\"5195\" message=\"Keldora Connector: Failed to find list of LVM volumes\""
               " opcode=\"volumegroupinfo\" value=\"failed\"><volumegroup name=\"gamma\"/><volumegroup name=\"beta\"/>"
               "<volumegroup extentsize=\"4\" free=\"50\" name=\"alpha\" total=\"100\"/></storagemgmt>"},
  });
}

// Derives path and id from the server's name, so a server is enough to recognise a share in the
// replies and the journal. attrs adds attributes to the element and props adds children.
std::string share(const std::string& server, const std::string& attrs = "", const std::string& props = "") {
  return "<nas-share servername=\"" + server + "\" sharepath=\"/vol/" + server + "\" type=\"nfs\" id=\"id-" + server +
         "\" " + attrs + ">" + props + "</nas-share>";
}

std::string nasMountReply(const std::string& server, const std::string& mountPoint) {
  return "<nas-mount id=\"id-" + server + "\" mountpoint=\"" + mountPoint + "\" servername=\"" + server +
         "\" sharepath=\"/vol/" + server + "\"/>";
}

TEST_F(StorageMgmtSession, NasMountAllOrNothing) {
  const std::string base = "<storagemgmt opcode=\"nasmount\" prefix=\"ab\">";
  // f2 sets the property ro to false, which has to turn the leading "ro" of the default options
  // into "rw". The reply lists the shares in reverse order of mounting.
  const std::vector<std::string> got = replies({base + share("f1") + share("f2", "", "<nas-mount-prop propName=\"ro\" "
                                                                                      "propValue=\"false\"/>") +
                                                "</storagemgmt>"});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(ok("nasmount", "errorcode=\"0\" ",
               nasMountReply("f2", "/kdr/mnt/nasapp_ab__mountpoint_2") +
                   nasMountReply("f1", "/kdr/mnt/nasapp_ab__mountpoint_1")),
            got[0]);
  const std::string defaults =
      "ro,soft,llock,intr,nosuid,vers=3,proto=tcp,rsize=1048576,wsize=1048576,async,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60";
  EXPECT_EQ((std::vector<std::string>{"mountNFS f1:/vol/f1 /kdr/mnt/nasapp_ab__mountpoint_1 " + defaults,
                                      "mountNFS f2:/vol/f2 /kdr/mnt/nasapp_ab__mountpoint_2 rw" + defaults.substr(2)}),
            journal().of("mountNFS"));
  EXPECT_EQ(2u, vds_.mounted.size());

  // The second share never mounts: three attempts, then the first goes again.
  journal().clear();
  // Makes the fake forget the two mounts, but their folders stay on disk. The check of /kdr/mnt
  // below therefore expects exactly these two.
  vds_.mounted.clear();
  vds_.failingServers.insert("bad");
  // One folder with a file in it and one empty folder. The first is refused as a mount point with
  // 5207; the second may be used, and has to survive the failed mount because the agent did not
  // make it.
  fs::create_directories("/kdr/nas/used");
  fs::create_directories("/kdr/nas/empty");
  writeFile("/kdr/nas/used/file", "x");
  const std::string refusedDir = "/kdr/nas/used";
  // The first three cases get as far as mounting and fail with 5208. The others are turned away
  // earlier: a folder in use, a relative path, no prefix, no shares, a server name with a blank, a
  // type in capitals, and a type that the host does not support.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + share("f3") + share("bad") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5208\" message=\"Keldora Connector: Failed to mount NAS share\" ")},
      {base + share("f4") + share("bad", "clientmountpoint=\"/kdr/nas/new/deep\"") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5208\" message=\"Keldora Connector: Failed to mount NAS share\" ")},
      {base + share("bad", "clientmountpoint=\"/kdr/nas/empty\"") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5208\" message=\"Keldora Connector: Failed to mount NAS share\" ")},
      {base + share("f5", "clientmountpoint=\"" + refusedDir + "\"") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5207\" message=\"Keldora Connector: Failed to get free mountpoint for mount\" ")},
      {base + share("f5", "clientmountpoint=\"kdr/relative\"") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5206\" message=\"Keldora Connector: Invalid NAS-share XML\" ")},
      {"<storagemgmt opcode=\"nasmount\">" + share("f6") + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5204\" message=\"Keldora Connector: Missing NAS mount prefix\" ")},
      {base + "</storagemgmt>",
       failed("nasmount", "errorcode=\"5205\" message=\"Keldora Connector: Missing NAS shares\" ")},
      {base + share("f7") + "<nas-share servername=\"a b\" sharepath=\"/x\" type=\"nfs\"/></storagemgmt>",
       failed("nasmount", "errorcode=\"5206\" message=\"Keldora Connector: Invalid NAS-share XML\" ")},
      {base + share("f8") + "<nas-share servername=\"s\" sharepath=\"/x\" type=\"NFS\"/></storagemgmt>",
       failed("nasmount", "errorcode=\"5206\" message=\"Keldora Connector: Invalid NAS-share XML\" ")},
      {base + share("f9") + "<nas-share servername=\"s\" sharepath=\"/x\" type=\"cifs\"/></storagemgmt>",
       failed("nasmount", "errorcode=\"697\" message=\"Host platform is not supported\" ")},
  };
  checkReplies(cases);
  // Three attempts for each failing share. The trailing parts of the paths keep apart the request
  // with a generated mount point and the one that named its own folder.
  EXPECT_EQ(3u, journal().of("mountNFS bad:/vol/bad /kdr/mnt/").size());
  EXPECT_EQ(3u, journal().of("mountNFS bad:/vol/bad /kdr/nas/new/deep ").size());
  // f3 and f4 were mounted before the bad share failed, and each is unmounted once.
  EXPECT_EQ(2u, journal().of("umountNFS /kdr/mnt/").size());
  // f7, f8 and f9 stand in front of a faulty share, yet they were not mounted: the whole request
  // is checked before the first mount.
  for (const char* s : {"f5", "f6", "f7", "f8", "f9"}) EXPECT_TRUE(journal().of(std::string("mountNFS ") + s).empty());
  EXPECT_TRUE(vds_.mounted.empty());
  // Only what the failed mounts made goes (the two first mounts stay); what was there stays.
  std::set<std::string> left;
  for (fs::directory_iterator it("/kdr/mnt"), end; it != end; ++it) left.insert(it->path().string());
  EXPECT_EQ((std::set<std::string>{"/kdr/mnt/nasapp_ab__mountpoint_1", "/kdr/mnt/nasapp_ab__mountpoint_2"}), left);
  EXPECT_FALSE(exists("/kdr/nas/new"));
  EXPECT_TRUE(exists("/kdr/nas/used/file"));
  EXPECT_TRUE(fs::is_directory("/kdr/nas/empty"));
  // The mount had to make two levels, and they are released from the deepest upwards, since a
  // folder with another inside it can't be removed. /kdr/nas was there before and is not touched.
  EXPECT_EQ((std::vector<std::string>{"releaseMountPoint /kdr/nas/new/deep", "releaseMountPoint /kdr/nas/new"}),
            journal().of("releaseMountPoint /kdr/nas/"));
}

// n2 is mounted inside n1's folder, and the third share fails. The undo has to go backwards: the
// fake refuses to unmount /kdr/nas/n while /kdr/nas/n/in is mounted, which would leave a mount
// behind.
TEST_F(StorageMgmtSession, NasMountUndoesInnerSharesFirst) {
  vds_.failingServers.insert("bad");
  checkReplies({{"<storagemgmt opcode=\"nasmount\" prefix=\"in\">" +
                     share("n1", "clientmountpoint=\"/kdr/nas/n\"") +
                     share("n2", "clientmountpoint=\"/kdr/nas/n/in\"") + share("bad") + "</storagemgmt>",
                 failed("nasmount", "errorcode=\"5208\" message=\"Keldora Connector: Failed to mount NAS share\" ")}});
  EXPECT_EQ((std::vector<std::string>{"umountNFS /kdr/nas/n/in", "umountNFS /kdr/nas/n"}),
            journal().of("umountNFS /kdr/nas/"));
  EXPECT_TRUE(vds_.mounted.empty());
}

TEST_F(StorageMgmtSession, NasMountsRacingForOneFolder) {
  // The first mount is still under way when the second names the same folder: the
  // second is refused, and the first's share stays the unmount's to take down.
  const std::string table = "/kdr/mnttab";
  writeFile(table, "");
  // mountTable() gives access to the path of the table that the unmount reads. Tests point it at a
  // file of their own and clear it at the end, so that the setting does not reach the next test.
  NasUnmount::mountTable() = table;
  vds_.slowServers.insert("slow");
  const std::string base = "<storagemgmt opcode=\"nasmount\" prefix=\"r\">";
  std::unique_ptr<Client> first =
      request(base + share("slow", "clientmountpoint=\"/kdr/nas/race\"") + "</storagemgmt>");
  // The slow mount takes 600 milliseconds, so after 200 the first request is in the middle of it
  // and the folder is already claimed but not yet listed as mounted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::unique_ptr<Client> second =
      request(base + share("quick", "clientmountpoint=\"/kdr/nas/race\"") + "</storagemgmt>");
  EXPECT_EQ(failed("nasmount", "errorcode=\"5207\" message=\"Keldora Connector: Failed to get free mountpoint for mount\" "),
            second->next());
  EXPECT_EQ(ok("nasmount", "errorcode=\"0\" ", nasMountReply("slow", "/kdr/nas/race")), first->next());
  // Writes the row that a host would show once the first mount is done, with tabs between share,
  // folder, type, options and time.
  writeFile(table, "slow:/vol/slow\t/kdr/nas/race\tnfs\tro\t0\n");
  journal().clear();
  checkReplies({{"<storagemgmt opcode=\"nasunmount\">" + share("slow") + "</storagemgmt>", ok("nasunmount")}});
  // Exactly one unmount, so the refused request did not take the folder out of the agent's own
  // record of mounts, without which the unmount would pass it over.
  EXPECT_EQ((std::vector<std::string>{"unmountMntpt /kdr/nas/race all"}), journal().of("unmountMntpt"));
  NasUnmount::mountTable().clear();
}

TEST_F(StorageMgmtSession, NasMountTestLeavesNothing) {
  vds_.ioResult = 5567;
  const std::string base = "<storagemgmt opcode=\"nasmounttest\" prefix=\"t\">";
  // A mount test uses a generated folder even when the share names its own, so /kdr/elsewhere must
  // not come into being.
  checkReplies({
      {base + share("r1", "clientmountpoint=\"/kdr/elsewhere\"") + "</storagemgmt>",
       failed("nasmounttest", "message=\"Keldora Connector: Mount test failed while writing test data to a file\" ")},
  });
  EXPECT_EQ((std::vector<std::string>{"mountIOTest /kdr/mnt/nasapp_t__mountpoint_1"}), journal().of("mountIOTest"));
  EXPECT_FALSE(exists("/kdr/elsewhere"));

  vds_.ioResult = 0;
  checkReplies({{base + share("r2") + share("r3") + "</storagemgmt>", ok("nasmounttest")}});
  // The journal was not cleared in between, so the three are r1, r2 and r3: shares are unmounted
  // and their folders released after a failed write test as well as after a good one.
  EXPECT_EQ(3u, journal().of("umountNFS /kdr/mnt/nasapp_t__mountpoint_").size());
  EXPECT_EQ(3u, journal().of("releaseMountPoint /kdr/mnt/nasapp_t__mountpoint_").size());
  EXPECT_TRUE(fs::is_empty("/kdr/mnt"));

  // Without the NFS packages the test fails before any mount is tried, and the folder made for it
  // is removed all the same.
  vds_.nfsPackages = false;
  journal().clear();
  checkReplies({{base + share("r4") + "</storagemgmt>",
                 failed("nasmounttest", "message=\"Keldora Connector: Failed to mount NAS share\" ")}});
  EXPECT_TRUE(journal().of("mountNFS").empty());
  EXPECT_TRUE(fs::is_empty("/kdr/mnt"));
}

// A mount is taken down when three things hold: it is in the mount table with a network type, it
// matches the request, and the agent's own list names its folder.
TEST_F(StorageMgmtSession, NasUnmountChoosesNetworkMounts) {
  const std::string table = "/kdr/mnttab";
  writeFile(table,
            "filer:/vol/a\t/kdr/mnt/nasapp_ab_3\tnfs\trw\t0\n"
            "filer:/vol/b\t/kdr/mnt/nasapp_abc_3\tnfs\trw\t0\n"
            "filer:/vol/c\t/kdr/mnt/nasapp_ab\tnfs\trw\t0\n"
            "/dev/dsk/c1t0d0s0\t/kdr/mnt/nasapp_ab_9\tufs\trw\t0\n"
            "filer:/vol/data/snap1/\t/kdr/mnt/s1\tnfs\trw\t0\n"
            "filer:/vol/data\t/kdr/mnt/d1\tnfs\trw\t0\n"
            "filer:/vol/busy\t/kdr/mnt/nasapp_zz_1\tnfs\trw\t0\n"
            // An administrator's own mounts: of the share, of a snapshot, at a folder of the
            // prefix's name. No NAS mount of the agent made them.
            "filer:/vol/data\t/srv/admin\tnfs\trw\t0\n"
            "filer:/vol/other/snap1\t/srv/adminsnap\tnfs\trw\t0\n"
            "filer:/vol/a\t/srv/nasapp_ab_5\tnfs\trw\t0\n");
  // The rows above are near misses as well as hits. For the prefix "ab" just nasapp_ab_3
  // qualifies: nasapp_abc_3 has another prefix, nasapp_ab lacks the underscore after it,
  // nasapp_ab_9 is a local ufs, and /srv/nasapp_ab_5 is not in the agent's list.
  NasUnmount::mountTable() = table;
  const std::string list = dirs().tmpDataDir() + "/nasmounts";
  // The agent's list of its own mounts. "/kdr/mnt/s1/" and "/kdr/mnt//d1" are written differently
  // from the table on purpose: paths have to be brought to one form before they are compared.
  writeFile(list,
            "/kdr/mnt/nasapp_ab_3\n/kdr/mnt/nasapp_abc_3\n/kdr/mnt/nasapp_ab\n/kdr/mnt/nasapp_ab_9\n/kdr/mnt/s1/\n"
            "/kdr/mnt//d1\n/kdr/mnt/nasapp_zz_1\n");
  const std::string nasShare = "<nas-share servername=\"filer\" sharepath=\"/vol/data\" type=\"nfs\"/>";
  vds_.busy.insert("/kdr/mnt/nasapp_zz_1");
  // Finding nothing to unmount, as with the prefix "none", is a success. A request without any
  // criterion fails, and so does one with an incomplete share, even though its prefix and its
  // other share are fine.
  checkReplies({
      {"<storagemgmt opcode=\"nasunmount\" prefix=\"ab\"/>", ok("nasunmount")},
      {"<storagemgmt opcode=\"nasunmount\" snapname=\"snap1\"/>", ok("nasunmount")},
      {"<storagemgmt opcode=\"nasunmount\">" + nasShare + "</storagemgmt>", ok("nasunmount")},
      {"<storagemgmt opcode=\"nasunmount\" prefix=\"none\"/>", ok("nasunmount")},
      {"<storagemgmt opcode=\"nasunmount\"/>", failed("nasunmount")},
      {"<storagemgmt opcode=\"nasunmount\" prefix=\"ab\">" + nasShare + "<nas-share servername=\"x\"/></storagemgmt>",
       failed("nasunmount")},
  });
  // The requests run side by side, so the order is open. The snapshot is matched as the last part
  // of the share's path with a trailing slash ignored, which leads from /vol/data/snap1/ to the
  // folder s1.
  std::vector<std::string> unmounts = journal().of("unmountMntpt");
  std::sort(unmounts.begin(), unmounts.end());
  EXPECT_EQ((std::vector<std::string>{"unmountMntpt /kdr/mnt/d1 all", "unmountMntpt /kdr/mnt/nasapp_ab_3 all",
                                      "unmountMntpt /kdr/mnt/s1 all"}),
            unmounts);
  journal().clear();
  // The folder is in the busy set, so the unmount is tried once and its failure reaches the reply.
  checkReplies({{"<storagemgmt opcode=\"nasunmount\" prefix=\"zz\"/>", failed("nasunmount")}});
  EXPECT_EQ((std::vector<std::string>{"unmountMntpt /kdr/mnt/nasapp_zz_1 all"}), journal().of("unmountMntpt"));
  EXPECT_TRUE(journal().of("releaseMountPoint").empty());
  // What was taken down leaves the list; what stays mounted stays in it.
  std::ifstream in(list);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The rewritten list is sorted. The three folders that were unmounted are gone, and nasapp_zz_1
  // is still there because its unmount failed, so a later request can try again.
  EXPECT_EQ("/kdr/mnt/nasapp_ab\n/kdr/mnt/nasapp_ab_9\n/kdr/mnt/nasapp_abc_3\n/kdr/mnt/nasapp_zz_1\n", kept);
  // A table or a list of the agent's mounts that cannot be read shows nothing mounted,
  // not that the shares went down.
  NasUnmount::mountTable() = "/kdr/no-such-mnttab";
  journal().clear();
  checkReplies({{"<storagemgmt opcode=\"nasunmount\" prefix=\"zz\"/>", failed("nasunmount")}});
  NasUnmount::mountTable() = table;
  // A folder in place of the list can't be read as a file. Both requests have to fail without
  // trying an unmount, since the agent can't tell which mounts are its own.
  fs::remove(list);
  fs::create_directories(list);
  checkReplies({{"<storagemgmt opcode=\"nasunmount\" prefix=\"zz\"/>", failed("nasunmount")},
                {"<storagemgmt opcode=\"nasunmount\" prefix=\"ab\"/>", failed("nasunmount")}});
  EXPECT_TRUE(journal().of("unmountMntpt").empty());
  // tmpDataDir is not emptied between tests, so the folder has to go or the next test could not
  // write its list there.
  fs::remove(list);
  NasUnmount::mountTable().clear();
}

TEST_F(StorageMgmtSession, NasUnmountTakesInnerSharesFirst) {
  // Shares mounted one inside the other stand outer first in the table.
  const std::string table = "/kdr/mnttab";
  writeFile(table,
            "filer:/vol/p\t/kdr/nas/p\tnfs\trw\t0\n"
            "filer:/vol/c\t/kdr/nas/p/c\tnfs\trw\t0\n"
            "filer:/vol/q\t/kdr/nas/q\tnfs\trw\t0\n");
  NasUnmount::mountTable() = table;
  writeFile(dirs().tmpDataDir() + "/nasmounts", "/kdr/nas/p\n/kdr/nas/p/c\n/kdr/nas/q\n");
  // Tells the fake that all three are mounted, so that it refuses to unmount p as long as p/c is
  // there. Following the order of the table would fail.
  vds_.mounted = {"/kdr/nas/p", "/kdr/nas/p/c", "/kdr/nas/q"};
  std::string shares;
  for (const char* v : {"p", "c", "q"})
    shares += std::string("<nas-share servername=\"filer\" sharepath=\"/vol/") + v + "\" type=\"nfs\"/>";
  checkReplies({{"<storagemgmt opcode=\"nasunmount\">" + shares + "</storagemgmt>", ok("nasunmount")}});
  const std::vector<std::string> order = journal().of("unmountMntpt");
  // Gives the position of an unmount in the journal, or the end when there is none. A missing
  // outer unmount would pass the comparison, so the count of three is checked as well.
  const auto at = [&](const char* p) { return std::find(order.begin(), order.end(), std::string("unmountMntpt ") + p); };
  EXPECT_EQ(3u, order.size());
  EXPECT_TRUE(at("/kdr/nas/p/c all") < at("/kdr/nas/p all"));
  EXPECT_TRUE(vds_.mounted.empty());
  NasUnmount::mountTable().clear();
}

TEST_F(StorageMgmtSession, NasExportWhereTheHostExports) {
  // V1 has two NFS rules with three clients and a folder below its mount point; V2 and V3 have no
  // rules, and V3 stands in a second modifyexports element, which has to be processed like the
  // first.
  const std::string volumes =
      "<modifyexports><exportvolume objectid=\"V1\" mountpoint=\"/mnt/a\" subdirpath=\"data\"><exportrule "
      "protocol=\"nfs\"><client name=\"hostA\"/><client name=\"hostB\"/></exportrule><exportrule protocol=\"nfs\">"
      "<client name=\"hostC\"/></exportrule></exportvolume><exportvolume objectid=\"V2\" mountpoint=\"/mnt/b\"/>"
      "</modifyexports><modifyexports><exportvolume objectid=\"V3\" mountpoint=\"/mnt/c\"/></modifyexports>";
  // On a host that cannot export, both requests are refused before any validation. The answer to
  // nasunexportall carries the opcode nasexport, here and in the successful case further down.
  checkReplies({{"<storagemgmt opcode=\"nasexport\">" + volumes + "</storagemgmt>",
                 failed("nasexport", "message=\"Host platform is not supported\" ")},
                {"<storagemgmt opcode=\"nasunexportall\">" + volumes + "</storagemgmt>", failed("nasexport")}});
  EXPECT_TRUE(journal().of("validate").empty());

  vds_.exports = true;
  journal().clear();
  const std::vector<std::string> got = replies({"<storagemgmt opcode=\"nasexport\">" + volumes + "</storagemgmt>"});
  // The reply is parsed instead of compared as text, because what matters here is the shape and
  // the order of the volumes, which is the reverse of the request's.
  XmlCommandPtr x(XmlCommand::deserialize(got[0]));
  ASSERT_TRUE(x && x->children && x->children->name == "exportedmap");
  std::vector<std::string> order;
  for (XmlCommand* v = x->children->children; v; v = v->next) order.push_back(v->optValue("objectid", ""));
  EXPECT_EQ((std::vector<std::string>{"V3", "V2", "V1"}), order);
  // One request alone, so the full order is fixed: first the mount points are persisted for a
  // volume with rules or forgotten for one without, then every volume is validated, and then the
  // exports are updated volume by volume. The clients appear as hostC, hostA, hostB: the rules are
  // taken last to first, with the clients inside a rule in their own order.
  EXPECT_EQ((std::vector<std::string>{"persistMountpoint /mnt/a", "forgetMountpoint /mnt/b", "forgetMountpoint /mnt/c",
                                      "validateNFSExports /mnt/a/data hostC hostA hostB",
                                      "validateSMBExports /mnt/a/data 0", "validateNFSExports /mnt/b",
                                      "validateSMBExports /mnt/b 0", "validateNFSExports /mnt/c",
                                      "validateSMBExports /mnt/c 0", "updateNFSExports /mnt/a /mnt/a/data",
                                      "getNFSExports /mnt/a/data", "updateSMBExports /mnt/a /mnt/a/data",
                                      "getSMBExports /mnt/a/data", "updateNFSExports /mnt/b /mnt/b",
                                      "getNFSExports /mnt/b", "updateSMBExports /mnt/b /mnt/b", "getSMBExports /mnt/b",
                                      "updateNFSExports /mnt/c /mnt/c", "getNFSExports /mnt/c",
                                      "updateSMBExports /mnt/c /mnt/c", "getSMBExports /mnt/c"}),
            journal().lines());

  // As all volumes are validated before the first update, one error must leave the exports of all
  // of them unchanged. nasunexportall is not held up by it and runs once for each of the three
  // volumes.
  vds_.validateResult = 5190;
  journal().clear();
  checkReplies({{"<storagemgmt opcode=\"nasexport\">" + volumes + "</storagemgmt>",
                 failed("nasexport", "message=\"" + std::string(getQRNErrorMsg(5190)) + "\" ")},
                {"<storagemgmt opcode=\"nasunexportall\">" + volumes + "</storagemgmt>", ok("nasexport")}});
  EXPECT_TRUE(journal().of("update").empty());
  EXPECT_EQ(3u, journal().of("unexportAll").size());
}

}  // namespace
