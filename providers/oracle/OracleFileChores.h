#pragma once
// Folder walks of the Oracle file chores: every step opens the next name relative to an
// open folder and refuses links, so nothing planted in a tree redirects a removal or copy.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace oracle_files {

// Closes the descriptor it holds (none when negative) when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// An absolute folder opened one component at a time without following a link; -1 when
// that fails.
int openDirectoryStrict(const std::string& path);

// The names in the open folder but "." and ".."; false when it could not be read.
bool listEntries(int dirfd, std::vector<std::string>& names);

// Removes name (a file, link or whole folder) inside dirfd without following links.
bool removeAt(int dirfd, const std::string& name);

// Calls visit(dirfd, name, path, stat) for every regular file below the open folder;
// false when a folder could not be read.
bool walkFiles(int dirfd, const std::string& path,
               const std::function<void(int, const std::string&, const std::string&, const struct stat&)>& visit);

// Copies the regular file name of srcdir into destdir under the same name (or destName),
// replacing what is there, with the source's mode, owner and times.
bool copyFileAt(int srcdir, const std::string& name, int destdir, const std::string& destName = std::string());
// Copies the open regular file in (st its status) into destdir as name, replacing what
// is there (a link is removed, never followed), with st's owner and times and mode.
bool copyOpenFile(int in, const struct stat& st, int destdir, const std::string& name, mode_t mode);

// A new file at path holding text, with mode and (when owner is set) that user's
// ownership: whatever stood at path, a link too, is removed first and nothing is
// followed when the file is made. False when it could not be written or given away.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, const std::string& owner);

// The regular file name inside dirfd holding text with mode: created or truncated, never
// through a link; anything else standing there (a folder, a fifo, a device) is left alone.
// False when it was refused or could not be written.
bool writeFileAt(int dirfd, const std::string& name, const std::string& text, mode_t mode);

// The whole regular file name inside dirfd, opened without following a link; false when
// it cannot be read or is not a regular file.
bool readFileAt(int dirfd, const std::string& name, std::string& text);

}  // namespace oracle_files
