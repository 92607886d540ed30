#include "framework/src/ConnectorScriptExecutor.h"

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("DbToolRunner.RunsAsTheGivenUser");

namespace {

const std::string kTool = std::string(KDR_SOURCE_DIR) + "/framework/src/tests/dbtools/sqltool.sh";

class DbToolRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdr-dbtool-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    KeldoraSingleton<ConnectorConfig>::ref().init(root_, true);
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    savedTmp_ = dirs.tmpDataDir();
    dirs.setTmpDataDir(root_ + "/tmpdata");
  }
  void TearDown() override {
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(savedTmp_);
    CurrentJobName::get()->setJobName("");
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  std::string root_, savedTmp_;
};

}  // namespace

TEST(CommandLineSplit, QuotesGroupAndNothingIsExpanded) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"tool", "-S", "db one", "-Q", "select 'x'", "$HOME", "a\"b", ""}),
            ConnectorScriptExecutor::splitCommandLine(
                "tool  -S \"db one\" -Q \"select 'x'\" $HOME \"a\\\"b\" ''"));
  EXPECT_EQ((V{"it's"}), ConnectorScriptExecutor::splitCommandLine("\"it's\""));
  EXPECT_EQ(V{}, ConnectorScriptExecutor::splitCommandLine("   "));
}

TEST_F(DbToolRunner, SqlOutcomes) {
  struct Case {
    const char* mode;
    int flags;
    int rc;
    const char* result;
  } cases[] = {
      {"ok", 0, 0, "line1  line2"},
      {"ok", ConnectorScriptExecutor::SQL_KEEP_LINE_BREAKS, 0, "line1\nline2\n"},
      {"denied", 0, -2, nullptr},
      {"accessdenied", 0, -2, nullptr},
      {"msg15247", 0, -2, nullptr},
      {"noperm", 0, -2, nullptr},
      {"fail", 0, 3, "something broke"},
      {"silentfail", 0, 4, ""},
  };
  ConnectorScriptExecutor ex;
  for (const auto& c : cases) {
    std::string result;
    EXPECT_EQ(c.rc, ex.executeSqlScripts(kTool + " " + c.mode, "", "", result, c.flags)) << c.mode;
    if (c.result) {
      EXPECT_EQ(c.result, result) << c.mode;
    }
  }
  std::string result;
  EXPECT_EQ(-2, ex.executeSqlScripts(kTool + " denied", "", "", result, 0));
  EXPECT_NE(std::string::npos,
            KdrError::getLast().msg().find("Command authentication for ZERIzoze service account user "))
      << KdrError::getLast().msg();
}

TEST_F(DbToolRunner, SqlCommandLineOptionsAndMasking) {
  KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::SQLCMD_LOGIN_TIMEOUT, "5");
  ConnectorScriptExecutor ex;
  std::string result;
  EXPECT_EQ(0, ex.executeSqlScripts(kTool + " args -password \"s3cret\" -d \"my db\"", "", "",
                                    result, ConnectorScriptExecutor::SQL_KEEP_LINE_BREAKS));
  EXPECT_EQ("[-password]\n[s3cret]\n[-d]\n[my db]\n[-l]\n[5]\n", result);

  EXPECT_EQ(3, ex.executeSqlScripts(kTool + " fail -password \"s3cret\"", "", "", result, 0));
  EXPECT_EQ(std::string::npos, KdrError::getLast().msg().find("s3cret")) << KdrError::getLast().msg();
  EXPECT_NE(std::string::npos, KdrError::getLast().msg().find("-password \"********\""));

  // The output file lives in the job's folder and is gone afterwards.
  CurrentJobName::get()->setJobName("Job_42");
  EXPECT_EQ(0, ex.executeSqlScripts(kTool + " file", "", "", result, ConnectorScriptExecutor::SQL_OUTPUT_TO_FILE));
  const std::string prefix = "file=" + root_ + "/tmpdata/Job_42/";
  ASSERT_EQ(0u, result.find(prefix)) << result;
  std::string path = result.substr(5, result.find(' ') - 5);
  EXPECT_EQ(prefix.size() + 19, 5 + path.size()) << path;
  EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST_F(DbToolRunner, SqlTimeOutAndUnstartableTool) {
  KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::SQL_LOG_BACKUP_TIMEOUT, "1");
  ConnectorScriptExecutor ex;
  std::string result;
  EXPECT_EQ(-3, ex.executeSqlScripts(kTool + " sleep", "", "", result, 0));
  EXPECT_NE(std::string::npos, KdrError::getLast().msg().find("current value of 1 seconds"));
  EXPECT_EQ(-1, ex.executeSqlScripts("/nonexistent/sqltool -Q x", "", "", result, 0));
  EXPECT_EQ(-1, ex.executeSqlScripts(kTool + " ok", "kdr-no-such-user", "", result, 0));
}

TEST_F(DbToolRunner, PsOutcomes) {
  ConnectorScriptExecutor ex;
  std::string output;
  EXPECT_EQ(0, ex.executePsScripts(kTool + " silent", "", "", output));
  EXPECT_EQ("", output);
  EXPECT_EQ(0, ex.executePsScripts(kTool + " ok", "", "", output));
  EXPECT_EQ("line1  line2", output);
  EXPECT_EQ(3, ex.executePsScripts(kTool + " fail", "", "", output));
  EXPECT_EQ(4, ex.executePsScripts(kTool + " silentfail", "", "", output));
  EXPECT_EQ(-1, ex.executePsScripts("/nonexistent/pstool", "", "", output));
}

// The time limit in minutes is counted in seconds without wrapping: every value the file
// may hold gives at least its minutes, a refused one the default.
TEST_F(DbToolRunner, PsTimeLimitOfEveryMinuteValue) {
  struct Case {
    const char* minutes;
    const char* nap;  // seconds the tool runs
  } cases[] = {
      {"0", "1"},
      {"-5", "1"},
      {"1", "1"},
      {"2147483647", "1"},
      {"99999999999", "1"},
      {"787410671", "6"},  // times 60 is 4 past a multiple of 2^32
  };
  ConnectorScriptExecutor ex;
  for (const auto& c : cases) {
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::DAGINFOTIMEOUT, c.minutes);
    std::string output = "kept";
    EXPECT_EQ(0, ex.executePsScripts(kTool + " nap " + c.nap, "", "", output)) << c.minutes;
    EXPECT_EQ("", output) << c.minutes;
  }
}

TEST_F(DbToolRunner, RunsAsTheGivenUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The source tree may sit below a folder "nobody" cannot enter: run a copy from a
  // folder it can.
  char dir[] = "/tmp/kdr-dbtool-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  ASSERT_EQ(0, ::chmod(dir, 0755));
  const std::string tool = std::string(dir) + "/sqltool.sh";
  {
    std::ifstream in(kTool, std::ios::binary);
    std::ofstream out(tool, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(0, ::chmod(tool.c_str(), 0755));
  ConnectorScriptExecutor ex;
  std::string output;
  EXPECT_EQ(0, ex.executePsScripts(tool + " whoami", "nobody", "pw", output));
  EXPECT_EQ("nobody", output);
  ::unlink(tool.c_str());
  ::rmdir(dir);
}
