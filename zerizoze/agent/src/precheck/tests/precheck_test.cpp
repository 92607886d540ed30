// The "preflight" job: operation words, the masked options line, and whole jobs over
// real TLS with stand-in providers.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/src/PreflightCheckService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/Component.h"
#include "qrn/common/config/QRNErrors.h"
#include "zerizoze/agent/src/precheck/PreflightCheckController.h"
#include "zerizoze/agent/src/tests/StandInProviders.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Preflight.*");

namespace {

using agent_session_test::AgentSessionTest;
using agent_session_test::StandInProvidersTest;

// Each expected reply below starts with this declaration, so the comparisons cover the whole
// serialized document and not just its element.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Pins the three ways a request is refused: 5001 for empty text, 5700 when no operation can be
// read (not XML, "op" absent or empty) and 5701 when the word is not one of the four. The match is
// case-sensitive, so "Switch" is refused while "switch" gives SWITCH. "unknown_type" is refused
// too, although typeWord returns it for UNKNOWN.
TEST(PreflightWords, OperationsAndValidation) {
  struct Case {
    const char* request;
    int code;
    PreflightCheckController::OPERATION_TYPE type;
  } cases[] = {
      {"", 5001, PreflightCheckController::UNKNOWN},
      {"not xml", 5700, PreflightCheckController::UNKNOWN},
      {"<preflight/>", 5700, PreflightCheckController::UNKNOWN},
      {"<preflight op=\"\"/>", 5700, PreflightCheckController::UNKNOWN},
      {"<preflight op=\"Switch\"/>", 5701, PreflightCheckController::UNKNOWN},
      {"<preflight op=\"unknown_type\"/>", 5701, PreflightCheckController::UNKNOWN},
      {"<preflight op=\"switch\"/>", 0, PreflightCheckController::SWITCH},
      {"<preflight op=\"rebalance\"/>", 0, PreflightCheckController::REBALANCE},
      {"<preflight op=\"appawaremount\"/>", 0, PreflightCheckController::APPAWAREMOUNT},
      {"<preflight op=\"lvmmigrate\"/>", 0, PreflightCheckController::LVM_MIGRATE},
  };
  for (const Case& c : cases) {
    // A new controller for each case, so that a type or options text kept from an earlier request
    // cannot satisfy a later one. The null session shows that validation must not need one.
    PreflightCheckController p(nullptr);
    EXPECT_EQ(c.code, p.validateInput(c.request)) << c.request;
    EXPECT_EQ(c.type, p.getType()) << c.request;
    // The request text becomes the options only when validation succeeds; a refused request leaves
    // them empty.
    EXPECT_EQ(c.code == 0 ? std::string(c.request) : std::string(), p.getOptions()) << c.request;
  }
  // The order follows the enum values, 0 for SWITCH to 4 for UNKNOWN, because the loop casts the
  // index to the type.
  const char* words[] = {"switch", "rebalance", "appawaremount", "lvmmigrate", "unknown_type"};
  for (int t = 0; t < 5; ++t)
    EXPECT_EQ(words[t], PreflightCheckController::typeWord(static_cast<PreflightCheckController::OPERATION_TYPE>(t)));
  // 5 is the first value past UNKNOWN, so the lookup has to give an empty word and not read beyond
  // its table.
  EXPECT_EQ("", PreflightCheckController::typeWord(static_cast<PreflightCheckController::OPERATION_TYPE>(5)));
}

// Fixes the exact masked text, one star for each hidden character. In the first case "s3cret"
// turns into six stars and the neighbouring fields stay as they are. In the second the value is
// a"b, so the inner quote must not end it and three stars result. After type="encrypt" in double
// quotes the brackets around the text are hidden as well: >QUJD< is six characters, hence six
// stars. With single quotes only the four characters of QUJD go, and type="encrypted" is not
// masked at all.
TEST(PreflightWords, LoggedOptionsHidePasswords) {
  struct Case {
    const char* options;
    const char* logged;
  } cases[] = {
      {"username#sys|password#s3cret|role#dba", "username#sys|password#******|role#dba"},
      {"<preflight op=\"switch\" password=\"a\"b\" user=\"u\"/>", "<preflight op=\"switch\" password=\"***\" user=\"u\"/>"},
      {"<p><password type=\"encrypt\">QUJD</password></p>", "<p><password type=\"encrypt\"******/password></p>"},
      // Base64 holds "/": the value does not end there.
      {"<p><password type=\"encrypt\">QU/JD+x/y==</password></p>",
       "<p><password type=\"encrypt\"*************/password></p>"},
      // Base64 text may hold "/".
      {"<p><password type=\"encrypt\">QU/JD+==</password></p>", "<p><password type=\"encrypt\"**********/password></p>"},
      {"<p><password>plain</password></p>", "<p><password>*****</password></p>"},
      // XML allows either quote and blanks around "=": the value goes all the same.
      {"<preflight op='switch' password='s3cret'/>", "<preflight op='switch' password='******'/>"},
      {"<preflight op=\"switch\" password = \"s3cret\"/>", "<preflight op=\"switch\" password = \"******\"/>"},
      {"<preflight password = \"s3cret\" op=\"switch\"/>", "<preflight password = \"******\" op=\"switch\"/>"},
      {"nothing secret", "nothing secret"},
      {"<p><asmpwd type='encrypt'>QUJD</asmpwd><q type=\"encrypted\">x</q></p>",
       "<p><asmpwd type='encrypt'>****</asmpwd><q type=\"encrypted\">x</q></p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, PreflightCheck::maskOptionsForLog(c.options)) << c.options;
}

// What one stand-in provider does when asked for a check.
struct Behaviour {
  // Non-zero is returned from preCheck itself, before a check starts; code, in contrast, is the
  // result of a check that did run.
  int refuse = 0;
  int code = 0;
  int delayMs = 0;
  std::string message;
  std::vector<LvmMigrateLvInfo> lvs;
  std::vector<LvmMigratePathInfo> paths;
  std::vector<std::string> disks;
  // Atomic because the check sets it while the job is running and the test reads it from its own
  // thread.
  std::atomic<bool> finished{false};
  // This and options record what the provider was last asked; a refused request leaves both
  // untouched.
  PreflightCheckService::OPERATION_TYPE type = PreflightCheckService::UNKNOWN;
  std::string options;
};

// A provider's check scripted by a Behaviour. It keeps a reference, not a copy, so the Behaviour
// has to live as long as the jobs that use it; in return a test can change the settings between
// two jobs and read back what was recorded.
class StandInCheck : public PreflightCheckService {
 public:
  StandInCheck(ServiceProvider* p, JobSession* s, Behaviour& b) : PreflightCheckService(p, s), b_(b) {}
  int preCheck(AsyncEvent<ExecutionContext>* event, OPERATION_TYPE type, const char* options) override {
    // Returning ahead of the base call means that nothing is recorded, no check is started and
    // finished stays false.
    if (b_.refuse) return b_.refuse;
    b_.type = type;
    // A std::string must not be built from a null pointer, so null options are recorded as empty
    // text.
    b_.options = options ? options : "";
    return PreflightCheckService::preCheck(event, type, options);
  }
  int preCheck_Impl(std::shared_ptr<ExecutionResult>, OPERATION_TYPE, const char*) override {
    // The delay comes before any result is set, so finished can turn true only after the whole
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(b_.delayMs));
    lvInfo_ = b_.lvs;
    pathInfo_ = b_.paths;
    for (const std::string& d : b_.disks) {
      auto disk = std::make_shared<PhysicalComponent>();
      disk->setName(d);
      addDisk(disk);
    }
    // Set whatever the code is: with code 0 the text still reaches the reply as "message", with
    // another code as "errormessage".
    setErrorMessage(b_.message);
    b_.finished = true;
    return b_.code;
  }

 private:
  Behaviour& b_;
};

class Preflight : public StandInProvidersTest {
 protected:
  // Registers one more preflight provider whose checks follow b. This overload would hide the
  // inherited provide(), which the body calls with a provider type, were it not for the
  // using-declaration below.
  void provide(Behaviour& b) {
    provide(ServiceProvider::PREFLIGHT).preflight = [&b](ServiceProvider* p, JobSession* s) { return new StandInCheck(p, s, b); };
  }
  using StandInProvidersTest::provide;
};

// Shows the bare shape of each reply: a rebalance has "disks" and an LVM migration has
// "mountpaths" and "lvms" even when they are empty, while the other two operations have no
// children. The two refused requests get an agent error in place of a preflight element.
TEST_F(Preflight, WithoutProvidersEveryOperationIsOK) {
  EXPECT_EQ((std::vector<std::string>{
                kDecl + "<preflight op=\"switch\" status=\"OK\"/>",
                kDecl + "<preflight op=\"rebalance\" status=\"OK\"><disks/></preflight>",
                kDecl + "<preflight op=\"lvmmigrate\" status=\"OK\"><mountpaths/><lvms/></preflight>",
                kDecl + "<preflight op=\"appawaremount\" status=\"OK\"/>",
                agentError(5700, "Missing Operation type"),
                agentError(5701, "Unknown Operation"),
            }),
            replies({"<preflight op=\"switch\"/>", "<preflight op=\"rebalance\"/>", "<preflight op=\"lvmmigrate\"/>",
                     "<preflight op=\"appawaremount\"/>", "<preflight/>", "<preflight op=\"Switch\"/>"}));
}

// Results of all providers are merged into one reply, last reported first: /m2 of the second
// provider precedes /m1 of the first, and lv2 precedes lv1. A failed volume or path is marked on
// its own element; the "status" of the whole reply stays "OK".
TEST_F(Preflight, RepliesCarryWhatTheProvidersReport) {
  Behaviour first, second;
  first.lvs = {{"lv1", "vg1", STATUS_OK}, {"lv2", "vg1", STATUS_ERROR_LVM_ALREADY_EXISTS}};
  first.paths = {{"/m1", STATUS_ERROR_NON_EMPTY_DIRECTORY}};
  second.paths = {{"/m2", STATUS_OK}};
  first.disks = {"d1", "d2"};
  provide(first);
  provide(second);
  const std::string lvm = "<preflight op=\"lvmmigrate\" user=\"u\" password=\"p\"/>";
  EXPECT_EQ((std::vector<std::string>{
                kDecl +
                "<preflight op=\"lvmmigrate\" status=\"OK\"><mountpaths><mountpath name=\"/m2\" status=\"OK\"/>"
                "<mountpath errormessage=\"Specified path is a directory with files within it, so cannot mount to "
                "it\" name=\"/m1\" status=\"failed\"/></mountpaths><lvms><lvm errormessage=\"Specified LVM already "
                "exists on host\" lvName=\"lv2\" status=\"failed\" vgName=\"vg1\"/><lvm lvName=\"lv1\" status=\"OK\" "
                "vgName=\"vg1\"/></lvms></preflight>"}),
            replies({lvm}));
  EXPECT_EQ(PreflightCheckService::LVM_MIGRATE, first.type);
  // The provider gets the request text complete, password included; masking applies to the logged
  // form alone.
  EXPECT_EQ(lvm, second.options);

  // A provider's text: "status" turns "failed" for an LVM migration only.
  first.lvs.clear();
  first.paths.clear();
  second.paths.clear();
  second.message = "migration would clash";
  // Three jobs run against the same settings, so the one message is seen under each operation. The
  // two disks of the first provider are still set and show up in the rebalance reply.
  const std::vector<std::string> got =
      replies({"<preflight op=\"lvmmigrate\"/>", "<preflight op=\"appawaremount\"/>", "<preflight op=\"rebalance\"/>"});
  EXPECT_EQ(kDecl +
                "<preflight message=\"migration would clash\" op=\"lvmmigrate\" status=\"failed\"><mountpaths/>"
                "<lvms/></preflight>",
            got.at(0));
  EXPECT_EQ(kDecl + "<preflight message=\"migration would clash\" op=\"appawaremount\" status=\"OK\"/>", got.at(1));
  // This reply is parsed, and just the element names and the "name" values are compared, so other
  // attributes of a disk do not matter here.
  XmlCommandPtr x(XmlCommand::deserialize(got.at(2)));
  ASSERT_TRUE(x && x->children);
  std::vector<std::string> disks;
  // The first child of the reply is "disks"; its children are linked through next and come in
  // reverse order of addDisk.
  for (XmlCommand* d = x->children->children; d; d = d->next) disks.push_back(d->name + ":" + d->optValue("name", ""));
  EXPECT_EQ((std::vector<std::string>{"PhysicalComponent:d2", "PhysicalComponent:d1"}), disks);
}

// A failed job answers with value="failed" and an "errorcode" where a finished one has "status".
// One failing provider is enough, although the second succeeds, and the volume that the first had
// reported is left out of the lists.
TEST_F(Preflight, FailuresAndRefusals) {
  Behaviour first, second;
  first.code = 5999;
  first.message = "the provider's own words";
  first.lvs = {{"lv1", "vg1", STATUS_OK}};
  provide(first);
  provide(second);
  EXPECT_EQ((std::vector<std::string>{kDecl +
                                      "<preflight errorcode=\"5999\" errormessage=\"the provider's own words\" "
                                      "op=\"lvmmigrate\" value=\"failed\"><mountpaths/><lvms/></preflight>"}),
            replies({"<preflight op=\"lvmmigrate\"/>"}));

  // A later provider refuses: the earlier check is waited for, then the refusal's code.
  first.code = 0;
  first.message.clear();
  // Long enough that a job which answered without waiting would reply while finished is still
  // false.
  first.delayMs = 300;
  // The job above has already set it to true, so without this reset the last check would prove
  // nothing.
  first.finished = false;
  second.refuse = 5042;
  // A refusal brings no text of the provider, so the standard message for 5042 is used, in
  // "message" and not in "errormessage".
  EXPECT_EQ((std::vector<std::string>{kDecl + "<preflight errorcode=\"5042\" message=\"" + getQRNErrorMsg(5042) +
                                      "\" op=\"switch\" value=\"failed\"/>"}),
            replies({"<preflight op=\"switch\"/>"}));
  EXPECT_TRUE(first.finished.load());
}

}  // namespace
