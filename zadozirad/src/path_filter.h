#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/ZadozIradConfig.h"

// Decides for every path of a copy whether it belongs to the job, and gives every path of the
// source, the snapshot and the target one normalized form: a root is the empty path, an entry
// below it "/rest", no trailing separator.
class path_filter {
public:
    using path = boost::filesystem::path;
    using FileMap_t = std::map<path, bool, path_less_than>;

    enum path_compare_enum { IS_NO_MATCH = 0, IS_SAME_PATH = 1, IS_PARENT_PATH = 2, IS_SUB_PATH = 3 };
    enum InternalFilterEnum { NO_MATCH = 0, SUBDIR_MATCHES = 1, PARENT_MATCHES = 2, SELF_MATCHES = 3 };

    struct result {
        bool enumerate = true;
        bool descend = true;
        bool prune = false;
        const char* exclude_reason = "";

        result() = default;
        result(bool e, bool d, bool p, const char* reason) { set(e, d, p, reason); }
        void set(bool e, bool d, bool p, const char* reason) {
            enumerate = e;
            descend = d;
            prune = p;
            exclude_reason = reason;
        }
    };

    static const char* const REASON_PRUNE;
    static const char* const REASON_START;
    static const char* const REASON_FILE_SET;
    static const char* const REASON_BUILTIN;

    // Set-up, on the driver's thread before any producer runs.
    void setSourcePath(const path& p);
    void setSnapshotDevice(const path& p);
    void setTargetPath(const path& p);
    void addStartPath(const path& p);
    void addPrunePath(const path& p);
    void addIncludePath(const path& p);
    void addExcludePath(const path& p);
    void addFile(const path& p);
    void addOpenFile(const path& p);
    void addNewStartPath(const path& p);
    void addRemovedStartPath(const path& p);
    void excludeSystemDirectories() {}
    void includeNtfsDedupStore() {}
    bool resolveFiles();

    // Queries; safe from many threads once set-up is over.
    result filter(const path& p) const;
    bool isEntryExcluded(const std::string& name) const;
    bool isEntryIncluded(const std::string& name) const;
    bool isEntryPruned(const path& p) const;
    bool skipFile(const path& normalized) const;
    bool includeFile(const path& p) const;
    void removeFile(const path& p);
    bool isOpen(const path& p) const;
    std::set<path> getOpenFiles() const;
    bool existsOnSource(const path& p) const;
    bool isSubPath(const path& p) const;
    bool isSubDirOfSource(const path& p) const;
    path normalize_path(const path& p) const;
    // The normalized form of a path on the target. With the source root "/" a source path
    // is its own normalized form, so a target path is only told apart by the target root.
    path normalize_target_path(const path& p) const;

    static bool isValid(const path& p);
    static path_compare_enum path_compare(const path& a, const path& b);
    static bool is_same_or_subpath_of(const path& a, const path& b);
    static path getCommonRoot(const path& a, const path& b);

    const FileMap_t& getFiles() const { return files_; }
    // Whether the run names specific files, also when none of them exists.
    bool namesFiles() const { return namesFiles_; }
    const std::vector<path>& getStartPaths() const { return starts_; }
    const std::vector<path>& getPrunePaths() const { return prunes_; }
    const std::set<path>& getNewStartPaths() const { return new_starts_; }
    const std::set<path>& getRemovedStartPaths() const { return removed_starts_; }
    const path& sourcePath() const { return source_; }
    const path& snapshotPath() const { return snapshot_; }
    const path& targetPath() const { return target_; }

private:
    InternalFilterEnum checkPaths(const std::vector<path>& list, const path& p,
                                  InternalFilterEnum defaultValue) const;
    bool resolveFile(const path& p, std::vector<path>& out) const;
    const path& root() const { return snapshot_.empty() ? source_ : snapshot_; }

    path source_;
    path snapshot_;
    path target_;
    std::vector<path> prunes_;
    std::vector<path> starts_;
    std::vector<path> includes_;
    std::vector<path> excludes_;
    FileMap_t files_;
    bool namesFiles_ = false;
    std::set<path, path_less_than> open_files_;
    std::set<path> new_starts_;
    std::set<path> removed_starts_;
};

// Drops trailing "/" and "\\", collapses runs of separators (keeping a "\\\\?\\", "\\\\.\\" or
// "\\\\" prefix), and leaves no trailing "/" unless the text is "/".
boost::filesystem::path trim_trailing_separators(const boost::filesystem::path& p);

// True when `text`, with its separators cleaned up, is `root` or lies below it, compared
// element by element and case-sensitively; `rest` then receives the remainder after the root
// (empty, or beginning with "/").
bool pathStartsWith(const std::string& text, const std::string& root, std::string* rest = nullptr);
