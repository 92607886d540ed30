#include "framework/unix/UnixUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/Process.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "framework/unix/FSMntEnt.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

std::atomic<UnixUtils*> installed{nullptr};

bool isShellFdWarning(const std::string& line) {
    return line.find("File descriptor") != std::string::npos && line.find("left open") != std::string::npos;
}

#ifdef KDR_TEST_BUILD
// One write with O_APPEND, so that concurrent writers keep whole entries.
bool appendText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}
#endif

// Appends the output lines a runner read to the job's command log.
class OutputLog {
public:
    explicit OutputLog(const std::string& path) {
        if (!path.empty()) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
    }
    ~OutputLog() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OutputLog(const OutputLog&) = delete;
    OutputLog& operator=(const OutputLog&) = delete;
    void line(const std::string& line) { text(line + "\n"); }
    void text(const std::string& text) {
        if (fd_ >= 0 && ::write(fd_, text.data(), text.size()) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// How a command run through the shell ended.
struct ShellEnd {
    int code = 0;           // exit status, or the signal's number
    bool signaled = false;  // ended by a signal
    bool killed = false;    // ended by the agent's stop
};

// Runs cmd through the platform's shell. Its output comes in pieces as fgets with a
// buffer of pieceSize bytes gives them: a line with its newline, or pieceSize - 1 bytes of
// a longer one. Its input is empty, its standard error the agent's own. While it runs,
// the shell stands in the set of children that the agent's stop kills, and with it what
// it started (they share its process group). false when it could not be started.
template <class OnPiece>
bool runShell(const std::string& cmd, size_t pieceSize, OnPiece onPiece, ShellEnd& end, std::string& why) {
    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string line = cmd;
    char* argv[] = {&shell[0], &dashC[0], &line[0], nullptr};
    ChildProcess child;
    child.keepAgentsStderr(true);
    ChildProcessRegistration registration(&child);
    if (child.start(argv, nullptr, nullptr, nullptr) < 0) {
        why = child.getErrlog();
        return false;
    }
    child.closeChildsStdin();
    const size_t most = pieceSize < 2 ? 1 : pieceSize - 1;
    std::string pending;
    auto cut = [&](bool atEnd) {
        size_t pos = 0;
        while (pos < pending.size()) {
            const size_t left = pending.size() - pos;
            const size_t nl = pending.find('\n', pos);
            size_t len = 0;
            if (nl != std::string::npos && nl - pos < most) {
                len = nl - pos + 1;
            } else if (left >= most) {
                len = most;
            } else if (atEnd) {
                len = left;
            } else {
                break;
            }
            onPiece(pending.substr(pos, len));
            pos += len;
        }
        pending.erase(0, pos);
    };
    std::string got;
    int code = 0;
    for (;;) {
        const ChildProcess::ChildStatus st = child.monitor(got, code);
        pending += got;
        cut(false);
        if (st != ChildProcess::isrunning) {
            break;
        }
    }
    cut(true);
    end.code = code;
    end.signaled = child.endedBySignal();
    end.killed = child.wasTerminated();
    return true;
}

// Exit code of a command: the shell's exit status; a shell ended by a signal gives
// 128 + signal, as a shell reports a killed command, and one the agent's stop ended 137.
int exitCodeOf(const ShellEnd& end, const std::string& cmd, bool logCmd) {
    if (end.signaled || end.killed) {
        const int sig = end.signaled ? end.code : SIGKILL;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "'%s' was killed by signal %d",
                logCmd ? cmd.c_str() : "command", sig);
        return 128 + sig;
    }
    return end.code < 0 ? 255 : end.code % 256;
}

void logExit(const std::string& cmd, int exitcode, bool logfailure, const std::string& collected, bool logCmd) {
    if (exitcode == 0) {
        return;
    }
    if (logfailure) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", collected.c_str());
    }
    if (logCmd) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "'%s' returned %d\n", cmd.c_str(), exitcode);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "cmd returned %d\n", exitcode);
    }
}

}  // namespace

UnixUtils& UnixUtils::instance() {
    UnixUtils* u = installed.load(std::memory_order_acquire);
    return u != nullptr ? *u : KeldoraSingleton<UnixUtils>::ref();
}

void UnixUtils::install(UnixUtils* utils) { installed.store(utils, std::memory_order_release); }

std::string UnixUtils::recordCommand(const std::string& cmd) {
#ifdef KDR_TEST_BUILD
    if (const char* audit = std::getenv("KDR_CMD_AUDIT")) {
        if (*audit != '\0') {
            appendText(audit, cmd + "\n");
        }
    }
#endif
    const CurrentJobName* current = CurrentJobName::get();
    if (current == nullptr || current->getJobName().empty() ||
        !KeldoraSingleton<KeldoraLogger>::ref().isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE)) {
        return std::string();
    }
    const std::string& job = current->getJobName();
    const AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string wanted = dirs.tmpDataDir() + "/" + job;
    struct stat st;
    const bool existed = ::stat(wanted.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string folder = dirs.getJobDir(job);
    if (folder.empty()) {
        return std::string();  // not one path component, or no data folder yet
    }
    if (!existed) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Directory %s created", folder.c_str());
    }
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create directory %s", folder.c_str());
        return std::string();
    }
    DateTime now;
    GetCurrentDateTime(now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", now.year, now.month, now.day, now.hour,
                  now.minute, now.second, now.millisecond);
    const std::string path = folder + "/" + job + ".log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open trace log file %s", path.c_str());
        return std::string();
    }
    const std::string entry = std::string(stamp) + " " + cmd + "\n";
    if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to write to trace log file %s", path.c_str());
    }
    ::close(fd);
    return path;
}

void UnixUtils::changeCmd(std::string& cmd) { recordCommand(cmd); }

int UnixUtils::runLines(const std::string& cmd, int& exitcode, bool logfailure, std::string& Output, bool logCmd,
                        const std::function<void(const std::string&)>& onLine,
                        const std::function<void()>& atEnd) {
    exitcode = 0;
    Output.clear();
    const std::string logPath = recordCommand(cmd);
    if (logCmd) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Spawning cmd: %s", cmd.c_str());
    }
    OutputLog log(logPath);
    std::string collected;
    ShellEnd end;
    std::string why;
    const bool ran = runShell(
        cmd, 1024,
        [&](const std::string& piece) {
            const std::string line = strings::trim_copy(piece, " \t\r\n\v\f");
            collected += line;
            collected += '\n';
            log.line(line);
            onLine(line);
        },
        end, why);
    if (!ran) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with: %s",
                logCmd ? cmd.c_str() : "command", why.c_str());
        return POPEN_FAILED;
    }
    atEnd();
    exitcode = exitCodeOf(end, cmd, logCmd);
    logExit(cmd, exitcode, logfailure, collected, logCmd);
    Output = collected;
    return 0;
}

int UnixUtils::runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines,
                           std::string& Output, bool logCmd) {
    uint64_t lineNo = 1;
    return runLines(
        cmd, exitcode, logfailure, Output, logCmd,
        [&](const std::string& line) {
            if (lineNo < lines) {
                if (!isShellFdWarning(line)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Output: %s", line.c_str());
                }
                ++lineNo;
            }
        },
        [] {});
}

int UnixUtils::runPopenCmd(const std::string& cmd, int& exitcode) {
    std::string out;
    return runPopenCmd(cmd, exitcode, false, 0, out, true);
}

int UnixUtils::runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure) {
    std::string out;
    return runPopenCmd(cmd, exitcode, logfailure, 0, out, true);
}

int UnixUtils::runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, std::string& Output) {
    return runPopenCmd(cmd, exitcode, logfailure, 0, Output, true);
}

int UnixUtils::runPopenCmd(const std::string& cmd, int& exitcode, std::string& Output) {
    return runPopenCmd(cmd, exitcode, false, 0, Output, true);
}

int UnixUtils::runPopenCmdLogAll(const std::string& cmd, int& exitcode, std::string& Output, uint64_t lines) {
    return runPopenCmd(cmd, exitcode, false, lines, Output, true);
}

int UnixUtils::runPopenCmdLogAll(const std::string& cmd, int& exitcode, uint64_t lines) {
    std::string out;
    return runPopenCmd(cmd, exitcode, false, lines, out, true);
}

int UnixUtils::runPopenCmdLogAllExceptCmd(const std::string& cmd, int& exitcode, uint64_t lines) {
    std::string out;
    return runPopenCmd(cmd, exitcode, false, lines, out, false);
}

int UnixUtils::runPopenCmdCondLogOutput(const std::string& cmd, const std::vector<std::string>& ignore_strings,
                                        bool& output_ignored, int& exitcode, bool logfailure, uint64_t lines,
                                        std::string& Output, bool logCmd) {
    output_ignored = false;
    std::vector<std::string> read;
    return runLines(
        cmd, exitcode, logfailure, Output, logCmd,
        [&](const std::string& line) {
            read.push_back(line);
            for (const std::string& s : ignore_strings) {
                if (line.find(s) != std::string::npos) {
                    output_ignored = true;
                }
            }
        },
        [&] {
            if (output_ignored) {
                return;
            }
            for (uint64_t i = 0; i < read.size() && i < lines; ++i) {
                if (!isShellFdWarning(read[i])) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Output: %s", read[i].c_str());
                }
            }
        });
}

int UnixUtils::runPopenCmdCondLogOutput(const std::string& cmd, const std::vector<std::string>& ignore_strings,
                                        bool& output_ignored, int& exitcode, uint64_t lines) {
    std::string out;
    return runPopenCmdCondLogOutput(cmd, ignore_strings, output_ignored, exitcode, false, lines, out, true);
}

int UnixUtils::runPopenRaw(const std::string& cmd, int& exitcode, std::vector<std::string>& pieces,
                           size_t pieceSize) {
    exitcode = 0;
    const std::string logPath = recordCommand(cmd);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Spawning cmd: %s", cmd.c_str());
    OutputLog log(logPath);
    ShellEnd end;
    std::string why;
    const bool ran = runShell(
        cmd, pieceSize < 2 ? 2 : pieceSize,
        [&](const std::string& piece) {
            pieces.push_back(piece);
            log.text(piece);
        },
        end, why);
    if (!ran) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with: %s", cmd.c_str(), why.c_str());
        return POPEN_FAILED;
    }
    exitcode = exitCodeOf(end, cmd, true);
    return 0;
}

int UnixUtils::statPath(const std::string& filePath, struct stat& statbuf) {
    if (filePath.empty() || filePath[0] != '/') {
        return STAT_FAILED;
    }
    // An allocated buffer: a resolved path may be longer than any fixed one.
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(filePath.c_str(), nullptr), std::free);
    if (!resolved) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get realpath of %s. %s", "statPath",
                filePath.c_str(), e.c_str());
        return STAT_FAILED;
    }
    if (::stat(resolved.get(), &statbuf) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to stat %s. %s", filePath.c_str(), e.c_str());
        return STAT_FAILED;
    }
    return 0;
}

int UnixUtils::realPath(const std::string& filePath, std::string& realPath) {
    std::unique_ptr<char, void (*)(void*)> resolved(::realpath(filePath.c_str(), nullptr), std::free);
    if (!resolved) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get real path of %s", filePath.c_str());
        return REALPATH_FAILED;
    }
    realPath = resolved.get();
    return 0;
}

std::string UnixUtils::getMountpointDev(std::string mntpnt) {
    FSMntEnt table;
    std::string mp;
    std::string dev;
    bool network = false;
    while (table.nextMntEnt(mp, dev, network)) {
        if (!mp.empty() && !dev.empty() && mp == mntpnt) {
            return dev;
        }
    }
    return std::string();
}

std::string UnixUtils::getDevMountpoint(std::string dev) {
    if (dev.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty dev passed", "getDevMountpoint");
        return std::string();
    }
    bool byNumber = false;
    dev_t rdev = 0;
    if (dev[0] == '/') {
        std::string real;
        if (realPath(dev, real) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: realPath failed for %s", "getDevMountpoint",
                    dev.c_str());
            return std::string();
        }
        struct stat st;
        if (statPath(real, st) == 0 && S_ISBLK(st.st_mode)) {
            byNumber = true;
            rdev = st.st_rdev;
        }
    }
    FSMntEnt table;
    std::string mp;
    std::string special;
    bool network = false;
    while (table.nextMntEnt(mp, special, network)) {
        if (mp.empty() || special.empty()) {
            continue;
        }
        if (!byNumber) {
            if (special == dev || special == dev + "/") {
                return mp;
            }
            continue;
        }
        struct stat st;
        if (special[0] != '/' || statPath(special, st) != 0 || !S_ISBLK(st.st_mode)) {
            continue;
        }
        if (st.st_rdev == rdev) {
            return mp;
        }
    }
    return std::string();
}

int UnixUtils::runACECmd(const std::string& cmd, int& exitcode) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Running cmd : %s\n", cmd.c_str());
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC, 0644);
    if (devnull < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open /dev/null");
        return SPAWN_FAILED;
    }
    ACE_Process_Options options(1, 1024, 16384, 512);
    options.command_line("%s", cmd.c_str());
    options.set_handles(devnull, devnull, devnull);
    ACE_Process process;
    const pid_t pid = process.spawn(options);
    if (pid < 1) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd: %s", cmd.c_str());
        options.release_handles();
        ::close(devnull);
        return SPAWN_FAILED;
    }
    ACE_exitcode status = 0;
    const pid_t waited = process.wait(&status);
    options.release_handles();
    ::close(devnull);
    if (waited != pid) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to wait for cmd: %s errno : %d", cmd.c_str(), errno);
        return SPAWN_FAILED;
    }
    exitcode = status;
    return 0;
}

int UnixUtils::removeBlock(std::string start, std::string end, std::string srcFile, std::string tmpFile) {
    std::ifstream in(srcFile);
    std::ofstream out(tmpFile, std::ios::trunc);
    std::string line;
    bool inBlock = false;
    bool found = false;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line == start) {
            inBlock = true;
            found = true;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found block %s, skipping line %d", start.c_str(), lineNo);
            continue;
        }
        if (inBlock) {
            if (line.compare(0, end.size(), end) != 0) {
                continue;
            }
            inBlock = false;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "End of block %s at line %d", start.c_str(), lineNo);
        }
        out << line << '\n';
    }
    in.close();
    out.close();
    if (!found) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Cannot find block %s in %s", start.c_str(), srcFile.c_str());
        return 0;
    }
    if (::rename(tmpFile.c_str(), srcFile.c_str()) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to rename %s to %s, error %s", tmpFile.c_str(),
                srcFile.c_str(), e.c_str());
        return RENAME_FAILED;
    }
    return 0;
}

int UnixUtils::appendFile(const std::string& buf, std::string srcFile) {
    const int fd = ::open(srcFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed open %s for write %s", "appendFile",
                srcFile.c_str(), e.c_str());
        return OPEN_CONFIG_FAILED;
    }
    const ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n != static_cast<ssize_t>(buf.size())) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed write to %s - %s", "appendFile",
                srcFile.c_str(), e.c_str());
        ::close(fd);
        return WRITE_CONFIG_FAILED;
    }
    ::close(fd);
    return 0;
}

int UnixUtils::renameFile(std::string srcFile, std::string dstFile) {
    if (::rename(srcFile.c_str(), dstFile.c_str()) != 0) {
        LastError e;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to rename %s to %s, error %s", "renameFile",
                srcFile.c_str(), dstFile.c_str(), e.c_str());
        return RENAME_FAILED;
    }
    return 0;
}

std::string UnixUtils::sanitizeVgName(std::string vgName) {
    std::string r;
    for (char c : vgName) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x80 && std::isalnum(u)) || c == '-' || c == '_') {
            r.push_back(c);
        }
    }
    return r;
}

std::string UnixUtils::getUniqStr() {
    std::lock_guard<std::mutex> lock(uniqueMsecMutex);
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    // Not a product wait: it is what keeps the strings apart, so the clock seam's scale
    // does not apply.
    ::poll(nullptr, 0, 10);
    return StringUtils::toString(static_cast<unsigned long long>(ms));
}

int UnixUtils::readFromFile(const std::string& file, std::string& str) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A file that is not there is often one that need not be (an oratab, a saved
        // home); whoever needed it says so. Any other failure is named here.
        if (errno != ENOENT) {
            LastError e;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to open file %s - %s", "readFromFile",
                    file.c_str(), e.c_str());
        }
        return READ_FILE_FAILED;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    str.assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) {
        in.read(&str[0], size);
        str.resize(static_cast<size_t>(in.gcount()));
    }
    return 0;
}

int UnixUtils::checkFSProcs(const std::string& dev, uint32_t& numprocs) {
    numprocs = 0;
    std::string cmd = "fuser ";
    if (dev.compare(0, 5, "/dev/") != 0) {
        cmd += "-c ";
    }
    cmd += EscapeHelper::shellQuote(dev) + " 2>&1";
    int exitcode = 0;
    std::string output;
    const int rc = runLongRunningCommand(cmd, exitcode, output);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get list of process using dev %s; Error %d",
                "checkFSProcs", dev.c_str(), rc);
        return rc;
    }
    std::vector<std::string> tokens;
    StringUtils::split(tokens, output, "\t ", false);
    for (size_t i = 1; i < tokens.size(); ++i) {
        unsigned long pid = 0;
        const std::string& t = tokens[i];
        size_t k = 0;
        while (k < t.size() && std::isdigit(static_cast<unsigned char>(t[k])) && pid <= UINT_MAX / 10) {
            pid = pid * 10 + static_cast<unsigned long>(t[k] - '0');
            ++k;
        }
        if (pid == 0) {
            continue;
        }
        std::string psOut;
        int psExit = 0;
        runPopenCmd("ps -fp " + std::to_string(pid) + " 2>/dev/null | sed 1d", psExit, psOut);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found process using device %s: %s", dev.c_str(),
                psOut.c_str());
        ++numprocs;
    }
    std::string lsofOut;
    int lsofExit = 0;
    runPopenCmd("lsof -bw 2>/dev/null | grep -e " + EscapeHelper::shellQuote(EscapeHelper::regexLiteral(dev)),
                lsofExit, true, 50, lsofOut, true);
    return 0;
}

int UnixUtils::runLongRunningCommand(const std::string& cmd, int& exitcode, std::string& output) {
    const std::string logPath = recordCommand(cmd);
    ChildProcessOptions options;
    options.timeOut = KeldoraSingleton<ConnectorConfig>::ref().get<uint64_t>(ConnectorConfig::LVM_COMMAND_TIMEOUT);
    const int rc = ChildProcess::runChildCmd(cmd, exitcode, output, options);
    if (!logPath.empty() && !output.empty()) {
        OutputLog(logPath).text(output);  // already one line per newline
    }
    return rc;
}

int UnixUtils::createRestoreTargetpath(const std::string& targetpath) {
    if (!MakeDirectoryAll(targetpath, 0755)) {
        LastError e;
        if (!e.isAlreadyExists()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create target directory %s: %s",
                    "createRestoreTargetpath", targetpath.c_str(), e.c_str());
            return MKDIR_FAILED;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Created targetpath %s", targetpath.c_str());
    return 0;
}
