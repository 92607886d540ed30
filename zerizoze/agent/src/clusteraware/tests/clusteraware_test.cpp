// The "clustermgmt" and "clusternodevalidate" jobs: request validation, and whole jobs
// over real TLS with a stand-in ASM manager and a stand-in Oracle node check.

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/PSHelper.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/EncHelper.h"
#include "zerizoze/agent/src/clusteraware/ClusterMgmtController.h"
#include "zerizoze/agent/src/clusteraware/ClusterNodeValidateController.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ClusterJobs.*");

namespace {

using agent_session_test::AgentSessionTest;

// Most expected replies are built as whole strings starting with this declaration, so a change in
// attribute order or quoting also fails a test.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The opcode is compared with exact case: DiscoverNodes gives 5115 where discovernodes gives 0. An
// application without a name gives 5111, one without a type 5112. In the last case the elements
// other and x are passed over and the second applications block is read as well, which yields a
// and b.
TEST(ClusterRequests, ClusterMgmtValidation) {
  struct Case {
    const char* request;
    int code;
    std::vector<std::string> apps;
  } cases[] = {
      {"", 5001, {}},
      {"<clustermgmt/>", 5114, {}},
      {"<clustermgmt opcode=\"DiscoverNodes\"/>", 5115, {}},
      {"<clustermgmt opcode=\"discovernodes\"/>", 0, {}},
      {"<clustermgmt opcode=\"discovernodes\"><applications><application type=\"Oracle\"/></applications>"
       "</clustermgmt>",
       5111,
       {}},
      {"<clustermgmt opcode=\"discovernodes\"><applications><application name=\"a\"/></applications></clustermgmt>",
       5112,
       {}},
      {"<clustermgmt opcode=\"discovernodes\"><applications><application name=\"a\" type=\"Oracle\"/>"
       "<other name=\"x\"/></applications><x/><applications><application name=\"b\" type=\"Oracle\" options=\"o\"/>"
       "</applications></clustermgmt>",
       0,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    // A new controller for each case keeps the applications of one request out of the list
    // compared for the next.
    ClusterMgmtController m(nullptr);
    EXPECT_EQ(c.code, m.validateInput(c.request)) << c.request;
    std::vector<std::string> names;
    for (const ClusterApplication& a : m.getApplications()) names.push_back(a.getAppName());
    // Refused requests are compared too: each of them must leave the list empty.
    EXPECT_EQ(c.apps, names) << c.request;
  }
}

// Which attributes are needed depends on the type: Oracle without policy options gives 5073,
// SqlServerWriter without a path 5272, and SAPHANA passes with neither. A text that is no XML
// gives 5001, while an element without applications is accepted.
TEST(ClusterRequests, NodeValidateValidation) {
  struct Case {
    const char* request;
    int code;
  } cases[] = {
      {"", 5001},
      {"<clusternodevalidate/>", 0},
      {"<clusternodevalidate><clusternodevalidateapp type=\"Oracle\"/></clusternodevalidate>", 5071},
      {"<clusternodevalidate><clusternodevalidateapp name=\"db\"/></clusternodevalidate>", 5072},
      {"<clusternodevalidate><clusternodevalidateapp name=\"db\" type=\"Oracle\"/></clusternodevalidate>", 5073},
      {"<clusternodevalidate><clusternodevalidateapp name=\"db\" type=\"SqlServerWriter\"/></clusternodevalidate>",
       5272},
      {"<clusternodevalidate><clusternodevalidateapp name=\"h\" type=\"SAPHANA\"/><other/></clusternodevalidate>", 0},
  };
  for (const Case& c : cases) {
    // validateInput appends to requests_ and does not clear it, so a controller shared by the
    // cases would collect entries from all of them.
    ClusterNodeValidateController v(nullptr);
    EXPECT_EQ(c.code, v.validateInput(c.request)) << c.request;
  }

  // Members: the last child's name is the member type, every grandchild's name a member.
  ClusterNodeValidateController v(nullptr);
  // Type Foo does for this test because parsing does not judge the type; only validateNode would
  // refuse it.
  ASSERT_EQ(0, v.validateInput("<clusternodevalidate><clusternodevalidateapp name=\"g\" type=\"Foo\">"
                               "<exclude><m name=\"x\"/></exclude><include><m name=\"a\"/><m/></include>"
                               "</clusternodevalidateapp></clusternodevalidate>"));
  ASSERT_EQ(1u, v.requests().size());
  EXPECT_EQ("include", v.requests().front().getMemberType());
  // The member without a name is kept as an empty string, and x from the exclude element lands in
  // the same list as a.
  EXPECT_EQ((std::list<std::string>{"x", "a", ""}), v.requests().front().getMemberApps());
}

// An SAP HANA entry stands between the two writers, so the merge has to erase on both sides of it.
// Three requests become two: h moves to the front and the group is appended behind it.
TEST(ClusterRequests, SqlServerWritersMergeIntoOneGroup) {
  ClusterNodeValidateController v(nullptr);
  ASSERT_EQ(0, v.validateInput("<clusternodevalidate clustertype=\"SQLServerAvailabilityGroup\">"
                               "<clusternodevalidateapp name=\"d1\" type=\"SqlServerWriter\" path=\"AG1\" "
                               "policyoptions=\"p#1\"/><clusternodevalidateapp name=\"h\" type=\"SAPHANA\"/>"
                               "<clusternodevalidateapp name=\"d2\" type=\"SqlServerWriter\" path=\"AG2\"/>"
                               "</clusternodevalidate>"));
  // Called directly because validateInput only parses; in a job it is validateNodes that makes
  // this call before it checks anything.
  v.consolidateSQLAGDatabases();
  ASSERT_EQ(2u, v.requests().size());
  EXPECT_EQ("h", v.requests().front().getAppName());
  const AppInput& merged = v.requests().back();
  // Name and path both hold the path of the first writer. AG2, the path of the second, appears
  // nowhere in the group.
  EXPECT_EQ("AG1", merged.getAppName());
  EXPECT_EQ("AG1", merged.getAppPath());
  EXPECT_EQ("p#1", merged.getAppOptions());
  EXPECT_EQ("SQLServerAvailabilityGroup", merged.getAppType());
  EXPECT_EQ("include", merged.getMemberType());
  EXPECT_EQ((std::list<std::string>{"d1", "d2"}), merged.getMemberApps());
}

// An ASM manager that knows the members of some databases.
class StandInAsm : public ASMInstance {
 public:
  bool isASMInstanceRunning() const override { return running; }
  std::string getVersion() const override { return "19.3.0.0.0"; }
  // Tells two outcomes apart: a database missing from members gives 5118, one listed with no hosts
  // gives 0 and an empty list.
  int getMemberHostDetails(const std::string& db, std::list<MemberHostDetails>& hosts) override {
    // Noted before the answer is chosen, so failed lookups are recorded as well.
    asked.push_back(db);
    // A database asked again answers from "later" when it is named there.
    auto again = later.find(db);
    // The count includes the current call, so above 1 means at least the second lookup of this
    // name since asked was last cleared.
    if (again != later.end() && std::count(asked.begin(), asked.end(), db) > 1) {
      hosts = again->second;
      return 0;
    }
    auto it = members.find(db);
    if (it == members.end()) return 5118;
    hosts = it->second;
    return 0;
  }
  bool running = true;
  std::map<std::string, std::list<MemberHostDetails>> members;
  std::map<std::string, std::list<MemberHostDetails>> later;
  // Database names in the order they were looked up, gathered across jobs until a test clears the
  // list.
  std::vector<std::string> asked;
};

// An Oracle node check with a fixed answer.
class StandInNodeCheck : public OracleNodeCheck {
 public:
  explicit StandInNodeCheck(bool answer) : answer_(answer) {}
  bool isCurrentBackupNode(const Database& db) override {
    // Keeps a copy, so a test can look at the credentials after the job that built them has ended.
    seen.push_back(db);
    return answer_;
  }
  std::vector<Database> seen;

 private:
  bool answer_;
};

class ClusterJobs : public AgentSessionTest {
 protected:
  void TearDown() override {
    AgentSessionTest::TearDown();
    // The pointer set by a test leads to a local of its body, which no longer exists at this
    // point. Both this and the node check are process-wide and would otherwise reach the next
    // test.
    ASMInstance::setInstance(nullptr);
    OracleNodeCheck::set(nullptr);
  }
  static std::string mgmt(const std::string& apps) {
    return "<clustermgmt opcode=\"discovernodes\"><applications>" + apps + "</applications></clustermgmt>";
  }
  // Builds the reply of a job that passed init and failed later. Children are the hosts found
  // before the failure; without them the element closes itself.
  static std::string failedMgmt(int code, const std::string& children = "") {
    return kDecl + "<clustermgmt errorcode=\"" + std::to_string(code) + "\" message=\"" + getQRNErrorMsg(code) +
           "\" opcode=\"discovernodes\" value=\"failed\"" + (children.empty() ? "/>" : ">" + children + "</clustermgmt>");
  }
};

TEST_F(ClusterJobs, ClusterMgmtRefusalsAndTheLeastAsm) {
  // The first two requests pass init and fail in the job, so they get a clustermgmt reply; the
  // other three are refused by init and come back as agent errors. 5111 arrives with the fallback
  // text instead of one of its own.
  EXPECT_EQ((std::vector<std::string>{
                failedMgmt(5116), failedMgmt(5117),
                agentError(5111, "Unknown error from ClusterMgmtController::init"),
                agentError(5114, "Missing opcode"), agentError(5115, "Unknown opcode"),
            }),
            replies({"<clustermgmt opcode=\"discovernodes\"/>", mgmt("<application name=\"db\" type=\"Oracle\"/>"),
                     mgmt("<application type=\"Oracle\"/>"), "<clustermgmt/>", "<clustermgmt opcode=\"other\"/>"}));
}

TEST_F(ClusterJobs, ClusterMgmtListsMembersByName) {
  StandInAsm asmi;
  asmi.members["a"] = {MemberHostDetails("n1", "10.0.0.1"), MemberHostDetails("n2", "10.0.0.2")};
  asmi.members["b"] = {MemberHostDetails("n3", "10.0.0.3")};
  ASMInstance::setInstance(&asmi);
  const std::string hostsOfA = "<application name=\"a\"><host hostname=\"n2\" ipaddress=\"10.0.0.2\"/>"
                               "<host hostname=\"n1\" ipaddress=\"10.0.0.1\"/></application>";
  // Three applications are requested but two are listed, since the name a appears twice and its
  // hosts are reported once.
  EXPECT_EQ((std::vector<std::string>{kDecl + "<clustermgmt opcode=\"discovernodes\" value=\"OK\"><applications>"
                                              "<application name=\"b\"><host hostname=\"n3\" ipaddress=\"10.0.0.3\"/>"
                                              "</application>" +
                                      hostsOfA + "</applications></clustermgmt>"}),
            replies({mgmt("<application name=\"a\" type=\"Oracle\" options=\"x\"/><application name=\"b\" "
                          "type=\"Oracle\"/><application name=\"a\" type=\"Oracle\"/>")}));

  // The second fails: its code, the first one's hosts, and nobody asked after it.
  asmi.asked.clear();
  EXPECT_EQ((std::vector<std::string>{failedMgmt(5118, "<applications>" + hostsOfA + "</applications>")}),
            replies({mgmt("<application name=\"a\" type=\"Oracle\"/><application name=\"zz\" type=\"Oracle\"/>"
                          "<application name=\"b\" type=\"Oracle\"/>")}));
  EXPECT_EQ((std::vector<std::string>{"a", "zz"}), asmi.asked);
}

// A database whose lookup names no member (no home, the clusterware does not know it,
// no node answers) is a failure of the job, not an OK with an empty list.
TEST_F(ClusterJobs, ClusterMgmtFailsForADatabaseWithoutMembers) {
  StandInAsm asmi;
  asmi.members["a"] = {MemberHostDetails("n1", "10.0.0.1")};
  asmi.members["none"] = {};
  ASMInstance::setInstance(&asmi);
  const std::string hostsOfA = "<applications><application name=\"a\"><host hostname=\"n1\" "
                               "ipaddress=\"10.0.0.1\"/></application></applications>";
  // Alone, the database without members gives a bare failed element; after a, the same failure
  // still carries the hosts already found for a.
  EXPECT_EQ((std::vector<std::string>{failedMgmt(5116), failedMgmt(5116, hostsOfA)}),
            replies({mgmt("<application name=\"none\" type=\"Oracle\"/>"),
                     mgmt("<application name=\"a\" type=\"Oracle\"/><application name=\"none\" type=\"Oracle\"/>"
                          "<application name=\"b\" type=\"Oracle\"/>")}));
  // The list spans both jobs: none from the first, then a and none from the second. The name b is
  // absent because the failure before it ended the job.
  EXPECT_EQ((std::vector<std::string>{"none", "a", "none"}), asmi.asked);

  // A name requested twice keeps its first list, also when the second lookup finds nothing.
  asmi.later["a"] = {};
  asmi.asked.clear();
  EXPECT_EQ((std::vector<std::string>{kDecl + "<clustermgmt opcode=\"discovernodes\" value=\"OK\">" + hostsOfA +
                                      "</clustermgmt>"}),
            replies({mgmt("<application name=\"a\" type=\"Oracle\"/><application name=\"a\" type=\"Oracle\"/>")}));
}

// The stages build on each other: a check that says yes stores a password, a check that says no
// must leave that one in place, and only then is it removed to try a failure with nothing stored.
// Their order cannot be changed.
TEST_F(ClusterJobs, NodeValidation) {
  const std::string ok = kDecl + "<clusternodevalidate value=\"OK\"/>";
  const std::string failed = kDecl + "<clusternodevalidate value=\"failed\"/>";
  // Empty options leave the attribute out altogether, which is how the request refused with 5073
  // is made.
  auto app = [](const std::string& type, const std::string& options) {
    return "<clusternodevalidateapp name=\"PROD\" type=\"" + type + "\"" +
           (options.empty() ? std::string() : " policyoptions=\"" + options + "\"") + "/>";
  };
  auto job = [](const std::string& apps) { return "<clusternodevalidate>" + apps + "</clusternodevalidate>"; };
  EXPECT_EQ((std::vector<std::string>{ok, ok, failed, agentError(5073, "Missing application policy options"), failed,
                                      failed}),
            replies({job(""), job(app("SAPHANA", "")), job(app("Foo", "")), job(app("Oracle", "")),
                     job(app("Oracle", "authtype#db|password#x")), job(app("Oracle", "authtype#os"))}));

  // With a check that says yes: the database is asked about with the options' values.
  auto yes = std::make_shared<StandInNodeCheck>(true);
  OracleNodeCheck::set(yes);
  // The password is encrypted in the options, while the check must see it in plain text, as the
  // comparison with new-secret below shows.
  const std::string password = EncHelper::encryptEncodeAes256("new-secret");
  const std::string options = "username#sys|password#" + password + "|userrole#sysdba|servicename#svc";
  EXPECT_EQ((std::vector<std::string>{ok}), replies({job(app("Oracle", options) + app("SAPHANA", ""))}));
  // Two applications lead to one question, as the SAP HANA entry is accepted without asking the
  // check.
  ASSERT_EQ(1u, yes->seen.size());
  EXPECT_EQ("PROD", yes->seen[0].name);
  EXPECT_EQ("sys", yes->seen[0].username);
  EXPECT_EQ("new-secret", yes->seen[0].password);
  EXPECT_EQ("sysdba", yes->seen[0].userRole);
  EXPECT_EQ("svc", yes->seen[0].serviceName);
  const std::string secret = PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE);
  // After a yes the secret is released with true and its file stays. The content is encrypted, so
  // it is decrypted before it is compared.
  EXPECT_EQ("new-secret", OracleUtil::decrypt(agent_session_test::readFile(secret)));

  // A check that says no leaves the working secret in place; the later request is not asked.
  const std::string before = agent_session_test::readFile(secret);
  auto no = std::make_shared<StandInNodeCheck>(false);
  OracleNodeCheck::set(no);
  const std::string wrong = "username#sys|password#" + EncHelper::encryptEncodeAes256("wrong");
  // The first entry carries the wrong password and ends the loop in validateNodes, so the good
  // options of the second never count and the job fails.
  EXPECT_EQ((std::vector<std::string>{failed}), replies({job(app("Oracle", wrong) + app("Oracle", options))}));
  EXPECT_EQ(1u, no->seen.size());
  // Compared as raw text: the file has to hold exactly what it held before the failed job.
  EXPECT_EQ(before, agent_session_test::readFile(secret));

  // Without an earlier secret a failed check leaves none behind.
  OracleUtil::cleanupSecret("PROD", PSHelper::TYPE_DATABASE);
  // There is now no earlier secret to put back, so the file itself has to go; otherwise the wrong
  // password would stay for later jobs.
  EXPECT_EQ((std::vector<std::string>{failed}), replies({job(app("Oracle", wrong))}));
  EXPECT_FALSE(agent_session_test::exists(secret));
}

// A check that also notes which password the database's secret file held while it ran.
class SecretNotingCheck : public StandInNodeCheck {
 public:
  SecretNotingCheck(bool answer, std::string expected) : StandInNodeCheck(answer), expected_(std::move(expected)) {}
  bool isCurrentBackupNode(const Database& db) override {
    // Looked at while the check runs, the time when helper scripts would read the file. A look
    // after the job would miss a password that was swapped in and then put back.
    heldExpected.push_back(OracleUtil::isStoredSecret(expected_, db.name));
    return StandInNodeCheck::isCurrentBackupNode(db);
  }
  std::vector<bool> heldExpected;

 private:
  std::string expected_;
};

// A backup of the database runs meanwhile and holds its secret file, which its helper
// scripts read: the validation never puts another password there, nor takes it away.
TEST_F(ClusterJobs, NodeValidationLeavesARunningJobsSecretAlone) {
  // The field answer is what the check would say if asked. With the password other the reply is
  // failed even where answer is true, because the secret is held by another job and validateOracle
  // returns before asking.
  struct Case {
    const char* password;
    bool answer;
    const char* value;
  } cases[] = {
      {"other", true, "failed"},
      {"other", false, "failed"},
      {"job-secret", true, "OK"},
      {"job-secret", false, "failed"},
  };
  const std::string secret = PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE);
  for (const Case& c : cases) {
    // Plays the running backup. It takes the hold again in each round, since the release at the
    // end of the round gives it up.
    OracleUtil::holdSecret("job-secret", "PROD", true);
    auto check = std::make_shared<SecretNotingCheck>(c.answer, "job-secret");
    OracleNodeCheck::set(check);
    const std::string request = "<clusternodevalidate><clusternodevalidateapp name=\"PROD\" type=\"Oracle\" "
                                "policyoptions=\"username#sys|password#" +
                                EncHelper::encryptEncodeAes256(c.password) + "\"/></clusternodevalidate>";
    const std::vector<std::string> got = replies({request});
    // Parsed instead of compared as text, because a refused job also carries an error message and
    // only the value attribute matters here.
    XmlCommandPtr x(XmlCommand::deserialize(got.at(0)));
    ASSERT_TRUE(x) << got.at(0);
    EXPECT_EQ(c.value, x->optValue("value", "")) << c.password << " " << c.answer << ": " << got.at(0);
    // Covers the two job-secret cases; with the other password the check is not asked and the list
    // is empty.
    for (bool held : check->heldExpected) EXPECT_TRUE(held) << c.password << " " << c.answer;
    // The telling case is job-secret with a no: the validation releases a failed secret there, yet
    // the file must stay because the backup still holds it.
    EXPECT_TRUE(OracleUtil::isStoredSecret("job-secret", "PROD")) << c.password << " " << c.answer;
    // The backup's end takes its file away: the validation holds nothing after its reply.
    OracleUtil::releaseSecret("PROD");
    EXPECT_FALSE(agent_session_test::exists(secret)) << c.password << " " << c.answer;
  }
}

}  // namespace
