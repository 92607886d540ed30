#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/CurrentJobName.h"
#include "framework/src/ProviderManagedService.h"
#include "framework/src/SessionJobAdapter.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/ZERIzoze.h"

TEST(JobDispatcherMask, HidesEverySecretOfTheLogCopy) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<a policyoptions=\"password#abc|x#y\"/>", "<a policyoptions=\"password#***|x#y\"/>"},
      {"<a password=\"pw\" b=\"c\"/>", "<a password=\"**\" b=\"c\"/>"},
      {"<a b=\"c\" password='pw' d=\"e\"/>", "<a b=\"c\" password='**' d=\"e\"/>"},
      {"<a authpassword = \"pw\"/>", "<a authpassword = \"**\"/>"},
      {"<a TARGET_DBUSER_PASSWD=\"t1\" ZephraPassword=\"z2\" CHAPPassword=\"c3\" q=\"1\"/>",
       "<a TARGET_DBUSER_PASSWD=\"**\" ZephraPassword=\"**\" CHAPPassword=\"**\" q=\"1\"/>"},
      // The SAP scripts' passwords, in "arguments" elements of their own.
      {"<s><arguments SRC_USER_PASSWD=\"pw1\"/><arguments UTILITYDB_PASSWD=\"u2\"/><arguments DB=\"H\"/></s>",
       "<s><arguments SRC_USER_PASSWD=\"***\"/><arguments UTILITYDB_PASSWD=\"**\"/><arguments DB=\"H\"/></s>"},
      {"<s args=\"-password &quot;pw&quot; -x\"/>", "<s args=\"-password &quot;**&quot; -x\"/>"},
      {"<s><arguments SRC_USER_PASSWD='pw1'/><arguments TARGET_DBUSER_PASSWD = \"t2\"/><arguments DB='H'/></s>",
       "<s><arguments SRC_USER_PASSWD='***'/><arguments TARGET_DBUSER_PASSWD = \"**\"/><arguments DB='H'/></s>"},
      // The share identifier counts as a secret only in a NAS export.
      {"<s opcode=\"nasexport\" uuid=\"u-1\"/>", "<s opcode=\"nasexport\" uuid=\"***\"/>"},
      {"<s opcode=\"nasmount\" uuid=\"u-1\"/>", "<s opcode=\"nasmount\" uuid=\"u-1\"/>"},
      // An export user's password travels in its "uuid": hidden in every request that names
      // export users (the unexport reads the same volumes), in either quoting.
      {"<s opcode=\"nasunexportall\"><user name=\"u1\" uuid=\"pw1\"/><lun uuid=\"L1\"/></s>",
       "<s opcode=\"nasunexportall\"><user name=\"u1\" uuid=\"***\"/><lun uuid=\"L1\"/></s>"},
      {"<s opcode='nasexport'><user uuid = 'p\"w' name='u'/></s>",
       "<s opcode='nasexport'><user uuid = '***' name='u'/></s>"},
      {"<s><user\nuuid=\"pw\"/><username uuid=\"x\"/></s>", "<s><user\nuuid=\"**\"/><username uuid=\"x\"/></s>"},
      {"<s><user a=\"<user uuid=\"pw<lun uuid=\"L\"/></s>", "<s><user a=\"<user uuid=\"**<lun uuid=\"L\"/></s>"},
      {"<x><password type=\"encrypt\">abc</password></x>", "<x><password type=\"encrypt\"*****/password></x>"},
      // Base64 holds "/": the value does not end there.
      {"<x><password type=\"encrypt\">a/bc+d/e=</password></x>",
       "<x><password type=\"encrypt\"***********/password></x>"},
      // Encrypted values are Base64 text, which may hold "/".
      {"<x><password type=\"encrypt\">ab/cd+EF==</password></x>",
       "<x><password type=\"encrypt\"************/password></x>"},
      // Any option the appliance marks as secret, whatever its name and quoting; the marker
      // is read case-sensitively, as the option sets read it.
      {"<p><dbpwd type=\"encrypt\">Sekr3t</dbpwd><sid>ORA1</sid></p>",
       "<p><dbpwd type=\"encrypt\">******</dbpwd><sid>ORA1</sid></p>"},
      {"<p><o n=\"1\" type = 'encrypt'>a/b<c</o></p>", "<p><o n=\"1\" type = 'encrypt'>***<c</o></p>"},
      {"<p><o type=\"Encrypt\">plain</o><e type=\"encrypt\"/></p>",
       "<p><o type=\"Encrypt\">plain</o><e type=\"encrypt\"/></p>"},
      {"<hello-connector/>", "<hello-connector/>"},
      // XML allows either quote and blanks around "=".
      {"<preflight op='switch' password='s3cret'/>", "<preflight op='switch' password='******'/>"},
      {"<a password = \"pw\" b=\"c\"/>", "<a password = \"**\" b=\"c\"/>"},
      // Every key whose get is masked: in whatever case and quoting the request uses.
      {"<connectorconfiguration opcode=\"set\" parameter=\"SharedSecret\" value=\"s3cret\"/>",
       "<connectorconfiguration opcode=\"set\" parameter=\"SharedSecret\" value=\"******\"/>"},
      {"<connectorconfiguration value='t0tp' parameter='TOTPB' opcode='set'/>",
       "<connectorconfiguration value='****' parameter='TOTPB' opcode='set'/>"},
      {"<connectorconfiguration opcode=\"set\" parameter=\"sharedsecret\" value = \"abc\"/>",
       "<connectorconfiguration opcode=\"set\" parameter=\"sharedsecret\" value = \"***\"/>"},
      {"<connectorconfiguration opcode=\"set\" parameter=\"LogSize\" value=\"30\"/>",
       "<connectorconfiguration opcode=\"set\" parameter=\"LogSize\" value=\"30\"/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, JobDispatcher::maskCommandForLog(c.in)) << c.in;
}

TEST(JobDispatcherConfig, ProtectedKeysIgnoreLetterCase) {
  for (const char* k : {"SharedSecret", "totpb", "challengeclient", "CertificateFile", "PreviousCertificatesPath",
                        "CurrentCertificatesPath", "NewCertificatesPath", "SSLCipherList", "EnableCrlCheck", "ip",
                        "PORT", "HostId"})
    EXPECT_TRUE(JobDispatcher::isProtectedConfigKey(k)) << k;
  for (const char* k : {"LogSize", "HeartbeatInterval", "EnableCore", "NoSuchKey", ""})
    EXPECT_FALSE(JobDispatcher::isProtectedConfigKey(k)) << k;
}

TEST(JobDispatcherClasses, RootNamesMapExactly) {
  JobDispatcher d(nullptr);
  EXPECT_EQ(JobDispatcher::JOBCLASS_DISCOVERY, d.convertJobClass("discover"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_BACKUP, d.convertJobClass("backup-start"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_HELLOCONNECTOR, d.convertJobClass("hello-connector"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_CONNECTOR_CONFIGURATION, d.convertJobClass("connectorconfiguration"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_UNKNOWN, d.convertJobClass("Discover"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_UNKNOWN, d.convertJobClass("agent-startinitialization"));
  EXPECT_EQ(JobDispatcher::JOBCLASS_UNKNOWN, d.convertJobClass(""));
}

TEST(AgentVersion, MajorNumber) {
  EXPECT_EQ(10, getMajorVersion("10.0.5.6690"));
  EXPECT_EQ(11, getMajorVersion("11.0.0.1"));
  EXPECT_EQ(9, getMajorVersion("9"));
  EXPECT_EQ(0, getMajorVersion(""));
  EXPECT_EQ(0, getMajorVersion("v10.1"));
}

TEST(SessionRegistration, JobNameJoinsTheHeaderOnceKnownAndStays) {
  auto* s = new SessionContext;
  std::thread t([s]() {
    SessionContext::SessionRegistration reg(s);
    EXPECT_EQ(s, SessionContext::get());
    char buf[16];
    buf[0] = '\0';
    reg.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, buf, sizeof buf);
    EXPECT_STREQ("", buf);
    s->setJobName("Job_1234567890123456");
    EXPECT_EQ("Job_1234567890123456", CurrentJobName::get()->getJobName());
    reg.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, buf, sizeof buf);
    EXPECT_STREQ("Job_12345678901", buf);  // cut to the room left
    s->setJobName("Job_other");
    reg.addToHeader(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, buf, sizeof buf);
    EXPECT_STREQ("Job_12345678901", buf);
  });
  t.join();
  EXPECT_EQ(nullptr, SessionContext::get());
  s->reactor(nullptr);
  delete s;
}

TEST(SessionContext, IpAddressOfAnAddressText) {
  const struct {
    const char* text;
    const char* ip;
  } cases[] = {
      {"10.1.2.3:40001", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"[::1]:5106", "::1"},
      {"[fe80::1:2]:40001", "fe80::1:2"},
      {"[::ffff:127.0.0.2]:40001", "127.0.0.2"},
      {"[::FFFF:10.0.0.5]:1", "10.0.0.5"},
      {"[::ffff:1:2]:40001", "::ffff:1:2"},
      {"[::]:5106", "::"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ip, SessionContext::ipOf(c.text)) << c.text;
}

TEST(SessionContext, CancelFlagAndTerminatingState) {
  SessionContext s;
  EXPECT_FALSE(s.isCancelRequested());
  s.setCancelRequested();
  EXPECT_TRUE(s.isCancelRequested());
  EXPECT_FALSE(s.isTerminating());
  s.setProcessingState(1);
  EXPECT_TRUE(s.isTerminating());
  s.reactor(nullptr);
}

TEST(SessionContext, DBLogStatesOfTheSameApplicationUnderTheListLock) {
  SessionContext db, log, other;
  db.setJobName("Job_db");
  db.setJobAppId("4711");
  db.setDbType("db");
  log.setJobName("Job_log");
  log.setJobAppId("4711");
  log.setDbType("log");
  other.setJobName("Job_other");
  other.setJobAppId("815");
  other.setDbType("log");
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    SC_List.push_back(&other);
    SC_List.push_back(&log);
    SC_List.push_back(&db);
  }
  SessionJobAdapter<SessionContext> adapter(&db);
  int calls = 0;
  EXPECT_TRUE(adapter.withDBLogStates([&](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
    ++calls;
    int busy = 0;
    std::thread([&busy]() {
      busy = SessionContext::sclMtx.tryacquire();
      if (busy == 0) SessionContext::sclMtx.release();
    }).join();
    EXPECT_EQ(-1, busy) << "records used without the list lock";
    EXPECT_EQ(&db.getDBLogSyncState(), &own);
    ASSERT_EQ(1u, peers.size());
    EXPECT_EQ("Job_log", peers[0].jobName);
    EXPECT_EQ("log", peers[0].dbType);
    own.setJobCRState(ENTERED);
    peers[0].state->setStagingDBLogLocation("/kdr/stage/PROD/archivelog");
    peers[0].state->setDBBackupState(DBBACKUP_DBSTARTED);
  }));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(ENTERED, db.getDBLogSyncState().getJobCRState());
  EXPECT_EQ("/kdr/stage/PROD/archivelog", log.getDBLogSyncState().getStagingDBLogLocation());
  EXPECT_EQ(DBBACKUP_DBSTARTED, log.getDBLogSyncState().getDBBackupState());
  EXPECT_EQ(NOT_ENTERED, other.getDBLogSyncState().getJobCRState());
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    SC_List.remove(&db);
    SC_List.remove(&log);
    SC_List.remove(&other);
  }
  // Out of the list a session still has its own record, and sees no one.
  SessionJobAdapter<SessionContext> alone(&log);
  EXPECT_TRUE(alone.withOwnDBLogState([](DBLogSyncState& own) { own.setCopyState(LOGCOPY_ENTERED); }));
  EXPECT_EQ(LOGCOPY_ENTERED, log.getDBLogSyncState().getCopyState());
  for (SessionContext* s : {&db, &log, &other}) s->reactor(nullptr);
}

// Which other sessions a job meets as jobs of its own database. A command may come
// without an application id: such jobs are not one database with every other job that
// lacks one, or a log job would copy its logs onto another database's staging disk.
TEST(SessionContext, DBLogPeersAreJobsOfTheSameDatabaseOnly) {
  struct Case {
    const char* what;
    const char* ownId;
    const char* ownApp;
    const char* otherId;
    const char* otherApp;
    bool peer;
    const char* ownKey = "";  // the controller's key of its applications, when it gives one
    const char* otherKey = "";
  } cases[] = {
      {"same id", "4711", "PROD", "4711", "PROD", true},
      {"same id, other application text", "4711", "PROD", "4711", "PROD#/u01", true},
      {"other id", "4711", "PROD", "815", "PROD", false},
      {"only one has an id", "4711", "PROD", "", "PROD", false},
      {"no ids, other databases", "", "PROD", "", "TEST", false},
      {"no ids, same database", "", "PROD", "", "PROD", true},
      {"no ids, no applications", "", "", "", "", false},
      {"no ids, other applications whose names join alike", "", "/u01/data", "", "/u01/data", false, "9:/u01/data",
       "4:/u015:/data"},
      {"no ids, the same applications", "", "/u01/data", "", "/u01/data", true, "4:/u015:/data", "4:/u015:/data"},
  };
  for (const Case& c : cases) {
    SessionContext own, other;
    own.setJobName("Job_own");
    own.setJobAppId(c.ownId);
    own.setJobAppString(c.ownApp);
    own.setJobAppKey(c.ownKey);
    own.setDbType("db");
    other.setJobName("Job_other");
    other.setJobAppId(c.otherId);
    other.setJobAppString(c.otherApp);
    other.setJobAppKey(c.otherKey);
    other.setDbType("log");
    {
      ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
      SC_List.push_back(&other);
      SC_List.push_back(&own);
    }
    std::vector<std::string> seen;
    own.withDBLogStates([&](DBLogSyncState&, const std::vector<DBLogPeer>& peers) {
      for (const DBLogPeer& p : peers) seen.push_back(p.jobName);
    });
    {
      ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
      SC_List.remove(&own);
      SC_List.remove(&other);
    }
    EXPECT_EQ(c.peer ? std::vector<std::string>{"Job_other"} : std::vector<std::string>{}, seen) << c.what;
    own.reactor(nullptr);
    other.reactor(nullptr);
  }
}

namespace {

class PlainService : public ProviderManagedService {
 public:
  PlainService() : ProviderManagedService(nullptr, nullptr) {}
  std::string serviceType() override { return "plain"; }
};

// A step that takes its time; says when it has begun.
class PausingStep : public ManagedOperation {
 public:
  PausingStep(int ms, std::atomic<bool>& begun) : ManagedOperation(nullptr), ms_(ms), begun_(begun) {}
  int runHook(std::shared_ptr<ExecutionResult>) override {
    begun_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return 0;
  }

 private:
  int ms_;
  std::atomic<bool>& begun_;
};

long msSince(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// A job's end: its services are told to stop, and each is deleted as soon as its thread
// has ended, not at a later look; one still running a step is waited for.
TEST(StopProviderServices, EachGoesAsSoonAsItsThreadHasEnded) {
  struct Case {
    const char* what;
    std::vector<int> stepMs;  // per service; 0: idle
    long atLeastMs, belowMs;
  };
  const Case cases[] = {
      {"three idle services", {0, 0, 0}, 0, 1000},
      {"one of three running a step", {0, 600, 0}, 550, 1600},
  };
  for (const Case& c : cases) {
    std::vector<PlainService*> services;
    std::vector<std::unique_ptr<std::atomic<bool>>> begun;
    for (int ms : c.stepMs) {
      services.push_back(new PlainService);
      begun.emplace_back(new std::atomic<bool>(ms == 0));
      if (ms > 0) {
        ASSERT_EQ(0, services.back()->enqueue(new PausingStep(ms, *begun.back())));
      }
      ASSERT_EQ(0, services.back()->start());
    }
    for (size_t i = 0; i < services.size(); ++i)
      while (!services[i]->IsServiceReady() || !*begun[i]) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t = std::chrono::steady_clock::now();
    stopProviderServices(services);
    const long took = msSince(t);
    EXPECT_TRUE(services.empty()) << c.what;
    EXPECT_GE(took, c.atLeastMs) << c.what;
    EXPECT_LT(took, c.belowMs) << c.what;
  }
}

// Waiting for a service that is not told to stop ends at the bound; a stop ends it at once.
TEST(StopProviderServices, AWaitForTheStopEndsAtItsBound) {
  PlainService service;
  ASSERT_EQ(0, service.start());
  while (!service.IsServiceReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.waitServiceStopped(std::chrono::milliseconds(300)));
  EXPECT_GE(msSince(t), 290);
  std::thread stopper([&service] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stop();
  });
  t = std::chrono::steady_clock::now();
  EXPECT_TRUE(service.waitServiceStopped(std::chrono::seconds(20)));
  EXPECT_LT(msSince(t), 1500);
  stopper.join();
}
