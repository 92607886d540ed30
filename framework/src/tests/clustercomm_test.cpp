#include <gtest/gtest.h>

#include <memory>

#include "framework/src/ClusterComm.h"
#include "qrn/common/config/XmlCommand.h"

namespace {

class TestCluster : public ClusterComm {
 public:
  explicit TestCluster(int flags = DefaultFlags) : ClusterComm(flags) {}
  bool isClustered() override { return true; }
  void getNodeList(NodeList_t& nodes) override {
    nodes = {{"NodeA", "127.0.0.1"}, {"nodeb", "127.0.0.2"}, {"nodec", "127.0.0.3"}};
  }
  std::string getLocalNode() override { return "nodea"; }

  std::vector<std::string> requests;

 protected:
  bool dispatch_(const std::string& function, const std::vector<InputParameters>& inputs,
                 OutputParameters* out) override {
    if (function != "echo") return false;
    out->status = 0;
    for (const auto& in : inputs) out->params.insert(in.begin(), in.end());
    return true;
  }
  int exchange(const std::string& node, const std::string&, unsigned, const std::string& request,
               std::string& reply) override {
    requests.push_back(request);
    if (node == "nodec") return 6;
    reply = "<remote-call-finish status=\"0\" node-name=\"nodeb\"><output answer=\"42\"/></remote-call-finish>";
    return 0;
  }
};

std::unique_ptr<XmlCommand> parse(const std::string& text) {
  return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(text));
}

}  // namespace

TEST(ClusterCommTest, RequestsAreAnsweredWithTheirStatus) {
  struct Case {
    const char* request;
    unsigned status;
  };
  const Case cases[] = {
      {"<remote-call-start version=\"2\"/>", 5},
      {"<remote-call-start function=\"echo\" version=\"1\"/>", 3},
      {"<remote-call-start function=\"other\" version=\"2\"/>", 4},
      {"<remote-call-start function=\"echo\" version=\"2\" jobname=\"Job_1\"><input a=\"1\"/></remote-call-start>", 0},
  };
  TestCluster c;
  for (const Case& t : cases) {
    auto reply = parse(c.buildReply(t.request));
    ASSERT_TRUE(reply);
    EXPECT_EQ("remote-call-finish", reply->name);
    EXPECT_EQ(t.status, reply->optValueUInt32("status", 99)) << t.request;
    EXPECT_EQ("nodea", reply->findValue("node-name", std::string()));
    ASSERT_NE(nullptr, reply->findChild("output"));
  }
  auto echoed = parse(c.buildReply(cases[3].request));
  EXPECT_EQ("1", echoed->findChild("output")->findValue("a", std::string()));

  EXPECT_EQ("Remote call function not found", ClusterComm::getRemoteErrorMsg(5));
  EXPECT_EQ("no descriptive error message found for errorcode 18", ClusterComm::getRemoteErrorMsg(18));
  EXPECT_FALSE(ClusterComm::create(0));
}

TEST(ClusterCommTest, CallableNodesAndCalls) {
  TestCluster c(ClusterComm::DontMakeLocalCalls);
  EXPECT_EQ((ClusterComm::NodeList_t{{"nodeb", "127.0.0.2"}, {"nodec", "127.0.0.3"}}), c.getCallableNodeList());
  c.setNodeList({"NODEB"});
  EXPECT_EQ((ClusterComm::NodeList_t{{"nodeb", "127.0.0.2"}}), c.getCallableNodeList());

  TestCluster all;
  std::vector<ClusterComm::OutputParameters> out;
  all.makeRemoteCalls("echo", {{{"k", "v"}}}, out);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ("NodeA", out[0].nodeName);  // local: handled without a connection
  EXPECT_EQ(0, out[0].status);
  EXPECT_EQ("v", out[0].params["k"]);
  EXPECT_EQ(0, out[1].status);
  EXPECT_EQ("42", out[1].params["answer"]);
  EXPECT_EQ(6, out[2].status);  // unreachable node, the others still called
  ASSERT_EQ(2u, all.requests.size());
  auto req = parse(all.requests[0]);
  EXPECT_EQ("remote-call-start", req->name);
  EXPECT_EQ("echo", req->findValue("function", std::string()));
  EXPECT_EQ("2", req->findValue("version", std::string()));
  ASSERT_NE(nullptr, req->findChild("input"));
  EXPECT_EQ("v", req->findChild("input")->findValue("k", std::string()));
}

// A node's answer counts as a success only when its status says 0: a status that is not a
// number leaves the entry as a call that never went through.
TEST(ClusterCommTest, ReplyStatusIsTakenOnlyWhenItIsANumber) {
  struct OneNode : ClusterComm {
    OneNode() : ClusterComm(DontMakeLocalCalls) {}
    bool isClustered() override { return true; }
    void getNodeList(NodeList_t& nodes) override { nodes = {{"local", "127.0.0.1"}, {"peer", "127.0.0.2"}}; }
    std::string getLocalNode() override { return "local"; }
    int exchange(const std::string&, const std::string&, unsigned, const std::string&, std::string& reply) override {
      reply = "<remote-call-finish node-name=\"peer\"" + status + "><output/></remote-call-finish>";
      return 0;
    }
    std::string status;
  };
  const struct {
    const char* attr;
    int status;
  } cases[] = {
      {" status=\"0\"", 0},     {" status=\"4\"", 4},     {"", 1},
      {" status=\"abc\"", 1},   {" status=\"0x5\"", 1},   {" status=\"-0\"", 1},
      {" status=\" \"", 1},     {" status=\"12abc\"", 1}, {" status=\"99999999999\"", 1},
  };
  for (const auto& c : cases) {
    OneNode n;
    n.status = c.attr;
    std::vector<ClusterComm::OutputParameters> out;
    n.makeRemoteCalls("echo", {{{"k", "v"}}}, out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("peer", out[0].nodeName);
    EXPECT_EQ(c.status, out[0].status) << c.attr;
  }
}

TEST(ClusterNodeValidatorTest, RecoveryDefaultsAndTexts) {
  struct V : ClusterNodeValidator {
    bool isAvailableForBackup(std::string&) override { return false; }
  } v;
  std::string reason;
  EXPECT_TRUE(v.isAvailableForRecovery(reason));
  EXPECT_EQ("unknown", reason);
  v.setErrorMsg("a");
  v.setErrorMsg("");
  v.setErrorMsg("a");
  v.setErrorMsg("b");
  EXPECT_EQ("ab", v.getErrorMsg());
}
