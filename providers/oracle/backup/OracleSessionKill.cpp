#include "providers/oracle/backup/OracleSessionKill.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "qrn/common/utils/KeldoraLogger.h"

namespace oracle_session_kill {

namespace {

bool parsePid(const std::string& text, pid_t& pid)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    pid = static_cast<pid_t>(std::stol(text));
    return pid > 1;
}

// argv[0] of the process, up to its first NUL; empty when it cannot be read.
std::string firstWord(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::string();
    return std::string(buf, ::strnlen(buf, static_cast<size_t>(n)));
}

bool ownedBy(pid_t pid, uid_t owner)
{
    struct stat st;
    const std::string path = "/proc/" + std::to_string(pid);
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == owner;
}

bool oracleProgram(const std::string& word)
{
    return word.compare(0, 6, "oracle") == 0 || word.compare(0, 4, "rman") == 0;
}

}  // namespace

int killSessionProcesses(const std::vector<std::string>& pids, uid_t owner, const char* operation)
{
    int killed = 0;
    for (const std::string& text : pids) {
        pid_t pid = 0;
        if (!parsePid(text, pid)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not killing process id %s\n", operation, text);
            continue;
        }
        const std::string word = firstWord(pid);
        if (!ownedBy(pid, owner) || !oracleProgram(word)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not killing process %s (%s): not an Oracle session process\n",
                    operation, text, word);
            continue;
        }
        if (::kill(pid, SIGKILL) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: killed RMAN session process %s (%s)\n", operation, text, word);
            ++killed;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to kill process %s: %s\n", operation, text,
                    std::strerror(errno));
        }
    }
    return killed;
}

bool uidOfUser(const std::string& user, uid_t& uid)
{
    if (user.empty()) return false;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    uid = found->pw_uid;
    return true;
}

}  // namespace oracle_session_kill
