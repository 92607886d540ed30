// The "backup-start" job through a real connection: request checks and configuration
// files, the phases and their replies, wrong commands, scripts and the final reply with
// its files.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/src/ServiceProviderManager.h"
#include "providers/oracle/asm/ASMManager.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/tests/LogCapture.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/backup/tests/TestAppProvider.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("BackupDialogueTest.*");

namespace {

using namespace agent_session_test;

struct File {
  std::string name, data;
  std::string checksum;  // empty: the right one
  std::string seq;
};

std::string job(const std::string& name) { return dirs().tmpDataDir() + "/" + name; }

// The request text.
struct Request {
  std::string jobname = "J1";
  std::string extra;         // more root attributes
  std::string apps = "<application name=\"/srv/data\" type=\"TestApp\" compuuid=\"vs1\"/>";
  std::vector<File> files;
  std::string children;      // more child elements

  std::string text() const {
    std::string x = "<backup-start";
    if (!jobname.empty()) x += " jobname=\"" + jobname + "\"";
    x += " level=\"volume\" backuptype=\"full\" appid=\"42\" " + extra + ">" + apps + children;
    if (!files.empty()) {
      x += "<metadataconfigfiles>";
      for (const File& f : files) {
        x += "<configfile filename=\"" + f.name + "\" size=\"" + std::to_string(f.data.size()) + "\" checksum=\"" +
             (f.checksum.empty() ? std::to_string(inband::getDataCheckSum(f.data)) : f.checksum) + "\"";
        if (!f.seq.empty()) x += " fileseqnum=\"" + f.seq + "\"";
        x += "/>";
      }
      x += "</metadataconfigfiles>";
    }
    return x + "</backup-start>";
  }
};

class BackupDialogueTest : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    AgentSessionTest::SetUpTestSuite();
    static testapp::Provider provider;
    auto& list = KeldoraSingleton<ServiceProviderManager>::ref().getProviders();
    if (std::find(list.begin(), list.end(), &provider) == list.end()) list.push_back(&provider);
    ::setenv("KDR_TEST_TIMESCALE", "0.02", 1);
  }
  void SetUp() override {
    AgentSessionTest::SetUp();
    testapp::journal().clear();
    MakeDirectoryAll(dirs().installDir() + "/scripts", 0755);
  }

  // Sends the request and then the files in the order given (the agent orders them by
  // sequence number; the test sends them the way the appliance would).
  std::unique_ptr<Client> start(const Request& r, const std::vector<std::string>& frames) {
    return start(r.text(), frames);
  }
  std::unique_ptr<Client> start(const std::string& text, const std::vector<std::string>& frames) {
    std::unique_ptr<Client> c = request(text);
    for (const std::string& f : frames) EXPECT_TRUE(c->send(f));
    return c;
  }
  static std::vector<std::string> frames(const Request& r) {
    std::vector<File> files = r.files;
    std::stable_sort(files.begin(), files.end(),
                     [](const File& a, const File& b) { return std::atoi(a.seq.c_str()) < std::atoi(b.seq.c_str()); });
    std::vector<std::string> out;
    for (const File& f : files) out.push_back(f.data);
    return out;
  }
  // One exchange: the command, then its reply.
  static XmlCommandPtr step(Client& c, const std::string& command) {
    EXPECT_TRUE(c.send(command));
    return c.nextXml();
  }
  static const char* prepare() {
    return "<backup-prepare><appcomponents><appcomponent compuuid=\"vs1\" staginglun=\"6D0C4E2000000000000000000000AA01\" "
           "preformatted=\"false\"/></appcomponents></backup-prepare>";
  }
  void writeScript(const std::string& body, mode_t mode = 0755) {
    const std::string path = dirs().installDir() + "/scripts/appid.db1";
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
  }
  static std::string scriptLog() { return readFile("/var/kdr/script.log"); }
};

TEST_F(BackupDialogueTest, WholeBackup) {
  writeScript("echo \"$1 $2 $KDR_JOBNAME $KDR_APPNAME $SRC_USER_PASSWD\" >> /var/kdr/script.log\n");
  ::unlink("/var/kdr/script.log");
  Request r;
  r.extra = "scriptname=\"db1\" prevdbBeginPit=\"1700000000\" currentSnapTime=\"18446744073709551615\"";
  r.children = "<prevLogComponents><component disksize=\"107374182400\" freespace=\"0\"/></prevLogComponents>";
  r.files = {{"a.txt", "abc", "", "2"}, {"Catalog.xml", "<catalog/>", "", "1"}};
  std::unique_ptr<Client> c = start(r, frames(r));

  XmlCommandPtr x = c->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-start", x->name);
  EXPECT_EQ("OK", x->optValue("value", ""));
  EXPECT_EQ("abc", readFile(job("J1") + "/a.txt"));
  EXPECT_EQ("<catalog/>", readFile(job("J1") + "/Catalog.xml"));
  XmlCommand* comps = x->findChild("appcomponents");
  ASSERT_TRUE(comps);
  ASSERT_TRUE(comps->children);
  EXPECT_EQ("vs1", comps->children->optValue("compuuid", ""));
  EXPECT_EQ(nullptr, comps->children->next);
  XmlCommand* host = x->findChild("hostObject");
  ASSERT_TRUE(host);
  EXPECT_EQ("6D0C4E20000000000000000000000042", host->optValue("name", ""));

  x = step(*c, prepare());
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-prepare", x->name);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  EXPECT_EQ("init 42 J1 /srv/data \n", scriptLog());

  x = step(*c, "<backup-freeze sapdbpassword=\"s3\"/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-freeze", x->name);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  const uint64_t freezeTime = x->optValueUInt64("freezeTime", 0), curTime = x->optValueUInt64("curTime", 0);
  EXPECT_NE(0u, freezeTime);
  EXPECT_LE(freezeTime, curTime);
  EXPECT_NE(std::string::npos, scriptLog().find("freeze 42 J1 /srv/data s3\n"));

  x = step(*c, "<backup-unfreeze/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-unfreeze", x->name);
  EXPECT_EQ("OK", x->optValue("value", ""));
  // In-band: the thaw runs after the unfreeze.
  EXPECT_NE(std::string::npos, scriptLog().find("thaw 42 J1 /srv/data s3\n"));

  x = step(*c, "<backup-cleanup/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-cleanup", x->name);
  EXPECT_EQ("OK", x->optValue("value", ""));
  EXPECT_NE(std::string::npos, scriptLog().find("fini 42 J1 /srv/data s3\n"));

  writeFile(job("J1") + "/INDEX_01.TXT.GZ", "abc");
  writeFile(job("J1") + "/index_02.txt.gz", "hello");
  writeFile(job("J1") + "/index_03.txt", "not an index");
  x = step(*c, "<backup-finish/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-finish", x->name);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  std::vector<std::string> stats;
  for (XmlCommand* s = x->findChild("stats")->children; s; s = s->next) stats.push_back(s->optValue("index", ""));
  EXPECT_EQ((std::vector<std::string>{"40", "39", "38", "37", "19", "18", "17", "16", "1"}), stats);
  std::vector<std::string> sending;
  for (XmlCommand* s = x->findChild("configFiles")->children; s; s = s->next)
    sending.push_back(s->optValue("filename", "") + " " + s->optValue("length", "") + " " +
                      s->optValue("checksum", ""));
  // Descending names; "checksum" is the length followed by the checksum.
  // Descending names; "checksum" is the length followed by the checksum. The files that
  // came with the request are not sent back.
  EXPECT_EQ((std::vector<std::string>{"index_02.txt.gz 5 53687109187", "INDEX_01.TXT.GZ 3 33307561668"}), sending);
  XmlCommand* bh = x->findChild("hostObjectMetadata")->findChild("backupHost");
  ASSERT_TRUE(bh);
  EXPECT_EQ("Solaris_x86", bh->optValue("ostype", ""));
  char local[64];
  time_t ft = static_cast<time_t>(freezeTime);
  std::tm tm{};
  ::localtime_r(&ft, &tm);
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(local, bh->optValue("consistencyPoint", ""));
  for (const char* data : {"hello", "abc"}) EXPECT_EQ(data, c->next());
  EXPECT_TRUE(c->closedByAgent());
  const std::vector<std::string> steps = testapp::journal().entries();
  EXPECT_EQ(steps.end(), std::find(steps.begin(), steps.end(), "cleanuperr"));
}

TEST_F(BackupDialogueTest, RefusedRequests) {
  struct Case {
    std::string text;
    int code;
  };
  const std::string app = "<application name=\"a\" type=\"TestApp\"/>";
  std::vector<Case> cases = {
      {"<backup-start level=\"volume\">" + app + "</backup-start>", 5006},
      {"<backup-start jobname=\"../x\" level=\"volume\">" + app + "</backup-start>", 5006},
      {"<backup-start jobname=\"R2\">" + app + "</backup-start>", 5007},
      {"<backup-start jobname=\"R3\" level=\"Volume\">" + app + "</backup-start>", 5008},
      {"<backup-start jobname=\"R4\" level=\"volume\" backuptype=\"log\">" + app + "</backup-start>", 5009},
      {"<backup-start jobname=\"R5\" level=\"volume\"><application name=\"a\"/></backup-start>", 5010},
      {"<backup-start jobname=\"R6\" level=\"volume\"><application name=\"a\" type=\"LVM Volume\"/></backup-start>",
       5560},
      // Times and sizes of earlier backups that are not whole unsigned numbers: read as they
      // stand, "-5" would be a size or time near 2^64 and "12abc" would be 12.
      {"<backup-start jobname=\"R7\" level=\"volume\" prevdbBeginPit=\"-5\">" + app + "</backup-start>", 5001},
      {"<backup-start jobname=\"R8\" level=\"volume\" currentSnapTime=\"18446744073709551616\">" + app +
           "</backup-start>",
       5001},
      {"<backup-start jobname=\"R9\" level=\"volume\" prevdbFullDumpDate=\"12abc\">" + app + "</backup-start>",
       5001},
      {"<backup-start jobname=\"R10\" level=\"volume\">" + app +
           "<prevLogComponents><component disksize=\"-5\" freespace=\"1\"/></prevLogComponents></backup-start>",
       5001},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.text);
  const std::vector<std::string> got = replies(commands);
  for (size_t i = 0; i < cases.size(); ++i) {
    XmlCommandPtr x(XmlCommand::deserialize(got[i]));
    ASSERT_TRUE(x) << got[i];
    EXPECT_EQ("agentError", x->name) << cases[i].text;
    EXPECT_EQ(std::to_string(cases[i].code), x->optValue("errorcode", "")) << cases[i].text;
  }
  EXPECT_FALSE(exists(dirs().tmpDataDir() + "/x"));
  EXPECT_FALSE(exists("/var/kdr/x"));
}

TEST_F(BackupDialogueTest, ConfigurationFiles) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::string> frames;  // what the appliance sends after the request
    int code;
    std::vector<std::string> saved;   // files in the job folder afterwards
  };
  std::vector<Case> cases = {
      {"C1", {{"a.txt", "abc", "1", ""}}, {"abc"}, 5035, {}},
      {"C2", {{"a.txt", "abcd", "", ""}}, {"abc"}, 5034, {}},
      {"C3", {{"../x", "abc", "", ""}}, {"abc"}, 5191, {}},
      {"C4", {{"a.txt", "abc", "", ""}, {"a.txt", "abc", "", ""}}, {"abc", "abc"}, 5191, {}},
      {"C5", {{"a.txt", "", "", ""}}, {}, 5033, {}},
      {"C6", {{"big", std::string(), "", ""}}, {}, 5034, {}},
      // Sequence numbers 2, 1 and none: read none, 1, 2.
      {"C7", {{"two", "2", "", "2"}, {"one", "1", "", "1"}, {"none", "0", "", ""}}, {"0", "1", "2"}, 0,
       {"none", "one", "two"}},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (Case& c : cases) {
    Request r;
    r.jobname = c.name;
    r.files = c.files;
    std::string text = r.text();
    if (c.name == "C6") {
      const std::string from = "size=\"0\"";
      text.replace(text.find(from), from.size(), "size=\"67108865\"");
    }
    clients.push_back(start(text, c.frames));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    XmlCommandPtr x = clients[i]->nextXml();
    ASSERT_TRUE(x);
    if (cases[i].code == 0) {
      EXPECT_EQ("backup-start", x->name);
      for (const std::string& f : cases[i].saved)
        EXPECT_EQ(f == "none" ? "0" : f == "one" ? "1" : "2", readFile(job(cases[i].name) + "/" + f));
      clients[i]->close();
    } else {
      EXPECT_EQ(std::to_string(cases[i].code), x->optValue("errorcode", "")) << cases[i].name;
      EXPECT_TRUE(clients[i]->closedByAgent());
    }
  }
  EXPECT_FALSE(exists(dirs().tmpDataDir() + "/x"));
}


// The standard dialogue up to (not including) step `upTo`: 0 backup-start reply, 1
// prepare, 2 freeze, 3 unfreeze, 4 cleanup, 5 finish.
const char* const kCommands[] = {nullptr, "<backup-prepare/>", "<backup-freeze/>", "<backup-unfreeze/>",
                                 "<backup-cleanup/>", "<backup-finish/>"};
const char* const kReplies[] = {"backup-start", "backup-prepare", "backup-freeze", "backup-unfreeze",
                                "backup-cleanup", "backup-finish"};

std::string app(const std::string& name, const std::string& options = "", const std::string& type = "TestApp") {
  return "<application name=\"" + name + "\" type=\"" + type + "\" options=\"" + options + "\"/>";
}

bool logHas(const std::string& line) { return readFile("/var/kdr/script.log").find(line) != std::string::npos; }

TEST_F(BackupDialogueTest, WrongCommandAfterEachReply) {
  writeScript("echo \"$1 $2 $KDR_JOBNAME\" >> /var/kdr/script.log\n");
  struct Case {
    int after;  // replies received before the wrong command
    const char* wrong;
    const char* reply;
    int code;
    bool events;
  } cases[] = {{1, "<backup-freeze/>", "backup-prepare", 5012, true},
               {2, "<backup-prepare/>", "backup-freeze", 5013, true},
               {3, "<backup-freeze/>", "backup-unfreeze", 5014, true},
               {4, "<backup-freeze/>", "backup-cleanup", 5015, false},
               {5, "not xml", "backup-cleanup", 5016, true}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    Request r;
    r.jobname = "W" + std::to_string(c.after);
    // A host event in every phase shows where the replies carry them.
    r.apps = app("w" + std::to_string(c.after));
    r.extra = "scriptname=\"db1\"";
    clients.push_back(start(r, {}));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = *clients[i];
    XmlCommandPtr x = c.nextXml();
    ASSERT_TRUE(x);
    for (int k = 1; k < cases[i].after; ++k) {
      x = step(c, kCommands[k]);
      ASSERT_TRUE(x);
      EXPECT_EQ(kReplies[k], x->name);
      EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    }
    x = step(c, cases[i].wrong);
    ASSERT_TRUE(x) << cases[i].code;
    EXPECT_EQ(cases[i].reply, x->name) << cases[i].code;
    EXPECT_EQ("failed", x->optValue("value", ""));
    EXPECT_EQ(std::to_string(cases[i].code), x->optValue("errorcode", ""));
    EXPECT_TRUE(c.closedByAgent());
  }
  for (const Case& c : cases) EXPECT_TRUE(logHas("abort 42 W" + std::to_string(c.after) + "\n")) << c.after;
}

TEST_F(BackupDialogueTest, OfflineApplications) {
  Request bogus;
  bogus.jobname = "B1";
  bogus.apps = app("b", "", "Bogus");
  Request skipped;
  skipped.jobname = "B2";
  skipped.extra = "policyoptions=\"skipofflineappsincongrp#yes\"";
  skipped.apps = app("b2", "", "Bogus") + app("t2");
  std::unique_ptr<Client> c1 = start(bogus, {}), c2 = start(skipped, {});
  XmlCommandPtr x = c1->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-start", x->name);
  EXPECT_EQ("failed", x->optValue("value", ""));
  EXPECT_EQ("5011", x->optValue("errorcode", ""));
  EXPECT_EQ("Found offline applications: Bogus application b. ", x->optValue("errormessage", ""));
  EXPECT_TRUE(c1->closedByAgent());

  x = c2->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  EXPECT_EQ("Skipped backing up offline applications:Bogus application b2", x->optValue("warningmessage", ""));
  XmlCommand* events = x->findChild("events");
  ASSERT_TRUE(events && events->children);
  EXPECT_EQ("43960", events->children->optValue("id", ""));
  c2->close();
}

TEST_F(BackupDialogueTest, NasVolumeMapsReachTheProvider) {
  // An ordinary application's "volume" children are its NAS volume maps, attributes as
  // they come; one without attributes is an empty map, not an error.
  Request r;
  r.jobname = "N1";
  r.apps =
      "<application name=\"/srv/nas\" type=\"TestApp\" compuuid=\"vs1\">"
      "<volume name=\"vol1\" uuid=\"u-1\" parentVolume=\"root\" junctionPath=\"/vol/vol1\" relativePath=\"/\" "
      "mountpoint=\"/srv/nas\" exportPath=\"/exports/vol1\" unknown=\"x\"/>"
      "<volume/><volumes><volume name=\"nested\"/></volumes>"
      "<childApps><application name=\"child\" type=\"TestApp\"><volume name=\"ofchild\"/></application></childApps>"
      "</application>";
  std::unique_ptr<Client> c = start(r, {});
  XmlCommandPtr x = c->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  std::vector<std::string> nas;
  for (const std::string& e : testapp::journal().entries())
    if (e.rfind("nas ", 0) == 0) nas.push_back(e);
  EXPECT_EQ((std::vector<std::string>{
                "nas /srv/nas name=vol1 uuid=u-1 parent=root junction=/vol/vol1 relative=/ mount=/srv/nas "
                "export=/exports/vol1",
                "nas /srv/nas name= uuid= parent= junction= relative= mount= export="}),
            nas);
  c->close();
}

TEST_F(BackupDialogueTest, ProviderOutcomesAndMovementMode) {
  struct Case {
    const char* job;
    const char* options;
    const char* prepare;
    const char* mode;
  } cases[] = {{"P1", "sync#5282|cleanup#5092", "<backup-prepare/>", "inband"},
               {"P2", "", "<backup-prepare><appcomponents/></backup-prepare>", "outofband"}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    Request r;
    r.jobname = c.job;
    r.apps = app(std::string("app") + c.job, c.options);
    clients.push_back(start(r, {}));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = *clients[i];
    ASSERT_TRUE(c.nextXml());
    XmlCommandPtr x = step(c, cases[i].prepare);
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", ""));
    x = step(c, "<backup-freeze/>");
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    const bool partial = std::string(cases[i].options).find("5282") != std::string::npos;
    EXPECT_EQ(partial ? "true" : "", x->optValue("partialBackup", ""));
    EXPECT_EQ("", x->optValue("errorcode", ""));
    x = step(c, "<backup-unfreeze/>");
    ASSERT_TRUE(x);
    x = step(c, "<backup-cleanup/>");
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", ""));
    EXPECT_EQ(partial ? "5092" : "", x->optValue("alertcode", ""));
    x = step(c, "<backup-finish/>");
    ASSERT_TRUE(x);
    XmlCommand* avs = x->findChild("hostObjectMetadata")->findChild("backupHost")->findChild("applicationsAndVolumesets");
    ASSERT_TRUE(avs);
    EXPECT_EQ(cases[i].mode, avs->optValue("datamovementmode", ""));
    EXPECT_TRUE(c.closedByAgent());
  }
}

// A job of two providers: one's real failure is not hidden behind the other's partial copy
// or undeletable snapshot, whichever of them the job lists first.
TEST_F(BackupDialogueTest, OneProvidersFailureOutweighsTheOthersWarning) {
  static testapp::Provider second("TestApp2");
  auto& list = KeldoraSingleton<ServiceProviderManager>::ref().getProviders();
  list.push_back(&second);
  struct Unlist {
    std::vector<ServiceProvider*>& list;
    ~Unlist() { list.erase(std::remove(list.begin(), list.end(), &second), list.end()); }
  } unlist{list};
  struct Case {
    const char* job;
    const char* first;   // options of the first provider's application
    const char* second;  // and of the second's
    const char* reply;   // the reply looked at
    const char* value, *errorcode, *flag;  // its "value", "errorcode" and "partialBackup" or "alertcode"
  } cases[] = {{"MP1", "sync#5105", "sync#5282", "backup-freeze", "failed", "5105", ""},
               {"MP2", "sync#5282", "sync#5105", "backup-freeze", "failed", "5105", ""},
               {"MP3", "sync#5282", "sync#5282", "backup-freeze", "OK", "", "true"},
               {"MP4", "cleanup#5093", "cleanup#5092", "backup-cleanup", "failed", "5093", ""},
               {"MP5", "cleanup#5092", "cleanup#5093", "backup-cleanup", "failed", "5093", ""},
               {"MP6", "", "cleanup#5092", "backup-cleanup", "OK", "", "5092"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.job);
    Request r;
    r.jobname = k.job;
    r.apps = app(std::string(k.job) + "a", k.first) + app(std::string(k.job) + "b", k.second, "TestApp2");
    std::unique_ptr<Client> c = start(r, {});
    XmlCommandPtr x = c->nextXml();
    ASSERT_TRUE(x);
    ASSERT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    for (int i = 1; i < 5; ++i) {
      x = step(*c, kCommands[i]);
      ASSERT_TRUE(x);
      ASSERT_EQ(kReplies[i], x->name);
      if (x->name == k.reply) break;
      ASSERT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    }
    EXPECT_EQ(k.value, x->optValue("value", "")) << x->serialize(true);
    EXPECT_EQ(k.errorcode, x->optValue("errorcode", ""));
    EXPECT_EQ(k.flag, x->optValue(x->name == "backup-freeze" ? "partialBackup" : "alertcode", ""));
    if (std::string(k.value) == "failed") {
      EXPECT_TRUE(c->closedByAgent());
    }
    c->close();
  }
}

// An in-band job with a custom application identifies its targets again on
// "backup-prepare"; when that second identification fails the job has no targets left,
// and must not go on as if it had.
TEST_F(BackupDialogueTest, InbandCustomAppRediscovery) {
  struct Case {
    const char* job;
    const char* options;
    const char* value;      // of the "backup-prepare" reply
    const char* errorcode;  // of that reply
  } cases[] = {{"RD1", "", "OK", ""}, {"RD2", "reidentify#5092", "failed", "5092"}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    Request r;
    r.jobname = c.job;
    // The MYSQL application makes the job a custom-application one; no provider takes it.
    r.apps = app(std::string("app") + c.job, c.options) + app("db", "", "MYSQL");
    r.extra = "policyoptions=\"skipofflineappsincongrp#yes\"";
    clients.push_back(start(r, {}));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = *clients[i];
    XmlCommandPtr x = c.nextXml();
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    x = step(c, "<backup-prepare/>");
    ASSERT_TRUE(x);
    EXPECT_EQ("backup-prepare", x->name);
    EXPECT_EQ(cases[i].value, x->optValue("value", "")) << cases[i].job << " " << x->serialize(true);
    EXPECT_EQ(cases[i].errorcode, x->optValue("errorcode", "")) << cases[i].job;
    if (std::string(cases[i].value) == "failed") {
      EXPECT_TRUE(c.closedByAgent()) << cases[i].job;
      continue;
    }
    for (const char* command : {"<backup-freeze/>", "<backup-unfreeze/>", "<backup-cleanup/>", "<backup-finish/>"}) {
      x = step(c, command);
      ASSERT_TRUE(x) << command;
      EXPECT_EQ("OK", x->optValue("value", "")) << command << " " << x->serialize(true);
    }
    EXPECT_TRUE(c.closedByAgent());
  }
  const std::vector<std::string> steps = testapp::journal().entries();
  EXPECT_EQ(2, std::count(steps.begin(), steps.end(), "reidentify"));
}


// The reply announces each file with its length and checksum; a file written after that
// (the 5 s between files leave time) must not go out as a frame that differs from its
// announcement.
TEST_F(BackupDialogueTest, AFileWrittenAfterTheReplyIsNotSentUnannounced) {
  Request r;
  r.jobname = "CH1";
  r.files = {{"a.txt", "abc", "", ""}};
  std::unique_ptr<Client> c = start(r, frames(r));
  ASSERT_TRUE(c->nextXml());
  for (const char* cmd : {prepare(), "<backup-freeze/>", "<backup-unfreeze/>", "<backup-cleanup/>"})
    ASSERT_TRUE(step(*c, cmd)) << cmd;
  writeFile(job("CH1") + "/index_02.txt.gz", "hello");
  writeFile(job("CH1") + "/index_01.txt.gz", "abc");
  XmlCommandPtr x = step(*c, "<backup-finish/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", ""));
  writeFile(job("CH1") + "/index_01.txt.gz", "a much longer text than announced");
  std::vector<std::string> sending;
  for (XmlCommand* s = x->findChild("configFiles")->children; s; s = s->next)
    sending.push_back(s->optValue("filename", "") + " " + s->optValue("length", ""));
  EXPECT_EQ((std::vector<std::string>{"index_02.txt.gz 5", "index_01.txt.gz 3"}), sending);
  EXPECT_EQ("hello", c->next());
  // The rewritten file is not sent at all rather than sent as what it now holds.
  EXPECT_TRUE(c->closedByAgent());
  const std::vector<std::string> steps = testapp::journal().entries();
  EXPECT_EQ(steps.end(), std::find(steps.begin(), steps.end(), "cleanuperr"));
}

TEST_F(BackupDialogueTest, FreezeFailures) {
  struct Case {
    const char* options;  // the step that fails, as the test provider reads it
    const char* code;     // "backup-freeze" errorcode; null: no reply at all
    std::vector<std::string> notRun, run;
    bool frozenAt;        // a consistency point was taken before the failure
  } cases[] = {
      {"prefreeze#5101", nullptr, {"freeze", "snapshot", "sync"}, {}, false},
      {"freeze#5102", "5102", {"snapshot", "sync", "save", "export"}, {}, false},
      {"snapshot#5103", "5103", {"sync", "save", "export"}, {}, false},
      {"postfreeze#5104", "5104", {"sync", "save", "export"}, {"snapshot"}, true},
      {"sync#5105", "5105", {"save", "export"}, {}, true},
      // The export still runs after a failed save, and the save's code is the one reported.
      {"save#5106|export#5107", "5106", {}, {"export"}, true},
      {"export#5107", "5107", {}, {"save"}, true},
      // A partial copy whose export fails is a failure, not a partial backup.
      {"sync#5282|export#5107", "5107", {}, {"save", "export"}, true},
  };
  auto ran = [](const std::string& step) {
    const std::vector<std::string> e = testapp::journal().entries();
    return std::find(e.begin(), e.end(), step) != e.end();
  };
  // One job after the other, each with the journal to itself; the connections close
  // side by side at the end.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    testapp::journal().clear();
    Request r;
    r.jobname = "FF" + std::to_string(clients.size());
    r.apps = app("ff" + std::to_string(clients.size()), k.options);
    clients.push_back(start(r, {}));
    Client& c = *clients.back();
    ASSERT_TRUE(c.nextXml());
    XmlCommandPtr x = step(c, "<backup-prepare/>");
    ASSERT_TRUE(x);
    ASSERT_EQ("OK", x->optValue("value", ""));
    if (!k.code) {
      // No reply: the agent just ends the job and closes.
      EXPECT_TRUE(c.send("<backup-freeze/>"));
      EXPECT_TRUE(c.closedByAgent());
    } else {
      x = step(c, "<backup-freeze/>");
      ASSERT_TRUE(x);
      EXPECT_EQ("backup-freeze", x->name);
      EXPECT_EQ("failed", x->optValue("value", ""));
      EXPECT_EQ(k.code, x->optValue("errorcode", ""));
      EXPECT_EQ(getQRNErrorMsg(std::atoi(k.code)), x->optValue("message", ""));
      EXPECT_EQ("false", x->optValue("unmap", ""));
      EXPECT_EQ("", x->optValue("partialBackup", ""));
      EXPECT_EQ(k.frozenAt, x->optValue("freezeTime", "") != "0") << x->optValue("freezeTime", "");
    }
    // The job ends through the error-path cleanup, after none of the steps past the failure.
    for (int i = 0; i < 200 && !ran("cleanuperr"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ran("cleanuperr"));
    EXPECT_FALSE(ran("cleanup"));
    for (const std::string& step : k.notRun) EXPECT_FALSE(ran(step)) << step;
    for (const std::string& step : k.run) EXPECT_TRUE(ran(step)) << step;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!cases[i].code) continue;
    EXPECT_TRUE(clients[i]->closedByAgent()) << cases[i].options;
  }
}

// After the engine's commit: a failed unfreeze or thaw fails "backup-unfreeze", and the
// job still ends through the abort script and the error-path cleanup, which unfreezes
// what stayed frozen.
TEST_F(BackupDialogueTest, UnfreezeFailures) {
  struct Case {
    const char* job;
    const char* options;
    const char* script;  // exit code of the thaw script
    const char* code;    // "backup-unfreeze" errorcode; empty: OK
    bool thawRuns;
    int unfreezes;       // times the provider's unfreeze ran
  } cases[] = {{"UF1", "unfreeze#5119", "0", "5119", false, 2},
               {"UF2", "", "3", "165", true, 1},
               {"UF3", "", "0", "", true, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.job);
    testapp::journal().clear();
    ::unlink("/var/kdr/script.log");
    writeScript(std::string("echo \"$1 $KDR_JOBNAME\" >> /var/kdr/script.log\n[ \"$1\" = thaw ] && exit ") +
                k.script + "\nexit 0\n");
    Request r;
    r.jobname = k.job;
    r.apps = app(std::string("u") + k.job, k.options);
    r.extra = "scriptname=\"db1\"";
    std::unique_ptr<Client> c = start(r, {});
    ASSERT_TRUE(c->nextXml());
    for (int i = 1; i < 3; ++i) {
      XmlCommandPtr x = step(*c, kCommands[i]);
      ASSERT_TRUE(x);
      ASSERT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    }
    XmlCommandPtr x = step(*c, "<backup-unfreeze/>");
    ASSERT_TRUE(x);
    EXPECT_EQ("backup-unfreeze", x->name);
    EXPECT_EQ(nullptr, x->findChild("events"));
    EXPECT_EQ(k.code, x->optValue("errorcode", ""));
    EXPECT_EQ(*k.code ? "failed" : "OK", x->optValue("value", ""));
    EXPECT_EQ(k.thawRuns, logHas(std::string("thaw ") + k.job + "\n"));
    if (*k.code) {
      EXPECT_TRUE(c->closedByAgent());
      EXPECT_TRUE(logHas(std::string("abort ") + k.job + "\n"));
      const std::vector<std::string> e = testapp::journal().entries();
      EXPECT_NE(e.end(), std::find(e.begin(), e.end(), "cleanuperr"));
    }
    const std::vector<std::string> e = testapp::journal().entries();
    EXPECT_EQ(k.unfreezes, std::count(e.begin(), e.end(), "unfreeze"));
    c->close();
  }
}

// The engine is gone when a reply is due: the job ends through the abort script and the
// error-path cleanup, also when the reply would have been an OK one with a warning.
TEST_F(BackupDialogueTest, AReplyWithNoEngineToTakeItEndsTheJob) {
  struct Case {
    const char* job;
    const char* options;
    int last;  // the command after which the engine leaves
  } cases[] = {{"GC1", "", 4}, {"GC2", "cleanup#5092", 4}, {"GC3", "sync#5282", 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.job);
    testapp::journal().clear();
    ::unlink("/var/kdr/script.log");
    // The scripts give the engine's side time to be gone before the reply.
    writeScript("echo \"$1 $KDR_JOBNAME\" >> /var/kdr/script.log\n"
                "case \"$1\" in fini|freeze) sleep 1;; esac\nexit 0\n");
    Request r;
    r.jobname = k.job;
    r.apps = app(std::string("g") + k.job, k.options);
    r.extra = "scriptname=\"db1\"";
    std::unique_ptr<Client> c = start(r, {});
    ASSERT_TRUE(c->nextXml());
    for (int i = 1; i < k.last; ++i) {
      XmlCommandPtr x = step(*c, kCommands[i]);
      ASSERT_TRUE(x);
      ASSERT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    }
    ASSERT_TRUE(c->send(kCommands[k.last]));
    c->close();
    const auto ran = [] {
      const std::vector<std::string> e = testapp::journal().entries();
      return std::find(e.begin(), e.end(), "cleanuperr") != e.end();
    };
    const auto aborted = [&k] { return logHas(std::string("abort ") + k.job + "\n"); };
    for (int i = 0; i < 300 && !aborted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(ran());
  }
}

TEST_F(BackupDialogueTest, QuiesceScriptFailures) {
  struct Case {
    const char* job;
    const char* body;
    const char* options;
    int code;
  } cases[] = {{"S1", "[ \"$1\" = init ] && exit 3; exit 0\n", "", 165},
               {"S2", "[ \"$1\" = init ] && sleep 30; exit 0\n", "scriptinittimeout#2", 164}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    const std::string name = std::string("appid.") + c.job;
    const std::string path = dirs().installDir() + "/scripts/" + name;
    writeFile(path, std::string("#!/bin/sh\necho \"$1 $KDR_JOBNAME\" >> /var/kdr/script.log\n") + c.body);
    ::chmod(path.c_str(), 0755);
    Request r;
    r.jobname = c.job;
    r.apps = app(std::string("q") + c.job);
    r.extra = std::string("scriptname=\"") + c.job + "\" policyoptions=\"" + c.options + "\"";
    clients.push_back(start(r, {}));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = *clients[i];
    ASSERT_TRUE(c.nextXml());
    XmlCommandPtr x = step(c, "<backup-prepare/>");
    ASSERT_TRUE(x);
    EXPECT_EQ("backup-prepare", x->name);
    EXPECT_EQ("failed", x->optValue("value", ""));
    EXPECT_EQ(std::to_string(cases[i].code), x->optValue("errorcode", ""));
    EXPECT_TRUE(c.closedByAgent());
    EXPECT_TRUE(logHas(std::string("abort ") + cases[i].job + "\n")) << cases[i].job;
  }
}

TEST_F(BackupDialogueTest, SuperScripts) {
  const std::string dir = dirs().installDir() + "/scripts/";
  writeFile(dir + "pre.sh", "#!/bin/sh\nexit 3\n");
  writeFile(dir + "abort.sh", "#!/bin/sh\necho \"abort $KDR_PHASE $KDR_JOBNAME ${LD_PRELOAD:-none}\" >> "
                              "/var/kdr/script.log\n");
  ::chmod((dir + "pre.sh").c_str(), 0755);
  ::chmod((dir + "abort.sh").c_str(), 0755);
  writeFile(dir + "appid.plain", "#!/bin/sh\nexit 0\n");
  ::chmod((dir + "appid.plain").c_str(), 0644);
  Request r;
  r.jobname = "SS1";
  r.apps = app("ss1");
  r.children = "<scripts><script phase=\"pre\" path=\"pre.sh\"/><script phase=\"abort\" path=\"abort.sh\">"
               "<script-env name=\"LD_PRELOAD\" value=\"/tmp/x.so\"/></script></scripts>";
  // An LVM application whose script is not executable refuses the job.
  Request lvm;
  lvm.jobname = "SS2";
  lvm.apps = "<application name=\"lv\" type=\"LVM Volume\" options=\"genericlvmscriptname#appid.plain\"/>";
  std::unique_ptr<Client> c = start(r, {}), refused = start(lvm, {});
  XmlCommandPtr x = refused->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("5562", x->optValue("errorcode", ""));
  ASSERT_TRUE(c->nextXml());
  x = step(*c, "<backup-prepare/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-prepare", x->name);
  EXPECT_EQ("5579", x->optValue("errorcode", ""));
  EXPECT_EQ(0u, x->optValue("errormessage", "").find("Superscript execution failed for 'pre' phase. backup-prepare: "))
      << x->optValue("errormessage", "");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_TRUE(refused->closedByAgent());
  EXPECT_TRUE(logHas("abort abort SS1 none\n"));
}

// A quiesce script runs as root when the command names no user: one that another account
// could rewrite is never run, like one without execute permission.
TEST_F(BackupDialogueTest, RootRunsNoQuiesceScriptAnotherAccountCouldChange) {
  const std::string dir = dirs().installDir() + "/scripts/";
  ::unlink("/var/kdr/script.log");
  for (const char* name : {"appid.open", "appid.lvopen"}) {
    writeFile(dir + name, std::string("#!/bin/sh\necho \"ran ") + name + " $1\" >> /var/kdr/script.log\n");
    ::chmod((dir + name).c_str(), 0777);
  }
  Request r;
  r.jobname = "RO1";
  r.apps = app("ro1");
  r.extra = "scriptname=\"open\"";
  // An LVM application's script must run: the job is refused.
  Request lvm;
  lvm.jobname = "RO2";
  lvm.apps = "<application name=\"lv\" type=\"LVM Volume\" options=\"genericlvmscriptname#appid.lvopen\"/>";
  std::unique_ptr<Client> c = start(r, {}), refused = start(lvm, {});
  XmlCommandPtr x = refused->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("5562", x->optValue("errorcode", "")) << x->serialize(true);
  x = c->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  x = step(*c, prepare());
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-prepare", x->name);
  x = step(*c, "<backup-freeze/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("", readFile("/var/kdr/script.log"));
}

TEST_F(BackupDialogueTest, LostConnectionRunsTheAbortScript) {
  writeScript("echo \"$1 $2 $KDR_JOBNAME\" >> /var/kdr/script.log\n");
  Request r;
  r.jobname = "L1";
  r.apps = app("l1");
  r.extra = "scriptname=\"db1\"";
  std::unique_ptr<Client> c = start(r, {});
  ASSERT_TRUE(c->nextXml());
  ASSERT_TRUE(step(*c, "<backup-prepare/>"));
  c->close();
  for (int i = 0; i < 600 && !logHas("abort 42 L1\n"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logHas("abort 42 L1\n"));
}

// Index files that cannot follow the final OK (the appliance went) end the transfer, not
// the backup: no abort script, no failure clean-up, and the post-send step still runs.
TEST_F(BackupDialogueTest, FilesThatCannotFollowTheFinalReplyLeaveTheBackupDone) {
  writeScript("echo \"$1 $2 $KDR_JOBNAME\" >> /var/kdr/script.log\n");
  Request r;
  r.jobname = "T1";
  r.apps = app("t1");
  test_support::LogCapture log;
  r.extra = "scriptname=\"db1\"";
  std::unique_ptr<Client> c = start(r, {});
  XmlCommandPtr x = c->nextXml();
  ASSERT_TRUE(x);
  for (int k = 1; k < 5; ++k) {
    x = step(*c, kCommands[k]);
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
  }
  // More than the connection holds unread.
  ::mkdir(job("T1").c_str(), 0755);
  for (int i = 0; i < 8; ++i) writeFile(job("T1") + "/index_0" + std::to_string(i) + ".txt.gz", std::string(2 << 20, 'i'));
  x = step(*c, kCommands[5]);
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", ""));
  ASSERT_TRUE(x->findChild("configFiles") && x->findChild("configFiles")->children);
  c->cut();
  auto ran = [](const char* what) {
    const std::vector<std::string> e = testapp::journal().entries();
    return std::find(e.begin(), e.end(), what) != e.end();
  };
  for (int i = 0; i < 600 && !ran("postsend") && !ran("cleanuperr"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 100 && SessionContext::liveSessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ran("postsend"));
  EXPECT_FALSE(ran("cleanuperr"));
  EXPECT_FALSE(logHas("abort 42 T1\n"));
  EXPECT_TRUE(log.has("GatherAppMetadata: Failed to send the configuration file index_0")) << log.text();
}

TEST_F(BackupDialogueTest, FreezeComponentsGoToTheRecordsTheyName) {
  struct Case {
    const char* job;
    const char* compuuid;
    std::vector<std::string> expected;
  } cases[] = {{"F1", "c1", {"index c1=i.gz", "index c2="}},
               // A uuid of no record of the job: every record.
               {"F2", "zz", {"index c1=i.gz", "index c2=i.gz"}}};
  for (const Case& c : cases) {
    testapp::journal().clear();
    Request r;
    r.jobname = c.job;
    r.apps = std::string("<application name=\"") + c.job + "a\" type=\"TestApp\" compuuid=\"c1\"/>" +
             "<application name=\"" + c.job + "b\" type=\"TestApp\" compuuid=\"c2\"/>";
    std::unique_ptr<Client> cl = start(r, {});
    ASSERT_TRUE(cl->nextXml());
    ASSERT_TRUE(step(*cl, "<backup-prepare/>"));
    XmlCommandPtr x = step(*cl, std::string("<backup-freeze><appcomponents><appcomponent compuuid=\"") + c.compuuid +
                                    "\" indexfilelist=\"i.gz\"/></appcomponents></backup-freeze>");
    ASSERT_TRUE(x);
    EXPECT_EQ("OK", x->optValue("value", ""));
    std::vector<std::string> got;
    for (const std::string& e : testapp::journal().entries())
      if (e.compare(0, 6, "index ") == 0) got.push_back(e);
    EXPECT_EQ(c.expected, got) << c.job;
    cl->close();
  }
}

TEST_F(BackupDialogueTest, AFreezeWithAnOnboardingTimeoutThatIsNoNumberIsRefused) {
  // "-5" would reach the copy engine as a limit near 2^64 seconds, that is none at all.
  struct Case {
    const char* timeout;
    const char* code;  // empty: accepted
  } cases[] = {{"-5", "5013"}, {"60s", "5013"}, {"", ""}, {"60", ""}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.timeout);
    testapp::journal().clear();
    Request r;
    r.jobname = "OB" + std::to_string(n);
    r.apps = app("ob" + std::to_string(n++));
    std::unique_ptr<Client> c = start(r, {});
    ASSERT_TRUE(c->nextXml());
    XmlCommandPtr x = step(*c, "<backup-prepare/>");
    ASSERT_TRUE(x);
    ASSERT_EQ("OK", x->optValue("value", ""));
    x = step(*c, std::string("<backup-freeze onBoardTimeout=\"") + k.timeout +
                     "\"><appcomponents><appcomponent compuuid=\"vs1\"/></appcomponents></backup-freeze>");
    ASSERT_TRUE(x);
    EXPECT_EQ("backup-freeze", x->name);
    const std::vector<std::string> e = testapp::journal().entries();
    if (*k.code) {
      EXPECT_EQ("failed", x->optValue("value", ""));
      EXPECT_EQ(k.code, x->optValue("errorcode", ""));
      EXPECT_EQ(e.end(), std::find(e.begin(), e.end(), "freeze"));
    } else {
      EXPECT_EQ("OK", x->optValue("value", "")) << x->serialize(true);
    }
    c->close();
  }
}

TEST_F(BackupDialogueTest, UnprotectAndFinalScript) {
  const std::string dir = dirs().installDir() + "/scripts/";
  writeFile(dir + "final.sh", "#!/bin/sh\nexit 3\n");
  ::chmod((dir + "final.sh").c_str(), 0755);
  Request unprotect;
  unprotect.jobname = "U1";
  unprotect.apps = app("u1");
  unprotect.extra = "opcode=\"UnprotectCleanup\"";
  Request final;
  final.jobname = "U2";
  final.apps = app("u2");
  final.children = "<scripts><script phase=\"final\" path=\"final.sh\"/></scripts>";
  std::unique_ptr<Client> c1 = start(unprotect, {}), c2 = start(final, {});

  // An unprotect job answers "backup-start", waits for nothing and cleans up.
  XmlCommandPtr x = c1->nextXml();
  ASSERT_TRUE(x);
  EXPECT_EQ("OK", x->optValue("value", ""));
  EXPECT_TRUE(c1->closedByAgent());

  ASSERT_TRUE(c2->nextXml());
  for (int k = 1; k < 5; ++k) ASSERT_TRUE(step(*c2, kCommands[k]));
  x = step(*c2, "<backup-finish/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("backup-finish", x->name);
  EXPECT_EQ("failed", x->optValue("value", ""));
  EXPECT_EQ("5579", x->optValue("errorcode", ""));
  EXPECT_EQ(nullptr, x->findChild("stats"));
  EXPECT_TRUE(c2->closedByAgent());
  const std::vector<std::string> steps = testapp::journal().entries();
  EXPECT_NE(steps.end(), std::find(steps.begin(), steps.end(), "cleanuperr"));
}

TEST_F(BackupDialogueTest, CatalogAndItemVolumes) {
  // The previous backup's volume sets reach the targets of the same uuid, out-of-band only.
  const std::string catalog =
      "<backup-finish><hostObjectMetadata><backupHost consistencyPoint=\"2026-12-01 10:00:00\">"
      "<applicationsAndVolumesets datamovementmode=\"outofband\"><volumeSets><volumeSet uuid=\"m1\"/>"
      "<volumeSet uuid=\"other\"/></volumeSets></applicationsAndVolumesets>"
      "<applicationsAndVolumesets datamovementmode=\"inband\"><volumeSets><volumeSet uuid=\"m2\"/></volumeSets>"
      "</applicationsAndVolumesets></backupHost></hostObjectMetadata></backup-finish>";
  // In-band: the live volumes whose mount point is the staging volume's uuid.
  testapp::metadataFor()["m1"] =
      "<volumeSet uuid=\"m1\"><stagingVolumeGroup><stagingVolume uuid=\"/srv/m\"><protectableEntities>"
      "<entity entityName=\"CA\" entityType=\"TestApp\"/></protectableEntities>"
      "<logicalVolume name=\"staged\"/></stagingVolume></stagingVolumeGroup>"
      "<liveVolumeGroup><liveVolume><logicalVolume name=\"lv1\" mountPoint=\"/SRV/M\"/></liveVolume>"
      "<liveVolume><logicalVolume name=\"lv2\" mountPoint=\"/srv/other\"/></liveVolume></liveVolumeGroup></volumeSet>";
  testapp::journal().clear();
  Request r;
  r.jobname = "CA";
  r.apps = "<application name=\"CA\" type=\"TestApp\" compuuid=\"m1\"/><application name=\"CB\" type=\"TestApp\" "
           "compuuid=\"m2\"/>";
  r.files = {{"Catalog.xml", catalog, "", ""}};
  std::unique_ptr<Client> c = start(r, frames(r));
  ASSERT_TRUE(c->nextXml());
  const std::vector<std::string> steps = testapp::journal().entries();
  EXPECT_EQ(1, std::count(steps.begin(), steps.end(), "catalog m1 volumeSet"));
  EXPECT_EQ(0, std::count(steps.begin(), steps.end(), "catalog m2 volumeSet"));
  for (int k = 1; k < 5; ++k) ASSERT_TRUE(step(*c, kCommands[k]));
  XmlCommandPtr x = step(*c, "<backup-finish/>");
  ASSERT_TRUE(x);
  XmlCommand* bh = x->findChild("hostObjectMetadata")->findChild("backupHost");
  ASSERT_TRUE(bh);
  std::map<std::string, std::vector<std::string>> volumes;
  for (XmlCommand* a = bh->findChild("applications")->children; a; a = a->next)
    for (XmlCommand* lv = a->children; lv; lv = lv->next) volumes[a->optValue("name", "")].push_back(lv->optValue("name", ""));
  EXPECT_EQ((std::vector<std::string>{"lv1"}), volumes["CA"]);
  EXPECT_TRUE(volumes["CB"].empty());
  testapp::metadataFor().clear();
  c->close();
}
}  // namespace

namespace {

// The daemon's ASM manager with a running ASM of release 19 that only records the
// disk-group statements it is given.
struct RecordingAsm : ASMManager {
  RecordingAsm() {
    setVersion("19.0.0.0.0");
    setMajorVersion(19);
  }
  bool isASMInstanceRunning() const override { return true; }
  std::string getClientVersion() const override { return "Release 19.0.0.0.0 - Production"; }
  int executeASMSql(const std::string& file, std::string, std::string& result, bool) override {
    result.clear();
    if (file.rfind("asmCreateDiskGroup_", 0) == 0) created = readFile(sqlfilePath(file));
    return 0;
  }
  std::string created;
};

}  // namespace

// The allocation unit of a new staging disk group is the one its backup asked for, or the
// default: it goes with the job's staging volumes, whatever other backups running at the
// same time ask for, and the daemon's ASM manager keeps its own.
TEST_F(BackupDialogueTest, AnAllocationUnitSizeIsOnlyTheBackupsThatGaveIt) {
  RecordingAsm asmi;
  ASMInstance::setInstance(&asmi);
  MakeDirectoryAll(dirs().installDir() + "/kdr_scripts", 0755);
  const struct {
    const char* options;
    int au;
  } jobs[] = {
      {"ausize#8", 8}, {"", 0}, {"ausize#16", 16}, {"ausize#8k", 0}, {"usegpfs#false", 0},
  };
  // Every job starts before any prepares.
  std::vector<std::unique_ptr<Client>> clients;
  int n = 0;
  for (const auto& j : jobs) {
    Request r;
    r.jobname = "AU" + std::to_string(++n);
    r.apps = "<application name=\"/srv/d" + std::to_string(n) + "\" type=\"TestApp\" compuuid=\"vs" +
             std::to_string(n) + "\"/>";
    if (*j.options) r.extra = std::string("policyoptions=\"") + j.options + "\"";
    clients.push_back(start(r, {}));
    XmlCommandPtr x = clients.back()->nextXml();
    ASSERT_TRUE(x) << j.options;
    EXPECT_EQ("OK", x->optValue("value", "")) << j.options;
  }
  for (int i = n; i >= 1; --i) {
    const std::string uuid = "vs" + std::to_string(i);
    XmlCommandPtr x = step(*clients[i - 1], "<backup-prepare><appcomponents><appcomponent compuuid=\"" + uuid +
                                                "\" staginglun=\"6D0C4E2000000000000000000000AA01\" "
                                                "preformatted=\"false\"/></appcomponents></backup-prepare>");
    ASSERT_TRUE(x) << jobs[i - 1].options;
    const std::vector<std::string> seen = testapp::journal().entries();
    std::vector<std::string> asm_;
    for (const std::string& e : seen)
      if (e.rfind("asm " + uuid + " ", 0) == 0) asm_.push_back(e);
    EXPECT_EQ(std::vector<std::string>{"asm " + uuid + " au=" + std::to_string(jobs[i - 1].au)}, asm_)
        << jobs[i - 1].options;
  }
  for (auto& c : clients) c->close();
  // A disk group made without a job's size gets the default, not what a backup asked for.
  asmi.createDiskgroup({"/dev/rdsk/c1t1d0s6"}, "KDRSTG", "", "", "");
  EXPECT_NE(std::string::npos, asmi.created.find("'au_size' = '4M'")) << asmi.created;
  asmi.createDiskgroup({"/dev/rdsk/c1t1d0s6"}, "KDRSTG", "", "", "", 16);
  EXPECT_NE(std::string::npos, asmi.created.find("'au_size' = '16M'")) << asmi.created;
  ASMInstance::setInstance(nullptr);
}
