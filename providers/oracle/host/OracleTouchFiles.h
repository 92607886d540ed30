#pragma once
// Files in folders an Oracle OS user can write (the touch folder and what the clone
// scripts leave in it): every step works relative to a folder opened without following
// a link, so a link planted there never redirects a write, rename or removal.

#include <sys/types.h>

#include <cstdio>

#include <string>
#include <vector>

#include "qrn/common/utils/TreeAccess.h"

namespace oracle_touch {

// One path component: not empty, not "." or "..", without "/" or NUL.
inline bool isComponent(const std::string& name) { return kdrtree::isName(name); }

// A folder held open (O_NOFOLLOW on every component); closed with the object.
class Folder {
public:
    explicit Folder(const std::string& path);
    // The sub-folder name of parent, itself not a link.
    Folder(const Folder& parent, const std::string& name);
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool ok() const { return fd_.IsValid(); }
    int fd() const { return fd_.IsValid() ? static_cast<int>(fd_) : -1; }
    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

    // Names of the entries, "." and ".." left out; empty when it cannot be read.
    std::vector<std::string> list() const;
    // Whether name is here (a link counts as itself), and whether it is a regular file.
    bool exists(const std::string& name) const;
    bool isRegular(const std::string& name) const;
    // Whole content of the regular file name; false for anything else.
    bool read(const std::string& name, std::string& text) const;
    // Writes text to a new file beside name, gives it mode and owner (-1 keeps the
    // agent's), then renames it over name. Refused (false) when name is there but is not
    // a regular file.
    bool write(const std::string& name, const std::string& text, mode_t mode, uid_t uid = (uid_t)-1,
               gid_t gid = (gid_t)-1) const;
    // rename of one entry onto another inside the folder; the errno text on failure.
    bool rename(const std::string& from, const std::string& to, std::string& error) const;
    // Removes a file or link, or an empty folder; false (errno kept) when that fails.
    bool remove(const std::string& name) const;
    // Read-only stream of the regular file name, or null.
    FILE* openRead(const std::string& name) const;
    // The folder's owner and group; false when it cannot be read.
    bool owner(uid_t& uid, gid_t& gid) const;

private:
    kdrtree::Fd fd_;
    std::string path_;
};

// Removes every entry directly inside touch/name (files, links, empty folders), then
// the folder; a name that is not one component, a missing folder or an entry that
// cannot go is logged and left. Never throws.
void removeKeeperFolder(const Folder& touch, const std::string& name, const char* operation);

}  // namespace oracle_touch
