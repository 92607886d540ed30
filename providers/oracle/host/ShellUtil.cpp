#include "providers/oracle/host/ShellUtil.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include <cstdlib>
#include <memory>
#include <vector>


#include "framework/src/CopyEngineRuns.h"
#include "framework/src/JobSession.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

thread_local const char* tRecordKind = nullptr;
thread_local int tShields = 0;

class InputText : public ChildProcessIOReceiver {
public:
    explicit InputText(const std::string& text) : text_(text) {}
    void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
    void write(const std::string&) override {}
    std::string read() override { return text_; }

private:
    std::string text_;
};


// Collects the child's output and ends the child once the job that started it is cancelled.
class JobOutput : public DefaultChildProcessIOReceiver {
public:
    JobOutput() : session_(tShields > 0 ? nullptr : JobSession::get()) {}
    void processStarted(ChildProcess* child, ChildProcessLauncher*) override
    {
        pid_ = child != nullptr ? child->getPid() : 0;
    }
    bool shouldTerminateChild() override
    {
        if (session_ == nullptr || !session_->isCancelRequested())
            return false;
        // su starts the user's shell in a session of its own, out of the reach of a signal
        // to the child's group: whatever runs below the child (RMAN) is ended first, held
        // still so that it starts nothing more.
        if (pid_ > 0 && !ended_) {
            ended_ = true;
            for (int pass = 0; pass < 2; ++pass)
                for (pid_t p : descendantProcesses(pid_))
                    ::kill(p, SIGSTOP);
            for (pid_t p : descendantProcesses(pid_))
                ::kill(p, SIGKILL);
        }
        return true;
    }

private:
    JobSession* session_;  // null under a CancelShield
    pid_t pid_ = 0;
    bool ended_ = false;
};

// What su, a login profile or the command write on stderr is no part of the result: it
// goes to the log only.
class ErrorLog : public ChildProcessIOReceiver {
public:
    void processStarted(ChildProcess*, ChildProcessLauncher*) override {}
    void write(const std::string& text) override
    {
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "stderr: %s\n", line);
    }
    std::string read() override { return std::string(); }
};

// What a fresh login of an account starts from before its profile runs.
const char* const kLoginPath = "/usr/bin:/bin:/usr/sbin:/sbin";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Every character between each start tag and the next end tag (or the end) as "*". The
// records hold placeholders, not passwords, so the plain next end tag is the right one.
std::string maskBetween(const std::string& text, const std::string& startTag, const std::string& endTag)
{
    std::string out = text;
    for (size_t p = out.find(startTag); p != std::string::npos;) {
        const size_t start = p + startTag.size();
        size_t end = out.find(endTag, start);
        if (end == std::string::npos)
            end = out.size();
        for (size_t i = start; i < end; ++i)
            out[i] = '*';
        p = out.find(startTag, end);
    }
    return out;
}

// A plain account other than root: the su forms run nothing for anyone else.
bool usableAccount(const std::string& user)
{
    if (!OracleUtil::isValidOsUserName(user))
        return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    return found->pw_uid != 0;
}

int refuseAccount(const char* fn, const std::string& user)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing to run as user %s\n", fn, user);
    return -1;
}

}  // namespace

int ShellUtil::trim(std::string& text)
{
    auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    size_t b = 0;
    while (b < text.size() && blank(text[b]))
        ++b;
    size_t e = text.size();
    while (e > b && blank(text[e - 1]))
        --e;
    text = text.substr(b, e - b);
    return 0;
}

std::string ShellUtil::maskCommand(const std::string& cmd, bool mask)
{
    std::string shown = cmd;
    if (mask && (contains(cmd, "sqlplusShell") || contains(cmd, "rmanShell")) && !contains(cmd, ",os,") &&
        !contains(cmd, ";os;"))
        shown = maskBetween(shown, "echo \"", "@");
    // The catalog login is masked under OS authentication of the target too.
    if (mask && contains(cmd, "rmanShell") && !contains(cmd, "NOCATALOG"))
        shown = maskBetween(shown, "CATALOG", "@");
    if (contains(cmd, "opass"))
        shown = maskBetween(shown, "opass", ";");
    return shown;
}

std::string ShellUtil::resolveQuotedWord(const std::string& word)
{
    std::string inner = word;
    if (!inner.empty() && inner.front() == '"')
        inner.erase(0, 1);
    if (!inner.empty() && inner.back() == '"')
        inner.pop_back();
    std::string out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 1 < inner.size()) {
            char n = inner[i + 1];
            if (n == '\\' || n == '$' || n == '`' || n == '"') {
                out += n;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string ShellUtil::quote(const std::string& word) { return EscapeHelper::shellQuote(word); }

std::string ShellUtil::quote(const std::string& word, bool csh)
{
    const std::string q = EscapeHelper::shellQuote(word);
    if (!csh)
        return q;
    // A backslash is the only quote a C shell honours before "!".
    std::string out;
    for (char c : q) {
        if (c == '!')
            out += '\\';
        out += c;
    }
    return out;
}

int ShellUtil::run(const std::string& shown, const char* const argv[], const std::string* input,
                   const std::string& user, const std::map<std::string, std::string>& env, bool dropTZ,
                   std::string& result, const std::string& program, bool inheritEnv)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Executing %s\n", shown);
    // Nothing to read is an empty input, so a child reading its input sees end of file.
    InputText in(input ? *input : std::string());
    JobOutput out;
    ErrorLog err;
    std::unique_ptr<copy_engine_runs::Recorder> recorded;
    if (tRecordKind != nullptr) {
        std::vector<std::string> args;
        for (const char* const* a = argv; *a != nullptr; ++a)
            args.push_back(*a);
        recorded.reset(new copy_engine_runs::Recorder(args, &out, tRecordKind));
    }
    ChildProcessLauncher launcher(argv, user, std::string(), &in,
                                  recorded ? static_cast<ChildProcessIOReceiver*>(recorded.get()) : &out, &err);
    for (const auto& kv : env)
        launcher.getChildProcess().setenv(kv.first, kv.second);
    if (dropTZ)
        launcher.getChildProcess().unsetenv("TZ");
    if (!program.empty())
        launcher.getChildProcess().setProgram(program);
    launcher.getChildProcess().inheritEnvironment(inheritEnv);
    ChildProcessLauncher::ProcessStatus status = launcher.launchProcessAndWait(0);
    if (status == ChildProcessLauncher::forkfailed || status == ChildProcessLauncher::notauthenticated) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "failed to open pipe\n");
        return -1;
    }
    result += launcher.getStdOut();
    trim(result);
    const bool exited = status == ChildProcessLauncher::exited;
    const int code = exited ? launcher.getExitCode() : -1;
    const int waitStatus = exited ? code * 256 : -1;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Exit code %d, Result %s\n", waitStatus,
            result.empty() ? std::string("<no output>") : result);
    return exited && code == 0 ? 0 : -1;
}

ShellUtil::RecordRuns::RecordRuns(const char* kind) : previous_(tRecordKind) { tRecordKind = kind; }

ShellUtil::RecordRuns::~RecordRuns() { tRecordKind = previous_; }

ShellUtil::CancelShield::CancelShield() { ++tShields; }

ShellUtil::CancelShield::~CancelShield() { --tShields; }

int ShellUtil::execute(const std::string& cmd, std::string& result, long, bool mask)
{
    const char* const argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    return run(maskCommand(cmd, mask), argv, nullptr, std::string(), {}, false, result);
}

int ShellUtil::executeShell(const std::string& cmd, std::string& result, long timeout, bool mask)
{
    return execute(cmd, result, timeout, mask);
}

int ShellUtil::executeShell(const std::string& cmd, const std::map<std::string, std::string>& env,
                            std::string& result, long timeout, bool mask)
{
    for (const auto& kv : env) {
        if (!kv.second.empty())
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "executeShell: pkey=%s, pvalue=%s\n", kv.first,
                    kv.second);
    }
    return executeShell(cmd, result, timeout, mask);
}

int ShellUtil::executeShellSu(const std::string& cmd, const std::string& username, std::string& result,
                              long timeout, bool mask)
{
    if (!usableAccount(username))
        return refuseAccount("executeShellSu", username);
    return execute("echo Y | su - " + quote(username) + " -c " + quote(cmd), result, timeout, mask);
}

int ShellUtil::executeShellWithSecrets(const std::string& cmd, const std::map<std::string, std::string>& secrets,
                                       std::string& result, bool mask)
{
    const char* const argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    return run(maskCommand(cmd, mask), argv, nullptr, std::string(), secrets, false, result);
}

int ShellUtil::executeLoginShell(const std::string& cmd, const std::string& username,
                                 const std::map<std::string, std::string>& secrets, std::string& result, bool mask)
{
    if (!usableAccount(username))
        return refuseAccount("executeLoginShell", username);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return refuseAccount("executeLoginShell", username);
    const std::string shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
    std::map<std::string, std::string> env = secrets;
    env["HOME"] = found->pw_dir ? found->pw_dir : "/";
    env["USER"] = username;
    env["LOGNAME"] = username;
    env["SHELL"] = shell;
    env["PATH"] = kLoginPath;
    // A leading "-" in its name makes the shell read the account's login profile.
    const std::string name = "-" + shell.substr(shell.rfind('/') + 1);
    const char* const argv[] = {name.c_str(), "-c", cmd.c_str(), nullptr};
    const std::string input = "Y\n";
    return run(maskCommand(cmd, mask) + " (login shell of " + username + ")", argv, &input, username, env, false,
               result, shell, false);
}

std::string ShellUtil::ownExecutable(const std::vector<std::string>& links)
{
    for (const std::string& link : links) {
        char self[4096];
        const ssize_t n = ::readlink(link.c_str(), self, sizeof self);
        if (n > 0 && static_cast<size_t>(n) < sizeof self)
            return std::string(self, static_cast<size_t>(n));
    }
    return std::string();
}

int ShellUtil::executeShellHideInput(const std::string& cmd, const std::string& params, std::string& result,
                                     const std::string& sid, long, bool mask, const std::string& home)
{
    const std::string line = resolveQuotedWord(params) + "\n";
    const std::string tz = OracleUtil::getInstanceTZ(sid, home);
    std::string shown = "echo " + params + " | " + cmd;
    std::map<std::string, std::string> env;
    // The helpers fetch a stored password through this executable's "decode".
    if (!std::getenv("KDR_AGENT")) {
        const std::string self = ownExecutable();
        if (!self.empty())
            env["KDR_AGENT"] = self;
    }
    if (!tz.empty()) {
        shown = "TZ=" + tz + "; export TZ;" + shown;
        env["TZ"] = tz;
    }
    const char* const argv[] = {cmd.c_str(), nullptr};
    // Without a zone of the instance the child gets none, not the agent's own.
    return run(maskCommand(shown, mask), argv, &line, std::string(), env, tz.empty(), result);
}

int ShellUtil::executeShellHideInputSu(const std::string& cmd, const std::string& params,
                                       const std::string& username, std::string& result, long, bool mask)
{
    if (!usableAccount(username))
        return refuseAccount("executeShellHideInputSu", username);
    const std::string line = resolveQuotedWord(params) + "\n";
    const std::string shown = "su -c \"echo " + params + " | " + cmd + "\" - " + username;
    const char* const argv[] = {"su", "-", username.c_str(), "-c", cmd.c_str(), nullptr};
    return run(maskCommand(shown, mask), argv, &line, std::string(), {}, false, result);
}
