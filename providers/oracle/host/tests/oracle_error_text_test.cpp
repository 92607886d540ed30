// Oracle's reasons picked out of the tools' output, and the part of the RMAN log a job wrote.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "providers/oracle/host/OracleErrorText.h"

namespace {

// Feeds literal tool output and a scratch log file to the three oracle_errors functions and
// compares the text that comes back. reasonOf reduces output to its message lines, shownOutput
// keeps a masked tail of it, and logTextAfter returns what follows a job's banner in a log. The
// tests share no state.
TEST(OracleErrorText, ReasonIsTheMessageLinesOfTheOutput)
{
    const struct {
        const char* what;
        std::string output;
        // Messages are joined by "; " with indentation and CRs gone. A code needs a capitalised
        // facility of more than one letter and enough digits: SP2-0734 counts, ORA-123 does not.
        // RMAN's 00571 and 00569 frame lines are dropped, and no message gives an empty string.
        std::string reason;
    } cases[] = {
        {"a refused open as SQL*Plus prints it",
         "alter database open resetlogs\n*\nERROR at line 1:\nORA-01194: file 1 needs more recovery to be consistent\n"
         "ORA-01110: data file 1: '/u02/oradata/PROD/system01.dbf'\n",
         "ORA-01194: file 1 needs more recovery to be consistent; ORA-01110: data file 1: "
         "'/u02/oradata/PROD/system01.dbf'"},
        {"a refused start, with the lines of another facility",
         "  ORA-01078: failure in processing system parameters\r\nLRM-00109: could not open parameter file "
         "'/u01/dbs/initPROD.ora'\r\n",
         "ORA-01078: failure in processing system parameters; LRM-00109: could not open parameter file "
         "'/u01/dbs/initPROD.ora'"},
        {"an instance that is not there",
         "Connected to an idle instance.\nERROR at line 1:\nORA-01034: ORACLE not available\nProcess ID: 0\n"
         "Session ID: 0 Serial number: 0\n",
         "ORA-01034: ORACLE not available"},
        {"RMAN's stack without its frame",
         "RMAN-00571: ===========================================================\n"
         "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
         "RMAN-03002: failure of recover command at 12/27/2026 17:31:34\nSP2-0734: unknown command\n",
         "RMAN-03002: failure of recover command at 12/27/2026 17:31:34; SP2-0734: unknown command"},
        {"no message line", "ORACLE instance started.\nDatabase mounted.\nORA- no number\nORA-123: short\nora-01034: x\n"
                            "X-01034: one letter\n", ""},
        {"a secret in a line", "statement with password=s3cret\nORA-28003: password=s3cret 'x' failed\n",
         "ORA-28003: password=****** 'x' failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reason, oracle_errors::reasonOf(c.output)) << c.what;
}

// The two limits cut opposite ends: reasonOf keeps the first messages, shownOutput the last bytes.
TEST(OracleErrorText, ReasonIsBounded)
{
    std::string output;
    // Over 230,000 characters of messages, far beyond the 2100 allowed.
    for (int i = 0; i < 5000; ++i)
        output += "ORA-00600: internal error code, arguments: [" + std::to_string(i) + "]\n";
    const std::string reason = oracle_errors::reasonOf(output);
    EXPECT_LE(reason.size(), 2100u);
    EXPECT_EQ(0u, reason.find("ORA-00600: internal error code, arguments: [0]; ORA-00600"));
    // The cut is marked, and the marker counts towards the limit.
    EXPECT_EQ(reason.size() - 4, reason.rfind(" ..."));
    // One endless line is cut too.
    const std::string one = oracle_errors::reasonOf("ORA-00600: " + std::string(100000, 'x'));
    // The lower bound shows that an overlong message is shortened, not dropped.
    EXPECT_GT(one.size(), 2000u);
    EXPECT_LE(one.size(), 2100u);

    const std::string shown = oracle_errors::shownOutput(std::string(1 << 20, 'a') + "password=abc tail");
    // The mask is as long as the value here (abc becomes ***), so masking leaves the 16384 bytes
    // unchanged.
    EXPECT_EQ(16u * 1024, shown.size());
    EXPECT_EQ("password=*** tail", shown.substr(shown.size() - 17));
}

TEST(OracleErrorText, LogTextAfterTheJobsBanner)
{
    // A writable array, because mkstemp fills in the X's in place.
    char path[] = "/tmp/oracle_error_text_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Only a line that equals these 86 characters counts as the banner.
    const std::string banner = std::string(42, '*') + "R7" + std::string(42, '*');
    const struct {
        const char* what;
        std::string log;
        std::string after;
    } cases[] = {
        {"the last banner line counts", banner + "\nRMAN-03002: old\n" + banner + "\nRMAN-03002: new\n", "RMAN-03002: new\n"},
        {"a banner inside a line is none", "x" + banner + "\nRMAN-1\n", "x" + banner + "\nRMAN-1\n"},
        {"no banner: the whole log", "RMAN-03002: any\n", "RMAN-03002: any\n"},
        {"banner at the end", "a\n" + banner + "\n", ""},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the log is on disk before
        // it is read.
        std::ofstream(path, std::ios::trunc) << c.log;
        EXPECT_EQ(c.after, oracle_errors::logTextAfter(path, banner)) << c.what;
    }
    // A log of many jobs: only its end is read.
    {
        // Writes over 5 MB; the enclosing block closes the stream before the check.
        std::ofstream out(path, std::ios::trunc);
        for (int i = 0; i < 100000; ++i)
            out << "RMAN-08030: channel ORA_DISK_1: starting piece " << i << "\n";
        out << banner << "\nRMAN-03002: failure of restore command\n";
    }
    EXPECT_EQ("RMAN-03002: failure of restore command\n", oracle_errors::logTextAfter(path, banner));
    ::unlink(path);
    // A missing log reads as empty, just like one that ends at the banner.
    EXPECT_EQ("", oracle_errors::logTextAfter(path, banner));
}

}  // namespace
