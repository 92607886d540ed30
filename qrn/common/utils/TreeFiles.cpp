/*
 * Reads, copies, walks and rewrites regular files by descriptor, so that a name is looked up in a
 * folder already held open. Both readers go through openRegularAt, which judges the file after
 * opening it. Copies and new files are built beside their name and then renamed, while
 * overwriteFileAt changes the existing file in place. The walk hands each regular file to a
 * callback along with the folder that holds it.
 */
#include "qrn/common/utils/TreeFiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qrn/common/utils/TreeAccess.h"
#include "qrn/common/utils/TrustedPath.h"

namespace kdrtree {

namespace {

// The regular file `name` of `dirFd` opened to read (not waiting on a FIFO), its status
// in `st`; -1 for a link (ELOOP) or anything but a regular file (EINVAL).
int openRegularAt(int dirFd, const std::string& name, struct stat& st) {
    const int fd = openAt(dirFd, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // Kept aside because close may change errno.
        const int e = stated ? EINVAL : errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int openDirNoLinks(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    Fd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.IsValid()) return -1;
    return openBeneath(top, path.substr(1), O_RDONLY | O_DIRECTORY);
}

bool readFileAt(int dirFd, const std::string& name, std::string& text) {
    text.clear();
    struct stat st;
    Fd in(openRegularAt(dirFd, name, st));
    if (!in.IsValid()) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        // A signal before any data arrived is no error, so the read is repeated. On a real failure
        // text keeps what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
    }
}

bool walkFilesAt(int dirFd, const std::string& path, const FileVisit& visit) {
    std::vector<std::string> names;
    // The names are collected before the first visit, so a file that visit adds to this folder is
    // not visited in this pass.
    if (!listAt(dirFd, names)) return false;
    bool ok = true;
    for (const std::string& n : names) {
        struct stat st;
        if (lstatAt(dirFd, n, &st) != 0) {
            ok = false;
            continue;
        }
        const std::string child = path + "/" + n;
        if (S_ISREG(st.st_mode)) {
            visit(dirFd, n, child, st);
        } else if (S_ISDIR(st.st_mode)) {
            // Passing st ties the open to the entry just judged: a folder swapped in between fails
            // with ESTALE.
            Fd sub(openDirAt(dirFd, n, &st));
            // ok stands last so that an earlier failure cannot short-circuit the walk of this
            // folder.
            ok = sub.IsValid() && walkFilesAt(sub, child, visit) && ok;
        }
    }
    return ok;
}

bool copyOpenFileAt(int in, const struct stat& st, int destDir, const std::string& name, mode_t mode) {
    TempFile out;
    // Only the owner can open the file until its final owner and mode are set below. Every early
    // return lets the destructor of out remove it.
    if (!out.create(destDir, name, 0600)) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(out.fd(), buf, static_cast<size_t>(n))) return false;
    }
    // Owner before mode: a change of owner clears the set-id bits. Only root can give
    // a file away; anyone else keeps it as their own.
    if (::fchown(out.fd(), st.st_uid, st.st_gid) != 0 && ::geteuid() == 0) return false;
    if (::fchmod(out.fd(), mode) != 0) return false;
    // Set after the last write, which would otherwise move the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd(), times) != 0) return false;
    return out.commit(false);
}

bool copyFileAt(int srcDir, const std::string& name, int destDir, const std::string& destName) {
    struct stat st;
    Fd in(openRegularAt(srcDir, name, st));
    if (!in.IsValid()) return false;
    // The mask drops the file type and keeps set-id and sticky bits: 0100644 becomes 0644.
    return copyOpenFileAt(in, st, destDir, destName.empty() ? name : destName, st.st_mode & 07777);
}

bool overwriteFileAt(int dirFd, const std::string& name, const std::string& text, mode_t mode) {
    // Non-blocking, so that a FIFO put in its place cannot hold us; openAt refuses to
    // write anything but a regular file it did not create.
    Fd out(openAt(dirFd, name, O_WRONLY | O_CREAT | O_NONBLOCK, mode));
    if (!out.IsValid()) return false;
    struct stat st;
    if (::fstat(out, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    // The mode given at creation is cut by the umask and ignored for an existing file, hence the
    // fchmod.
    if (::ftruncate(out, 0) != 0 || ::fchmod(out, mode) != 0) return false;
    if (!writeAll(out, text.data(), text.size())) return false;
    return out.Close();
}

bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, const std::string& owner) {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // An unknown name is not an error: both ids stay -1 and the owner is left as created.
    if (!owner.empty()) {
        struct passwd pw;
        struct passwd* found = nullptr;
        std::vector<char> buf(4096);
        if (::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
            uid = found->pw_uid;
            gid = found->pw_gid;
        }
    }
    std::string name;
    Fd dir(trusted_path::openParent(path, name, false));
    if (!dir.IsValid()) return false;
    return writeFileAt(dir, name, text, mode, uid, gid, false);
}

}  // namespace kdrtree
