/*
 * Checks the command runners, the path, file and text helpers and the mount-table reader, using
 * real shells and throwaway folders. The command tests go through one shared UnixUtils instance
 * and tell three results apart: the return code for running the command at all, the command's own
 * exit code, and the captured output. Log messages are read back from a LogCapture in scope. The
 * CommandLog tests also depend on the process-wide job name, the log level and an environment
 * variable, so their fixture resets the name and the variable. For checkFSProcs a stub answers
 * instead of the system, and the commands it receives are compared.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/CurrentJobName.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/EscapeHelper.h"

using namespace unix_test;

namespace {

// Looks the instance up at each call and keeps no copy. The process tests rely on a stub that is
// merely in scope and is never passed to the code under test.
UnixUtils& uu() { return UnixUtils::instance(); }

TEST(UnixUtilsRunner, ExitCodesAndOutput) {
    struct Case {
        const char* name;
        std::string cmd;
        int exitcode;
        std::string output;
    };
    // Lines lose the blanks at both ends but empty ones stay, and a missing final newline is
    // added. A long line comes back in pieces of at most 1,023 characters, each with its own
    // newline: 3,000 = 1,023 + 1,023 + 954. Death by a signal is reported as 128 plus its number,
    // so TERM (15) gives 143 and KILL (9) gives 137.
    const Case cases[] = {
        {"nothing printed", "true", 0, ""},
        {"trimmed lines", "printf '  a b  \\n\\tc\\n\\n'; exit 3", 3, "a b\nc\n\n"},
        {"no newline at the end", "printf 'x'", 0, "x\n"},
        {"standard error not captured", "echo out; echo err >&2", 0, "out\n"},
        {"3,000-character line", "printf '%3000s' '' | tr ' ' z", 0,
         std::string(1023, 'z') + "\n" + std::string(1023, 'z') + "\n" + std::string(954, 'z') + "\n"},
        {"command killed inside the shell", "sh -c 'kill -TERM $$'", 143, ""},
        {"shell killed by a signal", "echo before; kill -KILL $$", 137, "before\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // Neither start value is a possible result, so a runner that leaves an output argument
        // unset, or appends to the old text, fails the case.
        int exitcode = -7;
        std::string out = "stale";
        // The 0 says that the command was run. A failing or killed command still returns 0 here
        // and shows only in exitcode.
        EXPECT_EQ(0, uu().runPopenCmd(c.cmd, exitcode, out)) << c.name;
        EXPECT_EQ(c.exitcode, exitcode) << c.name;
        EXPECT_EQ(c.output, out) << c.name;
        EXPECT_TRUE(log.has("Spawning cmd: " + c.cmd)) << c.name;
        if (c.exitcode != 0) {
            EXPECT_TRUE(log.has("'" + c.cmd + "' returned " + std::to_string(c.exitcode))) << c.name;
        }
    }
    LogCapture log;
    int exitcode = 0;
    // The overload without an output argument must map the signal in the same way, and it also
    // warns with the signal's number.
    uu().runPopenCmd("kill -KILL $$", exitcode);
    EXPECT_EQ(137, exitcode);
    EXPECT_TRUE(log.has("GEN-WARN") && log.has("killed by signal 9")) << log.text();
}

TEST(UnixUtilsRunner, FailureLoggingAndHiddenCommand) {
    {
        LogCapture log;
        int exitcode = 0;
        // The quotes split the words in the command text, so "whole output" can only come from the
        // logged output and not from the "Spawning cmd" message.
        EXPECT_EQ(0, uu().runPopenCmd("echo whole' 'output; exit 3", exitcode, true));
        EXPECT_EQ(3, exitcode);
        EXPECT_TRUE(log.has("whole output"));
    }
    {
        LogCapture log;
        int exitcode = 0;
        // The empty quotes keep "quiet" out of the command text. Finding it in the log would mean
        // that the output was logged although the last argument is false.
        EXPECT_EQ(0, uu().runPopenCmd("echo qu''iet; exit 3", exitcode, false));
        EXPECT_FALSE(log.has("quiet"));
    }
    {
        LogCapture log;
        int exitcode = 0;
        // The output goes to /dev/null, so the argument could reach the log only through the
        // command text. The failure message must say "cmd" where the other runners quote the
        // command.
        EXPECT_EQ(0, uu().runPopenCmdLogAllExceptCmd("echo secret-arg >/dev/null; exit 2", exitcode, 40));
        EXPECT_EQ(2, exitcode);
        EXPECT_FALSE(log.has("secret-arg")) << log.text();
        EXPECT_TRUE(log.has("cmd returned 2"));
    }
}

TEST(UnixUtilsRunner, OutputLinesLogged) {
    // Prints 50 lines, more than a limit of 40 and fewer than a limit of 100, so both sides of the
    // limit are covered.
    const std::string fifty = "seq 1 50";
    struct Case {
        const char* name;
        bool conditional;
        std::vector<std::string> ignore;
        // The limit handed to the runner. Without conditions a limit of n logs n - 1 lines, so 40
        // gives 39 and 1 gives none, and 0 also logs none. The conditional runner logs up to n
        // lines, so 40 gives 40 and 100 gives the 50 there are.
        uint64_t lines;
        size_t logged;
        bool ignored;
    };
    const Case cases[] = {
        {"40 logs 39", false, {}, 40, 39, false},
        {"1 logs none", false, {}, 1, 0, false},
        {"0 logs none", false, {}, 0, 0, false},
        {"conditional 40 logs 40", true, {}, 40, 40, false},
        {"conditional 100 logs all", true, {}, 100, 50, false},
        {"conditional ignore string", true, {"nothing", "25"}, 40, 0, true},
        {"conditional ignore string absent", true, {"51"}, 40, 40, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        int exitcode = -1;
        std::string out;
        if (c.conditional) {
            // Starts as the opposite of the expected value, so the call has to set it in both
            // directions.
            bool ignored = !c.ignored;
            EXPECT_EQ(0, uu().runPopenCmdCondLogOutput(fifty, c.ignore, ignored, exitcode, false, c.lines, out, true));
            EXPECT_EQ(c.ignored, ignored) << c.name;
        } else {
            EXPECT_EQ(0, uu().runPopenCmdLogAll(fifty, exitcode, out, c.lines));
        }
        EXPECT_EQ(c.logged, log.count("Output: ")) << c.name;
        // The limit and the ignore strings affect the log alone; the caller still receives the 50
        // lines.
        EXPECT_EQ(50u, static_cast<size_t>(std::count(out.begin(), out.end(), '\n'))) << c.name;
        if (c.logged > 0) {
            EXPECT_TRUE(log.has("Output: 1\n")) << c.name;
        }
    }
    // The shell's warning about inherited descriptors is kept but never logged.
    for (bool conditional : {false, true}) {
        LogCapture log;
        int exitcode = 0;
        std::string out;
        bool ignored = false;
        // The two lines begin alike, but only the first is the warning. The second must still be
        // logged, which a filter on the words "File descriptor" alone would get wrong.
        const std::string cmd = "echo 'File descriptor 5 left open'; echo 'File descriptor table'";
        if (conditional) {
            uu().runPopenCmdCondLogOutput(cmd, {}, ignored, exitcode, false, 40, out, true);
        } else {
            uu().runPopenCmdLogAll(cmd, exitcode, out, 40);
        }
        EXPECT_EQ("File descriptor 5 left open\nFile descriptor table\n", out);
        EXPECT_FALSE(log.has("Output: File descriptor 5 left open"));
        EXPECT_TRUE(log.has("Output: File descriptor table"));
    }
}

TEST(UnixUtilsRunner, HostileValuesReachArgvUnchanged) {
    const std::string values[] = {"it's", "$(touch /nonexistent)", "a;b", "a|b", "line\nbreak", "`id`", "x >/dev/null"};
    for (const std::string& v : values) {
        int exitcode = -1;
        std::string out;
        // The brackets mark where the value starts and ends, and they keep its edges from the
        // runner's trimming of blanks. The newline after the closing bracket in the expected text
        // is added by the runner.
        EXPECT_EQ(0, uu().runPopenCmd("printf '[%s]' " + EscapeHelper::shellQuote(v), exitcode, out));
        EXPECT_EQ(0, exitcode);
        EXPECT_EQ("[" + v + "]\n", out) << v;
    }
}

// Gives a test a data folder of its own and the job name J, so trace entries are expected in
// J/J.log below that folder.
class CommandLog : public ::testing::Test {
protected:
    void SetUp() override { CurrentJobName::get()->setJobName("J"); }
    void TearDown() override {
        // The job name and the variable belong to the process and would otherwise carry over into
        // the tests that run next.
        CurrentJobName::get()->setJobName("");
        ::unsetenv("KDR_CMD_AUDIT");
    }
    std::string logFile() const { return tmp_.path() + "/J/J.log"; }
    TmpDataDir tmp_;
};

TEST_F(CommandLog, NothingWithoutTraceOrJob) {
    const std::string cmd = "echo a | cat >/dev/null";
    for (int variant = 0; variant < 3; ++variant) {
        LogCapture log(variant == 0 ? KELDORA_DEBUG : KELDORA_TRACE);
        // Variant 0 has a job but only debug level, variant 1 has trace level but no job, and
        // variant 2 has a job name with a slash, which cannot serve as a folder name. None of them
        // may create anything.
        CurrentJobName::get()->setJobName(variant == 1 ? "" : variant == 2 ? "a/b" : "J");
        std::string c = cmd;
        uu().changeCmd(c);
        EXPECT_EQ(cmd, c);
        int exitcode = 0;
        uu().runPopenCmd(cmd, exitcode);
        EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/J")) << variant;
        // A job name "a/b" used unchecked as a path would show up as a folder "a".
        EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/a")) << variant;
    }
}

TEST_F(CommandLog, TraceAppendsEntriesAndOutput) {
    LogCapture log(KELDORA_TRACE);
    std::string cmd = "a | b >/dev/null";
    // Calling changeCmd alone writes an entry. This pipeline is never run, yet it is the first
    // line expected in the log file.
    uu().changeCmd(cmd);
    EXPECT_EQ("a | b >/dev/null", cmd);  // never rewritten
    EXPECT_TRUE(log.has("Directory " + tmp_.path() + "/J created"));
    int exitcode = 0;
    std::string out;
    uu().runPopenCmd("printf 'one\\n  two  \\n' | cat", exitcode, out);
    uu().runPopenCmd("echo three >/dev/null", exitcode);
    uu().runLongRunningCommand("echo four", exitcode, out);
    // Matches a date, a time with milliseconds and two blanks, for example "2001-02-03
    // 04:05:06.789  ".
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  ";
    // An entry is the stamped command followed by its captured output, if there is any. The
    // command keeps its backslash-n as two characters and its inner blanks, while the output is
    // trimmed, so "  two  " is logged as "two".
    const std::regex expected(stamp + "a \\| b >/dev/null\n" + stamp +
                              "printf 'one\\\\n  two  \\\\n' \\| cat\none\ntwo\n" + stamp +
                              "echo three >/dev/null\n" + stamp + "echo four\nfour\n");
    const std::string text = TempDir::read(logFile());
    // The pattern has to match the whole file, so an extra line or a second copy of an entry fails
    // too.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // The folder is made by the first entry and reused by the later ones, so the message appears
    // once.
    EXPECT_EQ(1u, log.count("created"));
}

TEST_F(CommandLog, FailuresNeverStopTheCommand) {
    LogCapture log(KELDORA_TRACE);
    // The job folder cannot be made: a file stands in its place.
    tmp_.write("J", "");
    int exitcode = -1;
    std::string out;
    EXPECT_EQ(0, uu().runPopenCmd("echo ran", exitcode, out));
    EXPECT_EQ("ran\n", out);
    EXPECT_TRUE(log.has("Failed to create directory")) << log.text();
    // The plain file has to go first, because the next step makes J itself a folder with a folder
    // J.log inside it.
    std::filesystem::remove(tmp_.file("J"));
    // The log file cannot be opened: a folder stands in its place.
    std::filesystem::create_directories(logFile());
    log.clear();
    EXPECT_EQ(0, uu().runPopenCmd("echo ran", exitcode, out));
    EXPECT_EQ("ran\n", out);
    EXPECT_TRUE(log.has("Failed to open trace log file")) << log.text();
}

TEST_F(CommandLog, AuditGetsEveryExactCommand) {
    const std::string audit = tmp_.file("audit");
    ::setenv("KDR_CMD_AUDIT", audit.c_str(), 1);
    // With no job name there is no trace log, which shows that the audit file does not depend on
    // one.
    CurrentJobName::get()->setJobName("");
    std::string c1 = "x 'y z' | w";
    uu().changeCmd(c1);
    int exitcode = 0;
    uu().runPopenCmd("true", exitcode);
    std::string out;
    uu().runLongRunningCommand("true 2>&1", exitcode, out);
    // The audit holds the bare commands, one to a line, in call order, with no time stamp and no
    // output. changeCmd writes its line even though nothing is run, and the two runners add one
    // line each.
    EXPECT_EQ("x 'y z' | w\ntrue\ntrue 2>&1\n", TempDir::read(audit));
}

TEST(UnixUtilsPaths, StatAndRealPath) {
    TempDir t;
    const std::string file = t.write("f", "abc");
    ASSERT_EQ(0, ::symlink(file.c_str(), t.file("link").c_str()));
    // A resolved path longer than any fixed buffer of the old code (1,025 bytes).
    std::string deep = t.path();
    // One name of 200 characters fits the usual limit of 255 for a single name, and twelve of them
    // with their slashes add 2,412 bytes to the path.
    for (int i = 0; i < 12; ++i) deep += "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    struct Case {
        std::string path;
        int statRc;
        int realRc;
        std::string real;
    };
    // A relative path is refused even if it could be resolved. The last path climbs out of the
    // deepest folder and enters it again, so its result must be the deep path itself.
    const Case cases[] = {
        {"", UnixUtils::STAT_FAILED, UnixUtils::REALPATH_FAILED, ""},
        {"relative/path", UnixUtils::STAT_FAILED, UnixUtils::REALPATH_FAILED, ""},
        {t.file("missing"), UnixUtils::STAT_FAILED, UnixUtils::REALPATH_FAILED, ""},
        {t.file("link"), 0, 0, file},
        {t.path() + "/./f", 0, 0, file},
        {deep + "/../" + std::string(200, 'd'), 0, 0, deep},
    };
    for (const Case& c : cases) {
        struct stat st;
        EXPECT_EQ(c.statRc, uu().statPath(c.path, st)) << c.path;
        if (c.statRc == 0) {
            // A link itself would be neither kind, so this also shows that statPath follows links.
            EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        }
        std::string real = "untouched";
        EXPECT_EQ(c.realRc, uu().realPath(c.path, real)) << c.path;
        // On failure the caller's string keeps its old value.
        EXPECT_EQ(c.realRc == 0 ? c.real : "untouched", real);
    }
    LogCapture log;
    struct stat st;
    uu().statPath("relative", st);
    EXPECT_EQ("", log.text());  // a relative path is refused without a message
}

TEST(UnixUtilsFiles, RemoveBlock) {
    struct Case {
        const char* name;
        std::string input;
        // The start line and what follows it are dropped up to a line that begins with the end
        // text, and that line is kept. "a, BEGIN, x, y, END here, b" becomes "a, END here, b". The
        // end text is matched as a prefix, so "END2" ends a block, and a block without an end runs
        // to the end of the file.
        std::string output;  // srcFile afterwards
        // The temporary file is renamed over the source only if a block was found. Otherwise the
        // source is not replaced and the temporary file stays behind.
        bool tmpLeft;
    };
    const Case cases[] = {
        {"one block", "a\nBEGIN\nx\ny\nEND here\nb\n", "a\nEND here\nb\n", false},
        {"two blocks", "BEGIN\n1\nEND\nk\nBEGIN\n2\nEND2\n", "END\nk\nEND2\n", false},
        {"block to the end", "a\nBEGIN\nx\n\ny\n", "a\n", false},
        {"empty lines copied", "\na\n\nBEGIN\nEND\n\n", "\na\n\nEND\n\n", false},
        {"start must be the whole line", "a\nBEGIN x\nb\n", "a\nBEGIN x\nb\n", true},
        {"no block", "a\nb\n", "a\nb\n", true},
    };
    for (const Case& c : cases) {
        TempDir t;
        const std::string src = t.write("src", c.input);
        EXPECT_EQ(0, uu().removeBlock("BEGIN", "END", src, t.file("tmp"))) << c.name;
        EXPECT_EQ(c.output, TempDir::read(src)) << c.name;
        EXPECT_EQ(c.tmpLeft, std::filesystem::exists(t.file("tmp"))) << c.name;
    }
    TempDir t;
    const std::string src = t.write("src", "BEGIN\nEND\n");
    EXPECT_EQ(UnixUtils::RENAME_FAILED, uu().removeBlock("BEGIN", "END", src, t.path()));  // tmp is a folder
}

TEST(UnixUtilsFiles, AppendRenameRead) {
    TempDir t;
    // Appending needs an existing file and does not create one.
    EXPECT_EQ(UnixUtils::OPEN_CONFIG_FAILED, uu().appendFile("x", t.file("missing")));
    EXPECT_FALSE(std::filesystem::exists(t.file("missing")));
    const std::string f = t.write("f", "a");
    // The text is added as it is, with no newline before or after it.
    EXPECT_EQ(0, uu().appendFile("b\nc", f));
    EXPECT_EQ("ab\nc", TempDir::read(f));

    EXPECT_EQ(UnixUtils::RENAME_FAILED, uu().renameFile(t.file("missing"), t.file("g")));
    EXPECT_EQ(0, uu().renameFile(f, t.file("g")));

    // The length is given because the text holds a zero byte, at which a plain literal would end.
    // Reading must also keep the carriage return and both newlines.
    const std::string binary("x\0y\r\n\n", 6);
    t.write("bin", binary);
    std::string s = "old";
    EXPECT_EQ(0, uu().readFromFile(t.file("bin"), s));
    EXPECT_EQ(binary, s);
    // An empty file is a success that empties the string, so a caller can tell it from a failed
    // read by the return code.
    EXPECT_EQ(0, uu().readFromFile(t.write("empty", ""), s));
    EXPECT_EQ("", s);
    // A file that is not there is left to the caller to report; one that cannot be
    // opened otherwise is named in the log, with the reason.
    const std::string locked = t.write("locked", "x");
    ::chmod(locked.c_str(), 0);
    // Root can open a file of mode 0, so for root the locked case cannot fail and is skipped
    // below.
    const bool rootReads = ::access(locked.c_str(), R_OK) == 0;
    // The flag says whether a message is expected. The second path goes through the regular file
    // "g", so it fails for a reason other than a missing file and has to be logged.
    const std::pair<std::string, bool> cases[] = {
        {t.file("missing"), false}, {t.file("g") + "/under-a-file", true}, {locked, !rootReads}};
    for (const auto& c : cases) {
        if (c.first == locked && rootReads) continue;
        LogCapture log;
        EXPECT_EQ(UnixUtils::READ_FILE_FAILED, uu().readFromFile(c.first, s)) << c.first;
        EXPECT_EQ(c.second, log.has("readFromFile: Failed to open file " + c.first + " - ")) << log.text();
        // The path has to stand between "file" and the reason; a message with the reason alone is
        // not enough.
        EXPECT_FALSE(log.has("Failed to open file No such")) << log.text();
    }
}

TEST(UnixUtilsFiles, CreateRestoreTargetpath) {
    TempDir t;
    EXPECT_EQ(0, uu().createRestoreTargetpath(t.path() + "/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(t.path() + "/a/b/c"));
    EXPECT_EQ(0, uu().createRestoreTargetpath(t.path() + "/a/b/c"));  // exists already
    t.write("file", "");
    // A regular file stands where a parent folder would have to be, so the path cannot be made.
    EXPECT_EQ(UnixUtils::MKDIR_FAILED, uu().createRestoreTargetpath(t.path() + "/file/sub"));
}

TEST(UnixUtilsText, SanitizeVgName) {
    // ASCII letters, digits, "-" and "_" stay and everything else in these names is dropped
    // without a replacement. "'; rm -rf /" becomes "rm-rf", and both bytes of an accented letter
    // go. The result can be shorter than the name or empty.
    const std::pair<std::string, std::string> cases[] = {
        {"my pool#1", "mypool1"},
        {"A-b_9", "A-b_9"},
        {"\xc3\xa9t\xc3\xa9", "t"},
        {"'; rm -rf /", "rm-rf"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, uu().sanitizeVgName(c.first)) << c.first;
}

TEST(UnixUtilsText, UniqueStringsAcrossThreads) {
    // Sized before the threads start, so each thread writes its own element, nothing is
    // reallocated and no lock is needed.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = uu().getUniqStr(); });
    for (std::thread& t : threads) t.join();
    std::vector<unsigned long long> v;
    for (const std::string& s : got) {
        // Stops the test here because stoull throws on an empty string.
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789")) << s;
        v.push_back(std::stoull(s));
    }
    // After sorting, checking neighbours covers the other pairs too, and the unsigned subtraction
    // cannot wrap. A distance of at least 10 is required, not merely different values.
    std::sort(v.begin(), v.end());
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i] - v[i - 1], 10u);
}

TEST(UnixUtilsRunner, WithoutShellAndSupervised) {
    int exitcode = -1;
    EXPECT_EQ(0, uu().runACECmd("/bin/true", exitcode));
    EXPECT_EQ(0, exitcode);
    EXPECT_EQ(0, uu().runACECmd("/bin/false", exitcode));
    // The false command promises no particular status, only one that is not zero.
    EXPECT_NE(0, exitcode);
    // No shell: the text is arguments, the ">" an ordinary one.
    TempDir t;
    EXPECT_EQ(0, uu().runACECmd("/bin/echo x > " + t.file("out"), exitcode));
    EXPECT_FALSE(std::filesystem::exists(t.file("out")));

    std::string out;
    EXPECT_EQ(0, uu().runLongRunningCommand("echo hi; echo err >&2; exit 4", exitcode, out));
    EXPECT_EQ(4, exitcode);
    // The output is searched, not compared, so the test leaves open whether the text on standard
    // error is part of it.
    EXPECT_NE(std::string::npos, out.find("hi\n"));
}

// A command the device manager is inside when the agent stops is ended by the stop's kill,
// with what it started, and its caller sees a killed command; nothing of it runs on.
TEST(UnixUtilsRunner, TheAgentsStopEndsARunningCommand) {
    struct Case {
        const char* name;
        // Gives the three runners one signature, so the same stop scenario can be run through each
        // of them.
        std::function<int(const std::string&, int&, std::string&)> run;
    };
    const Case cases[] = {
        {"through the shell", [](const std::string& c, int& e, std::string& o) { return uu().runPopenCmd(c, e, o); }},
        {"as raw pieces",
         [](const std::string& c, int& e, std::string& o) {
             std::vector<std::string> pieces;
             const int rc = uu().runPopenRaw(c, e, pieces, 256);
             // The pieces are joined before the search because a word may be split between two of
             // them.
             for (const std::string& p : pieces) o += p;
             return rc;
         }},
        {"supervised",
         [](const std::string& c, int& e, std::string& o) { return uu().runLongRunningCommand(c, e, o); }},
    };
    for (const Case& c : cases) {
        TempDir t;
        const std::string started = t.file("started");
        const std::string late = t.file("late");
        // The pipeline's last stage is what would write on after the stop.
        const std::string cmd = "touch " + started + "; echo up; sleep 20 | cat; touch " + late + "; echo late";
        // Both start values are the opposite of what is expected, so a runner that returns without
        // setting them fails.
        int rc = -1;
        int exitcode = 0;
        std::string out;
        const auto before = std::chrono::steady_clock::now();
        // The thread writes rc, exitcode and out by reference, so they may be read only after the
        // join.
        std::thread job([&] { rc = c.run(cmd, exitcode, out); });
        // Waits for proof that the shell is running, but for at most 10 seconds, so a command that
        // never starts cannot hang the test here.
        while (!std::filesystem::exists(started) &&
               std::chrono::steady_clock::now() - before < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Gives the shell time to get from the first touch to the sleeping pipeline, so that the
        // stop hits it there.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ChildProcessRegistration::terminateAll();
        job.join();
        const auto took = std::chrono::steady_clock::now() - before;
        // A killed command counts as one that was run: the return code stays 0 and the exit code
        // tells of the kill.
        EXPECT_EQ(0, rc) << c.name;
        EXPECT_NE(0, exitcode) << c.name;
        EXPECT_EQ(std::string::npos, out.find("late")) << c.name << ": " << out;
        // The sleep alone takes 20 seconds, so a shorter time shows that the command was ended and
        // did not finish by itself.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 10) << c.name;
        // Give a survivor the time to reach its end, then look.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(std::filesystem::exists(late)) << c.name;
        // The runner must also take its child off the register, or a later stop would still find
        // an entry for a process that is gone.
        EXPECT_TRUE(ChildProcessRegistration::getAndClearSet().empty()) << c.name;
    }
}

// fuser's listing and what is asked of ps and lsof for it.
class ProcsStub : public StubUtils {
public:
    // Records the command and plays back the prepared listing. The exit code is always 0, so a
    // case fails through the return code alone.
    int runLongRunningCommand(const std::string& cmd, int& exitcode, std::string& output) override {
        longCommands.push_back(cmd);
        exitcode = 0;
        output = fuserOutput;
        return result;
    }
    // Kept apart from the commands list of the base class, where the ps and lsof calls arrive.
    std::vector<std::string> longCommands;
    std::string fuserOutput;
    int result = 0;
};

TEST(UnixUtilsProcs, CheckFSProcsCountsListedProcesses) {
    struct Case {
        std::string dev;
        std::string fuserOutput;
        int result;
        std::string fuserCmd;
        std::vector<std::string> pids;
    };
    // A path below /dev is asked for as it is, the others with -c. The digits at the start of a
    // word are the process id and the letters after them are dropped, so "1234c" gives 1234. "x9"
    // has no leading digit and 0 is no process, so neither counts.
    const Case cases[] = {
        {"/srv/data", "/srv/data:  1234c 5678c\n", 0, "fuser -c '/srv/data' 2>&1", {"1234", "5678"}},
        {"/dev/dsk/c1t0d0s0", "/dev/dsk/c1t0d0s0:\t42o\t\n", 0, "fuser '/dev/dsk/c1t0d0s0' 2>&1", {"42"}},
        {"/srv/my data", "/srv/my data: 7c x9 0\n", 0, "fuser -c '/srv/my data' 2>&1", {"7"}},
        {"/srv/none", "/srv/none: \n", 0, "fuser -c '/srv/none' 2>&1", {}},
        {"/srv/it's", "", 1, "fuser -c '/srv/it'\\''s' 2>&1", {}},
    };
    for (const Case& c : cases) {
        ProcsStub stub;
        stub.fuserOutput = c.fuserOutput;
        stub.result = c.result;
        // Starts at 99 so that the cases with no process, the failing one included, show that the
        // count is reset to 0.
        uint32_t n = 99;
        EXPECT_EQ(c.result, uu().checkFSProcs(c.dev, n)) << c.dev;
        EXPECT_EQ(c.pids.size(), n) << c.dev;
        ASSERT_EQ(1u, stub.longCommands.size());
        EXPECT_EQ(c.fuserCmd, stub.longCommands[0]);
        std::vector<std::string> expected;
        for (const std::string& p : c.pids) expected.push_back("ps -fp " + p + " 2>/dev/null | sed 1d");
        // When fuser cannot be run, its code is passed on and nothing further is asked.
        if (c.result == 0) {
            // The device is first escaped for grep's pattern and then quoted for the shell. The
            // order matters because the shell removes its quoting before grep sees the pattern.
            expected.push_back("lsof -bw 2>/dev/null | grep -e " +
                               EscapeHelper::shellQuote(EscapeHelper::regexLiteral(c.dev)));
        }
        // Comparing the whole list also fixes the order: one ps for each listed process, then lsof
        // once.
        EXPECT_EQ(expected, stub.commands) << c.dev;
    }
}

TEST(FSMntEntTable, FiltersAndFields) {
    TempDir t;
    // The tab-separated fields are device, mount point, type, options and time. The swap, proc,
    // ctfs and objfs entries are left out, and so is one with the option "ignore", which must
    // match as a whole word: "ignored" on the last line does not hide it. Empty options are
    // accepted, and the last line counts without a newline.
    const std::string table = t.write("mnttab",
                                      "/dev/dsk/c0t0d0s0\t/\tufs\trw,intr\t1700000000\n"
                                      "rpool/data\t/data\tzfs\trw\t1\n"
                                      "srv:/export\t/mnt/nfs\tnfs\trw,vers=3\t1\n"
                                      "/data\t/loop\tlofs\t\t1\n"
                                      "swap\t/tmp\ttmpfs\txattr\t1\n"
                                      "proc\t/proc\tproc\trw\t1\n"
                                      "ctfs\t/system/contract\tctfs\trw\t1\n"
                                      "/dev/dsk/c0t1d0s0\t/hidden\tufs\trw,ignore\t1\n"
                                      "malformed line without tabs\n"
                                      "\n"
                                      "objfs\t/system/object\tobjfs\trw\t1\n"
                                      "/dev/dsk/c0t2d0s0\t/last\tufs\tignored,rw\t1");
    // No setFsEnt call is needed before the first read.
    FSMntEnt it(table);
    std::vector<std::string> got;
    std::string mp, dev, type, opts;
    bool net = false;
    while (it.nextMntEnt(mp, dev, type, opts, net)) got.push_back(mp + "|" + dev + "|" + type + "|" + (net ? "net" : "local"));
    const std::vector<std::string> expected = {
        "/|/dev/dsk/c0t0d0s0|ufs|local",
        "/data|rpool/data|zfs|local",
        "/mnt/nfs|srv:/export|nfs|net",
        "/loop|/data|lofs|local",
        "/last|/dev/dsk/c0t2d0s0|ufs|local",
    };
    EXPECT_EQ(expected, got);
    // Past the end the call returns false and leaves the caller's value alone.
    mp = "kept";
    EXPECT_FALSE(it.nextMntEnt(mp, dev, net));
    EXPECT_EQ("kept", mp);
    // A missing table is no error for the constructor; the first read simply finds no entry, and
    // setFsEnt reports the code.
    FSMntEnt missing(t.file("none"));
    EXPECT_FALSE(missing.nextMntEnt(mp, dev, net));
    EXPECT_EQ(5005, missing.setFsEnt());
}

TEST(FSMntEntTable, MalformedLinesRestartAndLogDevice) {
    TempDir t;
    // Lines with four or six fields, with an empty device, mount point or type, or with blanks for
    // tabs are passed over without ending the walk, so the one good entry is still reached.
    const std::string table = t.write("mnttab",
                                      "/dev/dsk/c0t0d0s0\t/four\tufs\trw\n"
                                      "/dev/dsk/c0t0d0s1\t/six\tufs\trw\t1\textra\n"
                                      "\t/nospecial\tufs\trw\t1\n"
                                      "/dev/dsk/c0t0d0s2\t\tufs\trw\t1\n"
                                      "/dev/dsk/c0t0d0s3\t/notype\t\trw\t1\n"
                                      "/dev/dsk/c0t0d0s4\t/good\tufs\trw,logging\t1\n"
                                      "/dev/dsk/c0t0d0s5 /blanks ufs rw 1\n");
    FSMntEnt it(table);
    std::string mp, dev, type, opts, log = "stale";
    bool net = true;
    ASSERT_TRUE(it.nextMntEnt(mp, dev, type, opts, net, log));
    EXPECT_EQ("/good", mp);
    EXPECT_EQ("rw,logging", opts);
    // The log argument is cleared even though the options contain "logging", so no old value stays
    // with the caller.
    EXPECT_EQ("", log);
    EXPECT_FALSE(net);
    EXPECT_FALSE(it.nextMntEnt(mp, dev, net, log));
    // Again from the first entry.
    EXPECT_EQ(0, it.setFsEnt());
    log = "stale";
    ASSERT_TRUE(it.nextMntEnt(mp, dev, net, log));
    EXPECT_EQ("/dev/dsk/c0t0d0s4", dev);
    EXPECT_EQ("", log);
    EXPECT_EQ(0, it.endFsEnt());
    // After endFsEnt a read finds nothing and does not open the table again by itself. Ending a
    // second time is still a success.
    EXPECT_FALSE(it.nextMntEnt(mp, dev, net));
    EXPECT_EQ(0, it.endFsEnt());
}

}  // namespace
