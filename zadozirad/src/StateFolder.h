#pragma once
// The job-state folder ".keldora" (ZadozIradConfig::keldoraPath()), held by a descriptor.
// It lies in a tree whose owner is not root (the staging copy's root has the source
// root's owner, a restore keeps it on the source image), so it is used only when it is
// the engine's own: a folder owned by the engine's user that nobody else may write.
// Anything else found under its name is set aside and a fresh folder (0700) made; the
// files in it are created 0600 without following a link and rewritten whole by a
// temporary file and a rename. Once opened the folder is reached only through its
// descriptor, so renaming it away and planting another in its place changes nothing.
//
// Files are named by their full path (keldoraPath() / name), as the callers build them; a
// path outside the folder is used as given, its last component never followed.

#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/TreeAccess.h"

class StateFolder {
public:
    // The folder `dir` (keldoraPath()), opened when it is there and the engine's own; with
    // `create` a missing one is made (0700, not its parents). False when there is none to
    // use: nothing is then read and every write into it fails. The folder already held
    // is kept while `dir` still names it.
    bool open(const boost::filesystem::path& dir, bool create);
    // Before the run: a non-folder under the name is removed, a folder that is not the
    // engine's own is renamed aside; either failing ends the run (TargetUnwritable).
    void prepare(const boost::filesystem::path& dir);

    bool exists(const boost::filesystem::path& file);
    // The whole of a regular file; false when it is missing or not one.
    bool read(const boost::filesystem::path& file, std::string& text);
    // A descriptor of a regular file for reading, or -1.
    int openRead(const boost::filesystem::path& file);
    // Whole, by a temporary file and a rename; `durable` flushes it to disk first (the
    // other state files are cheap to lose in a crash, and a flush each costs a run time).
    bool write(const boost::filesystem::path& file, const std::string& text, bool durable = false);
    bool append(const boost::filesystem::path& file, const std::string& text);
    // A missing file counts as removed.
    bool remove(const boost::filesystem::path& file);
    bool removeAll(const boost::filesystem::path& file);
    // Flushes the folder holding `file` (after a rename that must survive a crash).
    void syncFolder(const boost::filesystem::path& file);
    // A whole copy of the regular file `from` (a path of the agent's) as `file`.
    bool copyIn(const boost::filesystem::path& from, const boost::filesystem::path& file);

private:
    // The folder and the last component `file` is reached by; `held` keeps a folder
    // opened for it. False (errno) when there is no folder to use.
    bool locate(const boost::filesystem::path& file, kdrtree::Fd& held, int& dir, std::string& leaf);
    // Forgets a folder held for another path, or no longer at its path.
    void follow(const boost::filesystem::path& dir);

    bool openLocked(bool create);

    std::recursive_mutex mutex_;
    boost::filesystem::path path_;
    kdrtree::Fd fd_;
};

// The process-wide job-state folder.
StateFolder& stateFolder();
