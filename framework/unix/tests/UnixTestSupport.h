#pragma once
// Fixtures shared by the device-manager tests: a private temporary folder that is also
// the agent's temporary-data folder, the agent log captured in a string, and a runner
// that answers chosen commands with canned output.

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/unix/UnixUtils.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

namespace unix_test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kdr_unix_test.XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        EXPECT_NE(nullptr, p);
        path_ = p ? p : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};

// The agent's temporary-data folder points into a TempDir while the object lives.
class TmpDataDir : public TempDir {
public:
    TmpDataDir() : saved_(dirs().tmpDataDir()) { dirs().setTmpDataDir(path()); }
    ~TmpDataDir() { dirs().setTmpDataDir(saved_); }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

private:
    std::string saved_;
};

// The agent log in a string; every category back at INFO afterwards, so that a TRACE
// capture cannot leave the per-job command log on for later tests.
class LogCapture : public test_support::LogCapture {
public:
    using test_support::LogCapture::LogCapture;
    ~LogCapture() {
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
            logger().setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), KELDORA_INFO, true);
    }
};

// Answers each known command with canned output and exit status (through the real
// runner, so trimming and exit codes are the real ones); an unknown command exits
// 127. Records every command. Installed as the process-wide runner while it lives.
class StubUtils : public UnixUtils {
public:
    StubUtils() { UnixUtils::install(this); }
    ~StubUtils() override { UnixUtils::install(nullptr); }

    using UnixUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override {
        commands.push_back(cmd);
        auto it = answers.find(cmd);
        const std::string stand = it == answers.end()
                                      ? std::string("exit 127")
                                      : "printf '%s' " + EscapeHelper::shellQuote(it->second.first) + "; exit " +
                                            std::to_string(it->second.second);
        return UnixUtils::runPopenCmd(stand, exitcode, logfailure, lines, Output, logCmd);
    }
    // Answered like the other commands, without the time-out runner.
    int runLongRunningCommand(const std::string& cmd, int& exitcode, std::string& output) override {
        return runPopenCmd(cmd, exitcode, output);
    }
    void answer(const std::string& cmd, const std::string& output, int exitStatus = 0) {
        answers[cmd] = {output, exitStatus};
    }

    std::map<std::string, std::pair<std::string, int>> answers;
    std::vector<std::string> commands;
};

// What a ps uid column shows for user: the account's number, else the text itself.
inline std::string psUid(const std::string& user) {
    const struct passwd* pw = ::getpwnam(user.c_str());
    return pw ? std::to_string(pw->pw_uid) : user;
}

}  // namespace unix_test
