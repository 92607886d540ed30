// The "resync" job: what it reads from a request, its reply, and whole jobs over real TLS,
// without providers and with a stand-in resync service.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/ResyncAppService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "qrn/common/config/QRNErrors.h"
#include "zerizoze/agent/src/resync/ResyncController.h"
#include "zerizoze/agent/src/tests/StandInProviders.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Resync.*");

namespace {

using agent_session_test::AgentSessionTest;
using agent_session_test::StandInProvidersTest;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(ResyncRequest, FieldsFromTheRequest) {
  {
    ResyncController c(nullptr);
    EXPECT_EQ(5001, c.validateInput(""));
  }
  {
    ResyncController c(nullptr);
    ASSERT_EQ(0, c.validateInput("<resync/>"));
    EXPECT_EQ(0, c.runNumber());
    EXPECT_FALSE(c.finalRun());
    EXPECT_EQ(0, c.threadCount());
    EXPECT_EQ("", c.jobAppString());
    EXPECT_EQ("", c.getVolMetadataXml());
    EXPECT_EQ("<resync/>", c.getResyncXml());
  }
  const std::string request =
      "<resync runNumber=\"12\" finalRun=\"yes\" threadcount=\"4\" policyoptions=\"a#b\">"
      "<applications><app name=\"x\"><vol id=\"1\"/><other/><vol id=\"2\"/><vol id=\"3\"/></app>"
      "<app name=\"y\"><vol id=\"4\"/></app></applications>"
      "<hostResyncMetadata><backupHost timeZone=\"GMT\"/></hostResyncMetadata>"
      "<discover><applications><application name=\"a\"/><application name=\"b\"/><application/></applications>"
      "</discover>"
      "<provisioning-options><restorableobject name=\"r1\"><sid>A</sid></restorableobject><other>o</other>"
      "<restorableobject name=\"r2\"><sid>B</sid></restorableobject>"
      "</provisioning-options></resync>";
  ResyncController c(nullptr);
  ASSERT_EQ(0, c.validateInput(request));
  EXPECT_EQ(12, c.runNumber());
  EXPECT_TRUE(c.finalRun());
  EXPECT_EQ(4, c.threadCount());
  EXPECT_EQ("Migrate_aMigrate_bMigrate_", c.jobAppString());
  EXPECT_EQ(3u, c.mountedApps().size());
  EXPECT_EQ((std::vector<std::string>{kDecl + "<vol id=\"1\"/>", kDecl + "<vol id=\"2\"/>", kDecl + "<vol id=\"3\"/>"}),
            c.mountedVols());
  EXPECT_EQ(kDecl + "<backupHost timeZone=\"GMT\"/>", c.getBackupHostMetadataXml());
  EXPECT_EQ(0u, c.getAppMetadataXml().find(kDecl + "<applications><application name=\"a\"/>"));
  EXPECT_EQ(0u, c.getVolMetadataXml().find(kDecl + "<applications><app name=\"x\">"));
  ASSERT_NE(nullptr, c.provisionOptions());
  EXPECT_EQ("A", c.provisionOptions()->getSubCollection("r1").find("sid", ""));
  EXPECT_EQ("B", c.provisionOptions()->getSubCollection("r2").find("sid", ""));
  EXPECT_EQ("o", c.provisionOptions()->getSubCollection("r2").find("other", ""));
  const ResyncJobData d = c.jobData();
  EXPECT_EQ("a#b", d.policyOptions);
  EXPECT_EQ(12, d.runNumber);

  // Volumes count only when "applications" is the root's first child.
  ResyncController later(nullptr);
  ASSERT_EQ(0, later.validateInput("<resync><discover/><applications><app><vol/></app></applications></resync>"));
  EXPECT_TRUE(later.mountedVols().empty());
}

TEST(ResyncReply, SuccessAndFailure) {
  EXPECT_EQ(kDecl + "<resync value=\"OK\"><hostResyncMetadata><backupHost isdst=\"False\" timeZone=\"GMT\"/>"
                    "</hostResyncMetadata></resync>",
            ResyncApp::replyText(0, "", "GMT", false, ""));
  EXPECT_EQ(kDecl + "<resync value=\"OK\"><hostResyncMetadata><backupHost consistencyPoint=\"cp9\" isdst=\"True\" "
                    "timeZone=\"GMT+0530\"/></hostResyncMetadata></resync>",
            ResyncApp::replyText(0, "cp9", "GMT+0530", true, "ignored"));
  EXPECT_EQ(kDecl + "<resync errorcode=\"5095\" errormessage=\"it broke\" message=\"" + getQRNErrorMsg(5095) +
                    "\" value=\"failed\"/>",
            ResyncApp::replyText(5095, "cp9", "GMT", false, "it broke"));
}

// A stand-in resync service: records what it was handed and answers as told.
struct Behaviour {
  int refuse = 0;
  int code = 0;
  std::string point;
  ResyncJobData data;
};

class StandInResync : public ResyncAppService {
 public:
  StandInResync(ServiceProvider* p, JobSession* s, Behaviour& b) : ResyncAppService(p, s), b_(b) {}
  void setJobData(const ResyncJobData& d) override { b_.data = d; }
  int resyncApp(AsyncEvent<ExecutionContext>* event) override {
    if (b_.refuse) return b_.refuse;
    struct Step : ManagedOperation {
      Step(AsyncEvent<ExecutionContext>* e, StandInResync* s) : ManagedOperation(e), s_(s) {}
      int runHook(std::shared_ptr<ExecutionResult>) override {
        if (s_->b_.code) s_->setErrorMsg("resync went wrong");
        return s_->b_.code;
      }
      StandInResync* s_;
    };
    return enqueue(new Step(event, this));
  }
  std::string getConsistencyPoint() const override { return b_.point; }
  Behaviour& b_;
};

class Resync : public StandInProvidersTest {
 protected:
  void provide(Behaviour& b) {
    provide(ServiceProvider::RESYNCAPP).resync = [&b](ServiceProvider* p, JobSession* s) { return new StandInResync(p, s, b); };
  }
  using StandInProvidersTest::provide;
};

TEST_F(Resync, WithoutProvidersTheReplyIsOK) {
  const std::string ok = kDecl + "<resync value=\"OK\"><hostResyncMetadata><backupHost isdst=\"False\" "
                                 "timeZone=\"GMT\"/></hostResyncMetadata></resync>";
  EXPECT_EQ((std::vector<std::string>{ok, ok}),
            replies({"<resync jobname=\"r1\"/>", "<resync jobname=\"r2\" runNumber=\"3\" finalRun=\"true\">"
                                                  "<discover><applications><application name=\"a\"/></applications>"
                                                  "</discover></resync>"}));
}

TEST_F(Resync, ServicesGiveThePointOrTheFailure) {
  Behaviour first, second;
  first.point = "cp-1";
  second.point = "cp-2";
  provide(first);
  provide(second);
  const std::vector<std::string> got = replies({"<resync jobname=\"r3\" runNumber=\"5\" migrateType=\"m\"/>"});
  EXPECT_EQ(kDecl + "<resync value=\"OK\"><hostResyncMetadata><backupHost consistencyPoint=\"cp-2\" isdst=\"False\" "
                    "timeZone=\"GMT\"/></hostResyncMetadata></resync>",
            got.at(0));
  EXPECT_EQ(5, second.data.runNumber);
  EXPECT_EQ("m", first.data.migrateType);

  second.code = 5095;
  EXPECT_EQ(kDecl + "<resync errorcode=\"5095\" errormessage=\"resync went wrong\" message=\"" +
                getQRNErrorMsg(5095) + "\" value=\"failed\"/>",
            replies({"<resync jobname=\"r4\"/>"}).at(0));
  second.code = 0;
  first.refuse = 5042;
  EXPECT_EQ(kDecl + "<resync errorcode=\"5042\" message=\"" + getQRNErrorMsg(5042) + "\" value=\"failed\"/>",
            replies({"<resync jobname=\"r5\"/>"}).at(0));
}

}  // namespace
