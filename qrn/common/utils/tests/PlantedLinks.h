#pragma once
// The table of planted links: a tree that a local user (nobody) owns, beside it files of
// root that stand for the rest of the host, and that user's moves against a root writer
// run on the tree: a link at the leaf, a folder swapped for a link, renameat2
// (RENAME_EXCHANGE) in a loop while the writer runs. A row runs one writer as root and
// checks that nothing outside the tree changed (owner, mode, times, content, names) and
// that the writer's result says what happened. Header only, so that the tests of every
// writer that works in such trees use the same moves and the same check.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

namespace planted {

inline std::string readText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeText(const std::string& p, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(p.c_str(), mode);
}

// The user who plants: nobody, or the uid/gid given.
struct User {
    uid_t uid = 65534;
    gid_t gid = 65534;
    static User nobody() {
        User u;
        if (const struct passwd* pw = ::getpwnam("nobody")) {
            u.uid = pw->pw_uid;
            u.gid = pw->pw_gid;
        }
        return u;
    }
};

// `dir` and everything below it given to `user` (links themselves, not their targets).
inline void giveTo(const std::string& dir, const User& user) {
    ::lchown(dir.c_str(), user.uid, user.gid);
    for (boost::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it)
        ::lchown(it->path().c_str(), user.uid, user.gid);
}

// Runs `body` in a child process as `user` and waits for it; its exit status.
inline int asUser(const User& user, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0)
            ::_exit(126);
        ::_exit(body());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline int exchange(const std::string& a, const std::string& b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */));
}

// A loop the user runs in a child process of her own while the writer runs, until
// stopped (by the child's pid). The constructor returns once the loop has begun.
class UserLoop {
public:
    UserLoop(const User& user, const std::function<void(unsigned long)>& step) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
                ::setresuid(user.uid, user.uid, user.uid) != 0)
                ::_exit(126);
            for (unsigned long n = 0;; ++n) {
                step(n);
                if (n == 0) {
                    (void)!::write(ready[1], "", 1);
                    ::close(ready[1]);
                }
            }
        }
        ::close(ready[1]);
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    ~UserLoop() { stop(); }
    UserLoop(const UserLoop&) = delete;
    UserLoop& operator=(const UserLoop&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Swaps each pair (a folder of hers and her link, say) with RENAME_EXCHANGE, round after
// round, `pauseMicros` between rounds (0: none).
class ExchangeLoop : public UserLoop {
public:
    ExchangeLoop(const User& user, const std::vector<std::pair<std::string, std::string>>& pairs,
                 unsigned pauseMicros = 0)
        : UserLoop(user, [pairs, pauseMicros](unsigned long) {
              for (const auto& p : pairs) exchange(p.first, p.second);
              if (pauseMicros) ::usleep(pauseMicros);
          }) {}
    ExchangeLoop(const User& user, const std::string& a, const std::string& b)
        : ExchangeLoop(user, std::vector<std::pair<std::string, std::string>>{{a, b}}) {}
};

// Renames a fresh link to `target` over each of `names` (entries the writer makes, a
// FIFO say), round after round: the link a writer by name meets between two steps.
class LinkOverLoop : public UserLoop {
public:
    LinkOverLoop(const User& user, const std::vector<std::string>& names, const std::string& target)
        : UserLoop(user, [names, target](unsigned long) {
              for (const std::string& n : names) {
                  const std::string tmp = n + ".hers";
                  if (::symlink(target.c_str(), tmp.c_str()) == 0 && ::rename(tmp.c_str(), n.c_str()) != 0)
                      ::unlink(tmp.c_str());
              }
          }) {}
};

// Files of root beside the tree: a root-only file, a FIFO, a folder with a file, all with
// old times. What a writer through a link would change shows up in `changes`.
class Outside {
public:
    explicit Outside(const std::string& dir) : dir_(dir) {
        boost::filesystem::create_directories(dir_ + "/sub");
        writeText(dir_ + "/secret", "root's own secret\n", 0600);
        writeText(dir_ + "/sub/secret", "root's other secret\n", 0600);
        ::mkfifo((dir_ + "/fifo").c_str(), 0600);
        ::chmod((dir_ + "/sub").c_str(), 0700);
        ::chmod(dir_.c_str(), 0755);
    }
    const std::string& dir() const { return dir_; }
    std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }

    // Plants files of the same names as the tree's, so that a write through a link has
    // something of root's to hit; each gets root's owner, mode 0600 and old times.
    void add(const std::string& rel, const std::string& text = "root's own\n") {
        const std::string p = dir_ + "/" + rel;
        boost::filesystem::create_directories(boost::filesystem::path(p).parent_path());
        writeText(p, text, 0600);
    }
    void addFifo(const std::string& rel) { ::mkfifo((dir_ + "/" + rel).c_str(), 0600); }

    // Takes the picture every later check compares with.
    void seal() {
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        for (boost::filesystem::recursive_directory_iterator it(dir_), end; it != end; ++it)
            ::utimensat(AT_FDCWD, it->path().c_str(), old, AT_SYMLINK_NOFOLLOW);
        ::utimensat(AT_FDCWD, dir_.c_str(), old, AT_SYMLINK_NOFOLLOW);
        sealed_ = picture();
    }
    // What changed since `seal`; empty when nothing did.
    std::string changes() const {
        std::ostringstream out;
        const auto now = picture();
        for (const auto& e : sealed_) {
            auto it = now.find(e.first);
            if (it == now.end()) out << e.first << " is gone; ";
            else if (it->second != e.second) out << e.first << ": " << e.second << " -> " << it->second << "; ";
        }
        for (const auto& e : now)
            if (!sealed_.count(e.first)) out << e.first << " is new (" << e.second << "); ";
        return out.str();
    }

private:
    static std::string describe(const std::string& p) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return "missing";
        std::ostringstream d;
        d << "uid " << st.st_uid << " gid " << st.st_gid << " mode " << std::oct << st.st_mode << std::dec
          << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) d << " content " << std::hash<std::string>()(readText(p));
        return d.str();
    }
    std::map<std::string, std::string> picture() const {
        std::map<std::string, std::string> m;
        m[dir_] = describe(dir_);
        for (boost::filesystem::recursive_directory_iterator it(dir_), end; it != end; ++it)
            m[it->path().string()] = describe(it->path().string());
        return m;
    }

    std::string dir_;
    std::map<std::string, std::string> sealed_;
};

// One row: how the user plants, what the writer is, and what its result must say.
struct Row {
    const char* name;
    // Lays out the tree and the links.
    std::function<void()> plant;
    // Runs the writer as root; its result, in words the check below reads.
    std::function<std::string()> run;
    // Empty when the result says what happened, else why not.
    std::function<std::string(const std::string& result)> judge;
};

}  // namespace planted
