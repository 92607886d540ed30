#pragma once
// The fixture of the restore dialogue tests: the agent's sessions in this process, the
// "TestRestore" provider loaded, and the steps of a dialogue.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/src/ServiceProviderManager.h"
#include "zerizoze/agent/src/backup/InbandChecksum.h"
#include "zerizoze/agent/src/restore/tests/TestRestoreProvider.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

namespace restore_dialogue {

using namespace agent_session_test;

struct File {
  File(std::string n, std::string d, std::string i = "", std::string l = "", std::string c = "")
      : name(std::move(n)), data(std::move(d)), index(std::move(i)), length(std::move(l)), checksum(std::move(c)) {}
  std::string name, data;
  std::string index, length, checksum;  // empty: the right ones
};

inline std::string announce(const std::vector<File>& files) {
  std::string x;
  int i = 0;
  for (const File& f : files) {
    ++i;
    x += "<sending filename=\"" + f.name + "\" length=\"" +
         (f.length.empty() ? std::to_string(f.data.size()) : f.length) + "\" filechecksum=\"" +
         (f.checksum.empty() ? std::to_string(inband::getDataCheckSum(f.data)) : f.checksum) + "\" fileindex=\"" +
         (f.index.empty() ? std::to_string(i) : f.index) + "\"/>";
  }
  return x;
}

inline std::string saved(const std::string& name) { return dirs().tmpDataDir() + "/" + name; }

class RestoreDialogueTest : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    AgentSessionTest::SetUpTestSuite();
    ::setenv("KDR_TEST_TIMESCALE", "0.02", 1);
    static testrestore::Provider provider;
    auto& list = KeldoraSingleton<ServiceProviderManager>::ref().getProviders();
    if (std::find(list.begin(), list.end(), &provider) == list.end()) list.push_back(&provider);
  }
  void SetUp() override {
    AgentSessionTest::SetUp();
    MakeDirectoryAll(dirs().installDir() + "/scripts", 0755);
    MakeDirectoryAll(dirs().tmpDataDir(), 0755);
    const std::string cmd = "rm -f '" + dirs().tmpDataDir() + "'/IMG*";
    ASSERT_EQ(0, ::system(cmd.c_str()));
  }
  static std::string init(const std::string& attrs, const std::string& children = "") {
    return "<restore-init jobname=\"R1\" " + attrs + ">" + children + "</restore-init>";
  }
  static XmlCommandPtr step(Client& c, const std::string& command) {
    EXPECT_TRUE(c.send(command));
    return c.nextXml();
  }
  static void expectReply(const XmlCommandPtr& x, const char* name, const char* value, const char* code = "") {
    ASSERT_TRUE(x) << name;
    EXPECT_EQ(name, x->name);
    EXPECT_EQ(value, x->optValue("value", "")) << x->serialize(true);
    EXPECT_EQ(code, x->optValue("errorcode", "")) << x->serialize(true);
  }
  static const char* prepare() {
    return "<restore-prepare><hostObject2hyxObject2retoreObjectMappings>"
           "<objectMapping hostBackupObjectId=\"6D0C4E20000000000000000000000A01\" "
           "restoeObjectId=\"6D0C4E20000000000000000000000B01\"/>"
           "</hostObject2hyxObject2retoreObjectMappings></restore-prepare>";
  }
  static void writeScript(const std::string& name, const std::string& body) {
    const std::string path = dirs().installDir() + "/scripts/" + name;
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  static bool waitFor(const std::string& path) {
    for (int i = 0; i < 100 && !exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return exists(path);
  }
};

}  // namespace restore_dialogue
