// The shell runner: exit codes, trimming, masking of logged command lines, the record
// line a helper reads, and the accounts the su forms refuse.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/ShellUtil.h"

using unix_test::LogCapture;
using unix_test::TempDir;

// A tab is not trimmed and stops the trimming: "\tx " loses its last blank but keeps the tab. Line
// feeds inside the text stay, so output of several lines survives, and a text of nothing but
// trimmed characters becomes empty.
TEST(ShellUtilTrim, BlanksCarriageReturnsAndLineFeedsOnly)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  abc\n\n", "abc"},          {"a\nb\n", "a\nb"}, {"\tx ", "\tx"}, {"\r\n 42 \r\n", "42"},
        {"", ""},                      {" \n\r ", ""},     {"x\t", "x\t"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // The result is 0 even for empty text; the trimmed text comes back through the argument.
        EXPECT_EQ(0, ShellUtil::trim(text));
        EXPECT_EQ(c.out, text) << "input [" << c.in << "]";
    }
}

TEST(ShellUtilExecute, StatusOutputAndLog)
{
    LogCapture log(KELDORA_DEBUG);
    std::string out;
    // The caller gets -1 for any failure, while the log has the raw wait status: exit 3 sits in
    // the high byte, 3 * 256 = 768. What the command printed before failing is still handed over.
    EXPECT_EQ(-1, ShellUtil::execute("echo failing; exit 3", out, 0, true));
    EXPECT_EQ("failing", out);
    EXPECT_TRUE(log.has("Exit code 768, Result failing")) << log.text();

    out.clear();
    EXPECT_EQ(0, ShellUtil::execute("true", out, 0, true));
    EXPECT_EQ("", out);
    EXPECT_TRUE(log.has("Exit code 0, Result <no output>"));

    // Because output is appended, a caller that uses one string for several commands has to clear
    // it between them, as this test does.
    out = "x";
    EXPECT_EQ(0, ShellUtil::executeShell("printf y", out, 0, true));
    EXPECT_EQ("xy", out) << "output is appended to what the caller holds";

    out.clear();
    // The doubled backslashes reach printf as \n, so the command really prints two leading blanks
    // and two line feeds; all of them are trimmed.
    EXPECT_EQ(0, ShellUtil::execute("printf '  abc\\n\\n'", out, 0, true));
    EXPECT_EQ("abc", out);

    out.clear();
    // $$ is the shell's own pid, so the shell kills itself and there is no exit code to read.
    EXPECT_EQ(-1, ShellUtil::execute("kill -9 $$", out, 0, true)) << "death by a signal is a failure";
}

TEST(ShellUtilExecute, ChildSeesEndOfInputAndTimeOutIsIgnored)
{
    std::string out;
    // A command reading its input must not wait for an agent that writes nothing.
    EXPECT_EQ(0, ShellUtil::execute("cat; echo done", out, 0, true));
    EXPECT_EQ("done", out);
    out.clear();
    auto start = std::chrono::steady_clock::now();
    // The time-out argument is 1 and the command needs 1.2 seconds. Both the complete output and
    // the lower bound on the elapsed time show that it was left to finish.
    EXPECT_EQ(0, ShellUtil::execute("sleep 1.2; echo late", out, 1, true));
    EXPECT_EQ("late", out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
}

TEST(ShellUtilExecute, CancelOfTheJobEndsTheChild)
{
    // Reports a cancel from the very first question, so the command is started under a job that is
    // already cancelled.
    struct Cancelled : StubJobSession {
        bool isCancelRequested() const override { return true; }
    } job;
    // The execute() calls are not given the job; they find it through this registration, which
    // therefore has to live as long as the calls.
    JobSession::Registration bound(&job);
    std::string out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, ShellUtil::execute("sleep 30; echo late", out, 0, true));
    EXPECT_EQ("", out);
    // The limit lies well above what ending a child takes on a slow host and still below the 30
    // seconds the sleep would last.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The clean-up after the cancel runs to its end; the shield ends with its scope.
    {
        // The job still reports the cancel while the shield exists, yet the command sleeps its
        // second and prints. Once the block closes, the same job ends the next command again.
        ShellUtil::CancelShield shield;
        out.clear();
        EXPECT_EQ(0, ShellUtil::execute("sleep 1; echo stopped", out, 0, true));
        EXPECT_EQ("stopped", out);
    }
    out.clear();
    EXPECT_EQ(-1, ShellUtil::execute("sleep 30; echo late", out, 0, true));
    EXPECT_EQ("", out);
}

TEST(ShellUtilExecute, CancelEndsWhatRunsInASessionOfItsOwn)
{
    // As su starts the user's shell: a new session, out of reach of the child's group.
    TempDir dir;
    const std::string pidFile = dir.path() + "/pid";
    // The cancel depends on the pid file: it is reported only once that file exists, so the
    // process in its own session is known to be running and its pid can be read.
    struct CancelledOnceStarted : StubJobSession {
        std::string file;
        bool isCancelRequested() const override { return ::access(file.c_str(), F_OK) == 0; }
    } job;
    job.file = pidFile;
    JobSession::Registration bound(&job);
    std::string out;
    // The pid is written to a second name and then moved, so the file appears with its content
    // complete; otherwise the cancel could come while it is still empty. exec keeps the pid that
    // $$ printed, so the file names the sleep itself. The outer shell waits, which keeps the
    // direct child alive until the cancel.
    EXPECT_EQ(-1, ShellUtil::execute("setsid sh -c 'echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                                         "; exec sleep 30' & wait",
                                     out, 0, true));
    std::ifstream in(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Gone, or a zombie that nobody has reaped yet.
    const auto alive = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    // A killed process does not vanish at once, so its end is polled for up to ten seconds instead
    // of being checked a single time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive()) << "the session's sleep outlived the cancel";
    // When the check has failed, the sleep is ended here, so that the test leaves no process
    // behind.
    if (alive())
        ::kill(pid, SIGKILL);
}

TEST(ShellUtilMask, HelperLoginsCatalogsAndOpass)
{
    // A mask is as long as what it hides: sys/xxx becomes seven stars, and after CATALOG the blank
    // before rc/zzz counts too. The login ends at the first @, so a script named with @ later on
    // stays readable. "/ as sysdba" has no password and stays, as does a command for any other
    // script. The value of opass is hidden even when no masking is asked for.
    const struct {
        const char* cmd;
        bool mask;
        const char* shown;
    } cases[] = {
        {"echo \"sys/xxx@svc;q;DB;DB;db;'';/h\" | /kdr/kdr_scripts/./sqlplusShell.sh", true,
         "echo \"*******@svc;q;DB;DB;db;'';/h\" | /kdr/kdr_scripts/./sqlplusShell.sh"},
        {"echo \"sys/xxx@svc;q;DB;DB;db;'';/h\" | /kdr/kdr_scripts/./sqlplusShell.sh", false,
         "echo \"sys/xxx@svc;q;DB;DB;db;'';/h\" | /kdr/kdr_scripts/./sqlplusShell.sh"},
        {"echo \"/ as sysdba;q;DB;DB;os;'';/h\" | sqlplusShell.sh", true,
         "echo \"/ as sysdba;q;DB;DB;os;'';/h\" | sqlplusShell.sh"},
        {"echo \"u/xxx@t CATALOG rc/zzz@cat,c,/l,DB,DB,db,'',/h\" | rmanShell.sh", true,
         "echo \"*****@t CATALOG*******@cat,c,/l,DB,DB,db,'',/h\" | rmanShell.sh"},
        {"echo \"/  CATALOG rc/zzz@cat,c,/l,DB,DB,os,'',/h\" | rmanShell.sh", true,
         "echo \"/  CATALOG*******@cat,c,/l,DB,DB,os,'',/h\" | rmanShell.sh"},
        {"echo \"/  CATALOG rc/zzz@cat,c,/l,DB,DB,os,'',/h\" | rmanShell.sh", false,
         "echo \"/  CATALOG rc/zzz@cat,c,/l,DB,DB,os,'',/h\" | rmanShell.sh"},
        {"echo \"u/xxx@t NOCATALOG,c,/l,DB,DB,db,'',/h\" | rmanShell.sh", true,
         "echo \"*****@t NOCATALOG,c,/l,DB,DB,db,'',/h\" | rmanShell.sh"},
        {"echo \"u/xxx@t\" | other.sh", true, "echo \"u/xxx@t\" | other.sh"},
        {"echo \"u/xxx@svc;@/kdr/kdr_scripts/a.sql 1;DB;DB;db;'';/h\" | sqlplusShell.sh", true,
         "echo \"*****@svc;@/kdr/kdr_scripts/a.sql 1;DB;DB;db;'';/h\" | sqlplusShell.sh"},
        {"run opass=secret; next", false, "run opass*******; next"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, ShellUtil::maskCommand(c.cmd, c.mask)) << c.cmd;
}

TEST(ShellUtilRecord, LineIsWhatAShellWouldEcho)
{
    // Inside the double quotes a backslash is dropped before a backslash, a quote, a backtick or a
    // dollar sign, and kept before anything else, such as the n of \n. So v\\\$database gives
    // v\$database. Command substitutions that are not escaped come through as plain text.
    const struct {
        const char* word;
        const char* line;
    } cases[] = {
        {"\"select NAME from v\\\\\\$database\"", "select NAME from v\\$database"},
        {"\"a \\\"quoted\\\" word\"", "a \"quoted\" word"},
        {"\"back\\\\slash and \\`tick\\`\"", "back\\slash and `tick`"},
        {"\"$(id) `id` ;|&\"", "$(id) `id` ;|&"},
        {"\"a\\nb\"", "a\\nb"},
        {"\"x;'';''\"", "x;'';''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.line, ShellUtil::resolveQuotedWord(c.word)) << c.word;
}

TEST(ShellUtilSu, RefusesAccountsWithoutRunning)
{
    TempDir dir;
    // The refused command would create this file, so its absence at the end proves that no call
    // ran it.
    const std::string mark = dir.file("ran");
    for (const char* user : {"root", "", "no_such_user_kdr", "oracle;id", "../x", "a b"}) {
        // A refusal must leave the caller's output alone, neither clearing nor extending it.
        std::string out = "kept";
        EXPECT_EQ(-1, ShellUtil::executeShellSu("touch " + ShellUtil::quote(mark), user, out, 0, true)) << user;
        EXPECT_EQ(-1, ShellUtil::executeShellHideInputSu("touch " + ShellUtil::quote(mark), "\"x\"", user, out, 0,
                                                         true))
            << user;
        EXPECT_EQ("kept", out);
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(ShellUtilHideInput, HelperReadsTheLineWithoutAShell)
{
    TempDir dir;
    // IFS= and -r make read keep blanks and backslashes, so the brackets enclose the line just as
    // it arrived. ${TZ-unset} prints unset only when the variable does not exist at all; an empty
    // TZ would print nothing.
    const std::string script = dir.write("reader.sh", "#!/bin/sh\nIFS= read -r line\nprintf '[%s]' \"$line\"\n"
                                                      "printf ' tz=%s' \"${TZ-unset}\"\n");
    // The script is started by its path, so it needs the execute bit.
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    const std::string mark = dir.file("expanded");
    std::string out;
    ::setenv("TZ", "UTC", 1);
    // The shell word v\\\$x arrives as v\$x, while the touch and the backticks arrive as text. The
    // agent's own TZ is UTC at this point, yet the helper finds none.
    EXPECT_EQ(0, ShellUtil::executeShellHideInput(script, "\"v\\\\\\$x $(touch " + mark + ") `id`\"", out, "NOPMON",
                                                  0, true));
    EXPECT_EQ("[v\\$x $(touch " + mark + ") `id`] tz=unset", out);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

// The helpers reach "decode" through the executable the runner names; a host whose /proc
// lacks the Linux link (Solaris names it path/a.out) must still name one.
TEST(ShellUtilOwnExecutable, TheFirstLinkThatResolvesNamesIt)
{
    TempDir dir;
    const std::string solaris = dir.file("a.out");
    // The target need not exist on the test host, because the expected answer is the text of the
    // link.
    ASSERT_EQ(0, ::symlink("/opt/kdr/bin/zerizoze", solaris.c_str()));
    const std::string missing = dir.file("exe");
    // The absent name comes first in the list, so the search has to go on past it to reach the
    // second.
    EXPECT_EQ("/opt/kdr/bin/zerizoze", ShellUtil::ownExecutable({missing, solaris}));
    EXPECT_EQ("", ShellUtil::ownExecutable({missing}));
    // Without arguments, the built-in list of links is tried, and it has to find the test program
    // on the host that runs this.
    EXPECT_FALSE(ShellUtil::ownExecutable().empty());
}
