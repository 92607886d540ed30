// The "cbt" job through a real connection: every valid block request is answered "OK",
// request errors by "agentError", unknown types and operations by silence.

#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("CbtOps.*");

namespace {

using agent_session_test::AgentSessionTest;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class CbtOps : public AgentSessionTest {};

TEST_F(CbtOps, Dialogues) {
  const std::string ok = kDecl + "<cbt value=\"OK\"/>";
  struct Case {
    const char* request;
    std::string reply;  // "" when the job ends without a reply
  } cases[] = {
      {"<cbt type=\"block\" op=\"enable\"/>", ok},
      {"<cbt type=\"block\" op=\"disable\"/>", ok},
      {"<cbt type=\"block\" op=\"stoptracking\" volumes=\"/dev/dsk/c0t0d0s0\"/>", ok},
      {"<cbt type=\"block\" op=\"enable\" volumes=\"ignored\"/>", ok},
      {"<cbt type=\"block\" op=\"disable\" flags=\"x overridehostosvalidation\"/>", ok},
      {"<cbt type=\"block\" op=\"stoptracking\"/>",
       kDecl + "<agentError errorcode=\"5522\" errormessage=\"Missing volume(s) to stop tracking\"/>"},
      {"<cbt/>", kDecl + "<agentError errorcode=\"5521\" errormessage=\"Missing type\"/>"},
      {"<cbt op=\"enable\"/>", kDecl + "<agentError errorcode=\"5521\" errormessage=\"Missing type\"/>"},
      {"<cbt type=\"block\"/>", kDecl + "<agentError errorcode=\"5520\" errormessage=\"Missing opcode\"/>"},
      {"<cbt type=\"block\" op=\"Enable\"/>", ""},
      {"<cbt type=\"file\" op=\"enable\"/>", ""},
  };
  std::vector<std::unique_ptr<agent_session_test::Client>> clients;
  for (const Case& c : cases) clients.push_back(request(c.request));
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    // No reply: the next thing is the end of the connection.
    if (cases[i].reply.empty()) {
      EXPECT_TRUE(clients[i]->closedByAgent());
    } else {
      EXPECT_EQ(cases[i].reply, clients[i]->next());
      EXPECT_TRUE(clients[i]->closedByAgent());
    }
  }
}

}  // namespace
