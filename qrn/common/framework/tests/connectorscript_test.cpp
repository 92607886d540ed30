/*
 * Checks a connector script from its XML definition to the result it reports. The script object is
 * filled from XML or by name. getScriptPath turns the name into a path, and validateForExecution
 * turns that path into an error code and message. The folder tests point the process-wide
 * AgentDirs singleton at a temporary tree, so they rely on the fixture to put the old directory
 * back. The last tests cover how a result is serialized and how status, code and texts interact.
 */
#include "qrn/common/framework/ConnectorScript.h"

#include "agentutils/AgentDirs.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

std::unique_ptr<XmlCommand> parse(const std::string& text) {
  return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(text));
}

// The XML tree is freed on return, so the checks on the returned script also show that it keeps
// what it needs. EXPECT is used because ASSERT macros work only in functions returning void.
ConnectorScript load(const std::string& scriptXml) {
  auto xml = parse(scriptXml);
  ConnectorScript s;
  EXPECT_EQ(0, s.init(xml.get()));
  return s;
}

class ScriptFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kdr-script-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    ::mkdir((root_ + "/scripts").c_str(), 0755);
    ::mkdir((root_ + "/kdr_scripts").c_str(), 0755);
    // Read before the override, or TearDown would restore the temporary folder for later tests in
    // the process.
    saved_ = KeldoraSingleton<AgentDirs>::ref().installDir();
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(root_);
  }
  void TearDown() override {
    // Restored before the delete, so a failed rm cannot leave the singleton on the temporary
    // folder.
    KeldoraSingleton<AgentDirs>::ref().setInstallDir(saved_);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
  void file(const std::string& rel, mode_t mode) {
    std::string p = root_ + "/" + rel;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mode changes.
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), mode);
  }
  std::string root_, saved_;
};

}  // namespace

TEST(BaseScript, ReadsItsDefinition) {
  ConnectorScript s = load(
      "<script phase=\"pre\" path=\"quiesce.sh\" args=\"a,,b,\">"
      "<script-arg value=\"c d\"/><script-arg value=\"\"/>"
      "<script-env name=\"PHASE\" value=\"hijack\"/><script-env name=\"MYVAR\" value=\"1\"/>"
      "<script-env name=\"MYVAR\" value=\"2\"/><script-env name=\"EMPTY\" value=\"\"/>"
      "<script-env name=\"LD_PRELOAD\" value=\"/tmp/x.so\"/><script-env name=\"PATH\" value=\"/tmp\"/>"
      "<script-env name=\"BASH_ENV\" value=\"/tmp/rc\"/><script-env name=\"PYTHONPATH\" value=\"/tmp\"/>"
      // The C library loads modules, data or a trace file from these paths.
      "<script-env name=\"GCONV_PATH\" value=\"/tmp\"/><script-env name=\"MALLOC_TRACE\" value=\"/etc/x\"/>"
      "<script-env name=\"LOCPATH\" value=\"/tmp\"/><script-env name=\"NLSPATH\" value=\"/tmp/%N\"/>"
      "<script-env name=\"HOSTALIASES\" value=\"/tmp/h\"/><script-env name=\"RESOLV_HOST_CONF\" value=\"/tmp/r\"/>"
      "<script-env name=\"1X\" value=\"1\"/><script-env name=\"A-B\" value=\"1\"/>"
      "<script-env name=\"_OK9\" value=\"9\"/>"
      "<other value=\"x\"/></script>");
  EXPECT_EQ("pre", s.getPhase());
  EXPECT_EQ("quiesce.sh", s.getName());
  // "a,,b," splits at commas and loses its empty pieces; the script-arg values follow, "c d"
  // staying one argument and the empty one dropped.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c d"}), s.getScriptArgs());
  // Compared as a whole map, so a variable that slips through fails the test. The phase attribute
  // beats the PHASE entry, the first MYVAR wins, and an empty value, a loader or interpreter
  // variable, or a malformed name such as 1X or A-B is dropped.
  std::map<std::string, std::string> want = {
      {"PHASE", "pre"}, {"KDR_SCRIPT_TMOUT", "600"}, {"MYVAR", "1"}, {"_OK9", "9"}};
  EXPECT_EQ(want, s.getScriptEnv_());
  EXPECT_EQ(600, s.getTimeout());
}

TEST(BaseScript, TimeoutAttribute) {
  struct Case {
    const char* attr;
    int32_t timeout;
    const char* variable;
  } cases[] = {
      {"", 600, "600"},          {" timeout=\"\"", 600, "600"},
      // 0 is no limit; so is a text without a number, or a negative one.
      {" timeout=\"0\"", 0, "0"},
      {" timeout=\"45\"", 45, "45"}, {" timeout=\" +7s\"", 7, " +7s"}, {" timeout=\"soon\"", 0, "soon"},
      {" timeout=\"-5\"", -5, "-5"},  {" timeout=\"99999999999\"", INT32_MAX, "99999999999"},
  };
  // The number is parsed but the variable keeps the attribute's raw text: " +7s" gives 7 and "
  // +7s". An empty attribute counts as absent (600), and 99999999999 is clamped to INT32_MAX.
  for (const auto& c : cases) {
    ConnectorScript s = load(std::string("<script phase=\"p\" path=\"x\"") + c.attr + "/>");
    EXPECT_EQ(c.timeout, s.getTimeout()) << c.attr;
    EXPECT_EQ(c.variable, s.getScriptEnv_().at("KDR_SCRIPT_TMOUT")) << c.attr;
  }
}

TEST(BaseScript, ReplaceStrChar) {
  // The second argument is a set of characters, not a substring: the space and the slash are each
  // replaced.
  EXPECT_EQ("a_b_c", BaseScript::replaceStrChar("a b/c", " /", '_'));
  EXPECT_EQ("abc", BaseScript::replaceStrChar("abc", "", '_'));
}

TEST_F(ScriptFolder, PathsAndFileChecks) {
  // Owner execute alone is enough to pass; plain.sh, readable but not executable, gets 5562.
  file("scripts/good.sh", 0100);
  file("scripts/plain.sh", 0644);
  file("kdr_scripts/varnex.sh", 0755);
  ::mkdir((root_ + "/scripts/adir").c_str(), 0755);
  // Exists and is executable, so the 5560 for ../outside.sh comes from the path rule and not from
  // a missing file.
  file("outside.sh", 0755);

  EXPECT_EQ("", BaseScript::getScriptPath(""));
  EXPECT_EQ(root_ + "/scripts/good.sh", BaseScript::getScriptPath("good.sh"));
  // This special name is mapped to a file in kdr_scripts, although an ordinary name with a leading
  // slash gives no path.
  EXPECT_EQ(root_ + "/kdr_scripts/varnex.sh", BaseScript::getScriptPath("//VARNEX//"));

  struct Case {
    const char* name;
    int code;
    const char* message;  // start of the message
  } cases[] = {
      {"good.sh", 0, ""},
      {"//VARNEX//", 0, ""},
      {"missing.sh", 5560, "Script not found at "},
      {"plain.sh", 5562, "Script file "},
      {"adir", 5562, "Script file "},
      {"../outside.sh", 5560, "Script not found at "},
      {"adir/../../outside.sh", 5560, "Script not found at "},
      {"good.sh/x", 5561, "Cannot stat script "},
  };
  // adir has execute bits yet gets 5562, so a directory does not pass as a script. good.sh/x gets
  // 5561 rather than 5560 because stat fails on a file used as a folder, which is a different
  // error from a missing entry.
  for (const auto& c : cases) {
    ConnectorScript s;
    s.setName(c.name);
    ExecutionResult r = s.validateForExecution();
    EXPECT_EQ(c.code, r.getErrorCode()) << c.name;
    EXPECT_EQ(c.code != 0, r.isFailed()) << c.name;
    EXPECT_EQ(0u, r.getErrorMsg().find(c.message)) << c.name << ": " << r.getErrorMsg();
  }
}

// Every script road takes its path from here: a name that leads anywhere but below the
// scripts folder gives no path at all.
TEST_F(ScriptFolder, NamesThatLeaveTheFolderGiveNoPath) {
  ::mkdir((root_ + "/scripts/sub").c_str(), 0755);
  file("scripts/sub/inner.sh", 0755);
  file("outside.sh", 0755);
  ::mkdir((root_ + "/elsewhere").c_str(), 0755);
  file("elsewhere/far.sh", 0755);
  ::symlink((root_ + "/outside.sh").c_str(), (root_ + "/scripts/out.sh").c_str());
  ::symlink((root_ + "/elsewhere").c_str(), (root_ + "/scripts/far").c_str());
  ::symlink("sub/inner.sh", (root_ + "/scripts/in.sh").c_str());
  const std::string in = root_ + "/scripts/";
  // The name is a std::string so that the row with an embedded NUL keeps its three characters; a
  // plain C string would end at "a".
  struct Case {
    std::string name, path;
  } cases[] = {
      {"sub/inner.sh", in + "sub/inner.sh"},
      {"in.sh", in + "in.sh"},
      {"notyet.sh", in + "notyet.sh"},
      {"..", ""},
      {"../outside.sh", ""},
      {"../../srv/outside/probe.sh", ""},
      {"sub/../../outside.sh", ""},
      {"sub/../inner.sh", ""},
      {"./sub/inner.sh", ""},
      {"sub/./inner.sh", ""},
      {"sub//inner.sh", ""},
      {"sub/", ""},
      {"/etc/passwd", ""},
      {std::string("a\0b", 3), ""},
      {"out.sh", ""},
      {"far/far.sh", ""},
  };
  // Components "..", "." and empty ones are refused by their text, even where the target lies
  // inside, as with ./sub/inner.sh. Links are judged by where they lead: in.sh passes and keeps
  // its own name in the path, out.sh and far/far.sh do not. A file that does not exist yet still
  // gets a path.
  for (const Case& c : cases) EXPECT_EQ(c.path, BaseScript::getScriptPath(c.name)) << c.name;
  ConnectorScript s;
  s.setName("out.sh");
  // The link's target exists and is executable, but an empty path is reported as not found.
  EXPECT_EQ(5560, s.validateForExecution().getErrorCode());
}

TEST(ScriptExecutionResult, Serialize) {
  struct Case {
    const char* text;
    int code;
    ACE_Time_Value time;
    const char* xml;
  } cases[] = {
      {"", 0, ACE_Time_Value(42, 0),
       "<r superscript_exectime=\"42\" superscript_retcode=\"0\"/>"},
      {"Script timed out", 164, ACE_Time_Value(59, 900000),
       "<r superscript_exectime=\"59\" superscript_retcode=\"164\" "
       "superscript_retmessage=\"Script timed out\"/>"},
      {"", 3, ACE_Time_Value(0, 10), "<r superscript_exectime=\"0\" superscript_retcode=\"3\"/>"},
  };
  for (const auto& c : cases) {
    ScriptExecutionResult ser;
    ser.setErrorText(c.text);
    ser.setErrorCode(c.code);
    ser.setExecTime(c.time);
    XmlCommand r("r", 0u);
    // Attributes are added to the element passed in. The time is cut to whole seconds, so 59.9 s
    // gives 59 and 10 microseconds give 0, and the message attribute is left out when the text is
    // empty.
    ser.serialize(&r);
    EXPECT_EQ(c.xml, r.serialize(true));
  }
}

TEST(ExecutionResult, StatusFollowsTheErrorCode) {
  EXPECT_TRUE(ExecutionResult(0).isCompleted());
  ExecutionResult failed(5042);
  EXPECT_TRUE(failed.isFailed());
  EXPECT_EQ(5042, failed.getErrorCode());
  // The code drives the status in both directions: clearing it turns a failed result into a
  // completed one.
  failed.setErrorCode(0);
  EXPECT_TRUE(failed.isCompleted());
  // An explicit status wins over the one code 0 would give, and changing the status later leaves
  // the code alone.
  ExecutionResult keep(FAILED, 0);
  EXPECT_TRUE(keep.isFailed());
  keep.setStatus(RUNNING);
  EXPECT_EQ(0, keep.getErrorCode());
  EXPECT_TRUE(ExecutionResult().isRunning());
  ExecutionResult withText(7, "text");
  ExecutionResult copy = withText;
  EXPECT_EQ("text", copy.getErrorMsg());
  EXPECT_TRUE(copy.isFailed());
  EXPECT_TRUE(copy.isKBArticleExists(1095));
  EXPECT_TRUE(copy.isKBArticleExists(1096));
  EXPECT_FALSE(copy.isKBArticleExists(1097));
}

TEST(ExecutionResult, AccumulatesMessages) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  } cases[] = {
      {"first", "second", "first. second"},
      {"first.", "second", "first. second"},
      {"first. ", "second", "first.  second"},
      {"first error", "first", "first error"},
      {"same", "same", "same"},
      {"kept", "", "kept"},
      {"", "only", "only"},
  };
  // A text already contained in the message is skipped, so "first" adds nothing to "first error".
  // Otherwise ". " joins the two, or just a space when the message already ends its sentence;
  // "first. " therefore ends up with two spaces.
  for (const auto& c : cases) {
    ExecutionResult r;
    r.addErrorMsg(c.first);
    r.addErrorMsg(c.second);
    EXPECT_EQ(c.joined, r.getErrorMsg()) << c.first << "|" << c.second;
  }
  ExecutionResult w;
  w.addWarningMsg("a");
  w.addWarningMsg("a");
  // Warnings are appended as they come, with no separator and no check for repeats.
  EXPECT_EQ("aa", w.getWarningMsg());
}
