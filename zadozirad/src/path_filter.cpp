#include "zadozirad/src/path_filter.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace fs = boost::filesystem;
using path = fs::path;

const char* const path_filter::REASON_PRUNE = "Matches a prune path";
const char* const path_filter::REASON_START = "Not included by start paths";
const char* const path_filter::REASON_FILE_SET = "Not in the file set";
const char* const path_filter::REASON_BUILTIN = "Built-in exclude rule";

namespace {

const ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

bool atOrBelow(const path& p, const path& root) {
    return path_filter::is_same_or_subpath_of(p, root);
}

std::string textAfter(const path& p, size_t n) {
    const std::string& s = p.string();
    return n < s.size() ? s.substr(n) : std::string();
}

// Follows links. ENOENT and ENOTDIR mean nothing is there; other errors are raised.
bool existsFollowing(const path& p, bool* isDir = nullptr) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
        if (isDir)
            *isDir = S_ISDIR(st.st_mode);
        return true;
    }
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
        return false;
    throw fs::filesystem_error("stat", p, boost::system::error_code(err, boost::system::system_category()));
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

bool isHexLogName(const std::string& s) {
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!std::isxdigit(c) && c != '-' && c != '~' && c != '.')
            return false;
    return true;
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
    if (s.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

// Transaction-log files of some applications are never treated as open.
bool isKnownLogFile(const path& p) {
    const std::string name = p.filename().string();
    if ((name.size() == 12 || name.size() == 15) && (name[0] == 'E' || name[0] == 'e') &&
        endsWithNoCase(name, ".log"))
        return true;
    if (name == "filestream.hdr")
        return true;
    if (!isHexLogName(name))
        return false;
    const std::string parent = p.parent_path().filename().string();
    if (isHexLogName(parent))
        return true;
    for (path a = p.parent_path(); !a.empty() && a != a.root_path(); a = a.parent_path())
        if (a.filename() == "$FSLOG")
            return true;
    return false;
}

} // namespace

bool pathStartsWith(const std::string& text, const std::string& root, std::string* rest) {
    const std::string t = ZadozIradConfig::cleanPath(text);
    const std::string r = ZadozIradConfig::cleanPath(root);
    if (t.compare(0, r.size(), r) != 0)
        return false;
    if (r == "/" && !t.empty()) {
        if (rest)
            *rest = t;
        return true;
    }
    if (t.size() != r.size() && t[r.size()] != '/')
        return false;
    if (rest)
        *rest = t.substr(r.size());
    return true;
}

path trim_trailing_separators(const path& p) {
    std::string s = p.string();
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    size_t keep = 0;
    if (s.compare(0, 4, "\\\\?\\") == 0 || s.compare(0, 4, "\\\\.\\") == 0)
        keep = 4;
    else if (s.compare(0, 2, "\\\\") == 0)
        keep = 2;
    std::string rest;
    for (size_t i = keep; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && !rest.empty() && rest.back() == '\\')
            continue;
        rest += c;
    }
    return path(ZadozIradConfig::cleanPath(s.substr(0, keep) + rest));
}

void path_filter::setSourcePath(const path& p) { source_ = trim_trailing_separators(p); }
void path_filter::setSnapshotDevice(const path& p) { snapshot_ = trim_trailing_separators(p); }
void path_filter::setTargetPath(const path& p) { target_ = trim_trailing_separators(p); }
void path_filter::addStartPath(const path& p) { starts_.push_back(normalize_path(p)); }
void path_filter::addPrunePath(const path& p) { prunes_.push_back(normalize_path(p)); }
void path_filter::addIncludePath(const path& p) { includes_.push_back(normalize_path(p)); }
void path_filter::addExcludePath(const path& p) { excludes_.push_back(normalize_path(p)); }
void path_filter::addFile(const path& p) {
    files_[normalize_path(p)] = false;
    namesFiles_ = true;
}
void path_filter::addOpenFile(const path& p) { open_files_.insert(normalize_path(p)); }
void path_filter::addNewStartPath(const path& p) { new_starts_.insert(normalize_path(p)); }
void path_filter::addRemovedStartPath(const path& p) { removed_starts_.insert(normalize_path(p)); }

path_filter::path_compare_enum path_filter::path_compare(const path& a, const path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (ia->string() != ib->string())
            return IS_NO_MATCH;
    if (ia != a.end())
        return IS_SUB_PATH;
    return ib == b.end() ? IS_SAME_PATH : IS_PARENT_PATH;
}

bool path_filter::is_same_or_subpath_of(const path& a, const path& b) {
    path_compare_enum r = path_compare(a, b);
    return r == IS_SAME_PATH || r == IS_SUB_PATH;
}

path path_filter::getCommonRoot(const path& a, const path& b) {
    path common;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (ia->string() != ib->string())
            break;
        common /= *ia;
    }
    return common;
}

bool path_filter::isValid(const path& p) {
    if (p.empty() || p.string()[0] != '/')
        return false;
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (it->string() == "..")
            return false;
        if (it->string() == "." && std::next(it) != p.end())
            return false;
    }
    return true;
}

path_filter::InternalFilterEnum path_filter::checkPaths(const std::vector<path>& list, const path& p,
                                                        InternalFilterEnum defaultValue) const {
    if (list.empty())
        return defaultValue;
    InternalFilterEnum value = NO_MATCH;
    for (const path& x : list) {
        switch (path_compare(p, x)) {
        case IS_SAME_PATH:
            return SELF_MATCHES;
        case IS_SUB_PATH:
            value = PARENT_MATCHES;
            break;
        case IS_PARENT_PATH:
            if (value == NO_MATCH)
                value = SUBDIR_MATCHES;
            break;
        default:
            break;
        }
    }
    return value;
}

path path_filter::normalize_path(const path& p) const {
    // Roots are matched by components, so the remainder is cut from the text with its runs
    // of "/" collapsed, after the root's own collapsed text.
    const std::string clean = ZadozIradConfig::cleanPath(p.string());
    auto after = [&clean](const std::string& root) {
        const std::string r = ZadozIradConfig::cleanPath(root);
        return textAfter(clean, r == "/" ? 0 : r.size());
    };
    std::string result;
    bool done = false;
    if (!snapshot_.empty() && atOrBelow(p, snapshot_)) {
        result = after(snapshot_.string());
        done = true;
    }
    const ZadozIradConfig& cfg = config();
    // A path read through a volume's mount names its folder of the source tree, also when
    // the source is "/" and other paths are kept as they are.
    if (!done) {
        if (auto vm = cfg.getVolumeMap()) {
            for (const auto& m : vm->getMappings()) {
                path mount(ZadozIradConfig::cleanPath(m.mountPoint_));
                if (atOrBelow(p, mount)) {
                    result = ZadozIradConfig::cleanPath(m.path_) + after(m.mountPoint_);
                    break;
                }
            }
            done = !result.empty();
        }
    }
    if (!done && source_.empty() && !target_.empty()) {
        result = p.string();
        done = true;
    }
    if (!done) {
        const path& first = cfg.isRestore() ? source_ : target_;
        const path& second = cfg.isRestore() ? target_ : source_;
        if (!first.empty() && atOrBelow(p, first))
            result = after(first.string());
        else if (!second.empty() && atOrBelow(p, second))
            result = after(second.string());
        else
            result = p.string();
    }
    return trim_trailing_separators(path(result));
}

path path_filter::normalize_target_path(const path& p) const {
    if (target_.empty() || !atOrBelow(p, target_))
        return normalize_path(p);
    return trim_trailing_separators(path(textAfter(ZadozIradConfig::cleanPath(p.string()), target_.string().size())));
}

path_filter::result path_filter::filter(const path& p) const {
    if (starts_.empty() && prunes_.empty() && excludes_.empty() && files_.empty())
        return result(true, true, false, "");
    path n = normalize_path(p);

    if (!files_.empty()) {
        bool descend = false;
        const char* reason = "";
        for (const auto& entry : files_) {
            // Keys are normalized already; normalizing again would map a folder that repeats
            // a root's own path onto that root.
            path_compare_enum d = path_compare(n, trim_trailing_separators(entry.first.parent_path()));
            if (d == IS_SAME_PATH)
                return result(true, true, false, "");
            if (d == IS_PARENT_PATH) {
                descend = true;
                reason = REASON_FILE_SET;
            }
        }
        return result(false, descend, true, reason);
    }

    if (n.empty())
        n = "/";
    result state(false, false, false, "");
    path c;
    for (const path& component : n) {
        c /= component;
        InternalFilterEnum inc = checkPaths(includes_, c, NO_MATCH);
        InternalFilterEnum exc = checkPaths(excludes_, c, NO_MATCH);
        InternalFilterEnum prn = checkPaths(prunes_, c, NO_MATCH);
        InternalFilterEnum st = checkPaths(starts_, c, PARENT_MATCHES);
        if (prn == PARENT_MATCHES || prn == SELF_MATCHES) {
            state.set(false, false, true, REASON_PRUNE);
            break;
        }
        if (inc == SELF_MATCHES)
            state.set(true, true, false, "");
        else if (exc == SELF_MATCHES)
            state.set(false, inc == SUBDIR_MATCHES, false, REASON_BUILTIN);
        else if (exc == PARENT_MATCHES && inc == SUBDIR_MATCHES)
            state.set(false, true, false, REASON_BUILTIN);
        else if (exc == PARENT_MATCHES && inc == PARENT_MATCHES)
            ; // the shorter prefix decides
        else if (exc == PARENT_MATCHES && inc == NO_MATCH)
            state.set(false, false, false, "");
        else if (st == PARENT_MATCHES || st == SELF_MATCHES)
            state.set(true, true, false, "");
        else if (st == SUBDIR_MATCHES)
            state.set(false, true, true, REASON_START);
        else
            state.set(false, false, true, REASON_START);
    }
    return state;
}

bool path_filter::isEntryExcluded(const std::string& name) const {
    for (const std::string& pattern : config().getExcludes())
        if (MatchFileName(name, pattern))
            return true;
    return false;
}

bool path_filter::isEntryIncluded(const std::string& name) const {
    const auto& includes = config().getIncludes();
    if (includes.empty())
        return true;
    for (const std::string& pattern : includes)
        if (MatchFileName(name, pattern))
            return true;
    return false;
}

bool path_filter::isEntryPruned(const path& p) const {
    if (prunes_.empty())
        return false;
    return checkPaths(prunes_, normalize_path(p), NO_MATCH) == SELF_MATCHES;
}

bool path_filter::skipFile(const path& normalized) const {
    for (const path& x : prunes_)
        if (is_same_or_subpath_of(normalized, x))
            return true;
    if (starts_.empty())
        return false;
    for (const path& x : starts_)
        if (is_same_or_subpath_of(normalized, x))
            return false;
    return true;
}

bool path_filter::includeFile(const path& p) const {
    if (files_.empty())
        return true;
    return files_.count(normalize_path(p)) != 0;
}

void path_filter::removeFile(const path& p) {
    if (files_.empty())
        return;
    auto it = files_.find(normalize_path(p));
    if (it != files_.end())
        it->second = true;
}

bool path_filter::isOpen(const path& p) const {
    if (open_files_.empty())
        return false;
    return open_files_.count(normalize_path(p)) != 0;
}

std::set<path> path_filter::getOpenFiles() const {
    return std::set<path>(open_files_.begin(), open_files_.end());
}

bool path_filter::existsOnSource(const path& p) const {
    path n = normalize_path(p);
    path full;
    auto vm = config().getVolumeMap();
    if (!(vm && vm->getMountPointFromPath(n, &full, nullptr)))
        full = path(root().string() + n.string());
    struct stat st;
    return ::stat(full.c_str(), &st) == 0;
}

bool path_filter::isSubPath(const path& p) const {
    if (source_.empty())
        return true;
    return is_same_or_subpath_of(p, source_);
}

bool path_filter::isSubDirOfSource(const path& p) const {
    const ZadozIradConfig& cfg = config();
    const std::string& text = p.string();
    if (auto vm = cfg.getVolumeMap()) {
        for (const auto& m : vm->getMappings())
            if (!m.mountPoint_.empty() && pathStartsWith(text, m.mountPoint_))
                return true;
        return false;
    }
    // Whole elements: /data2 is not below /data.
    const std::string root = cfg.isSnapshot() ? cfg.snapshotPath().string() : cfg.sourcePath().string();
    return pathStartsWith(text, root);
}

bool path_filter::resolveFile(const path& p, std::vector<path>& out) const {
    const std::string pattern = p.filename().string();
    const path dir(root().string() + p.parent_path().string());
    if (!existsFollowing(dir))
        return false;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const path& entry = it->path();
        if (!MatchFileName(entry.filename().string(), pattern))
            continue;
        // A link is an entry of its own, whatever it names: it is copied as a link, and the
        // folder it names may lie outside the source.
        if (fs::is_symlink(fs::symlink_status(entry)) || !fs::is_directory(entry)) {
            out.push_back(normalize_path(entry));
            continue;
        }
        if (entry.filename() == ".keldora")
            continue;
        for (fs::recursive_directory_iterator r(entry), rend; r != rend; ++r)
            if (fs::is_symlink(r->symlink_status()) || !fs::is_directory(r->path()))
                out.push_back(normalize_path(r->path()));
    }
    return true;
}

bool path_filter::resolveFiles() {
    if (files_.empty())
        return true;
    FileMap_t resolved;
    for (const auto& entry : files_) {
        const path& f = entry.first;
        if (hasWildcard(f.filename().string())) {
            std::vector<path> matches;
            if (!resolveFile(f, matches)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "Specified file with wildcard doesn't exist, skipping %s\n", f);
                continue;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Resolved %s to %u files\n", f,
                    matches.size());
            for (const path& m : matches) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "  %s\n", m);
                resolved[m] = false;
            }
            continue;
        }
        const path full(root().string() + f.string());
        if (!existsFollowing(full)) {
            if (config().allowMissingFiles()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "Specified file doesn't exist, ignoring %s\n", f);
                continue;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Error: Specified file doesn't exist: %s\n", f);
            return false;
        }
        resolved[f] = false;
    }
    files_.swap(resolved);
    // The keys are normalized already: they go in as they are.
    for (const auto& entry : files_)
        if (!isKnownLogFile(entry.first))
            open_files_.insert(entry.first);
    return true;
}
