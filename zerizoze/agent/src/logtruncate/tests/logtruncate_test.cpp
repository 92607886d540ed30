// The "logtruncate-start" job: no provider of this platform truncates logs, so a valid
// request is answered "OK" with "logtruncated" "false".

#include "zerizoze/agent/src/tests/AgentSessionTest.h"

namespace {

using agent_session_test::AgentSessionTest;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class LogTruncate : public AgentSessionTest {};

TEST_F(LogTruncate, Dialogues) {
  const std::string ok = kDecl + "<logtruncate-finish logtruncated=\"false\" value=\"OK\"/>";
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {"<logtruncate-start jobname=\"t1\" policyoptions=\"a#b|c#d\"/>", ok},
      {"<logtruncate-start/>", ok},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.request);
  const std::vector<std::string> got = replies(commands);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(cases[i].reply, got[i]) << cases[i].request;
}

}  // namespace
