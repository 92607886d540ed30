/*
 * Loads a tab-separated map of source folders, mount points and shares, and translates paths with
 * it in both directions. init() has to succeed before the lookups: it shifts the entries so that
 * their paths count from the run's root, and stores them in a set ordered by path. One lookup
 * turns a source path into a host path by its deepest mapping; the other turns a host path into a
 * share and a path within it.
 */
#include "zadozirad/src/VolumeMap.h"

#include <cerrno>
#include <fstream>
#include <vector>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace {

// Keeps an empty root path apart from "/": empty means that no root was given, and init() and the
// lookup treat the two differently.
const unsigned kNormalizeEmptyStaysEmpty = 1;
// Newline, backslash and tab escapes.
const unsigned kMapFieldEscapes = 7;

// Gives one leading slash where there was none and drops trailing ones: "a/b/" becomes "/a/b".
// Without the flag an empty input becomes "/".
std::string normalizePath(const std::string& input, unsigned flags) {
    if ((flags & kNormalizeEmptyStaysEmpty) && input.empty()) return std::string();
    std::string r = input;
    if (r.empty() || r[0] != '/') r.insert(r.begin(), '/');
    while (!r.empty() && r.back() == '/') r.pop_back();
    // The input was nothing but slashes, and the loop removed them all.
    if (r.empty()) return "/";
    return r;
}

// Joins with exactly one slash at the seam: "/mnt/x/" and "/d" give "/mnt/x/d". An empty path
// takes over the appended text as it is.
void appendDir(std::string& path, const std::string& append) {
    if (path.empty()) {
        path = append;
        return;
    }
    if (append.empty()) return;
    bool pathSlash = path.back() == '/';
    bool appendSlash = append.front() == '/';
    if (pathSlash && appendSlash)
        path += append.substr(1);
    else if (!pathSlash && !appendSlash)
        path += "/" + append;
    else
        path += append;
}

// Keeps empty fields, so n tabs give n + 1 fields. A line without a share still needs its second
// tab to reach the three fields init() asks for, and an empty line yields one field and is
// refused.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        auto pos = line.find('\t', start);
        if (pos == std::string::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, pos - start));
        start = pos + 1;
    }
    return fields;
}

// Compares text, not path elements: "/ab" begins with "/a". Callers therefore add a slash or check
// the character that follows.
bool beginsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

VolumeMap::VolumeMap(const boost::filesystem::path& mapFile, const boost::filesystem::path& rootPath)
    : mapFile_(mapFile),
      rootPath_(ZadozIradConfig::cleanPath(normalizePath(rootPath.string(), kNormalizeEmptyStaysEmpty))) {}

// Collects into two local sets and fills mappings_ only after the whole file has been read, so a
// failed load leaves the mappings as they were.
bool VolumeMap::init() {
    std::ifstream in(mapFile_.string(), std::ios::in | std::ios::binary);
    if (!in) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "VolumeMap: Failed to open volume map file %s: %s",
                mapFile_.string(), err.str());
        return false;
    }
    const std::string root = rootPath_.string();
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Loading volume map, root path is %s",
            root.empty() ? std::string("empty") : root);

    Mappings requiredMappings;
    Mappings rootCandidates;
    std::string line;
    // Keeps an error left from before the loop out of the message for a failed read.
    errno = 0;
    while (std::getline(in, line)) {
        // Split before unescaping, so that an escaped tab inside a name does not act as a
        // separator.
        std::vector<std::string> fields = splitTabs(line);
        // A NUL would have the lookups and the system calls read two different paths.
        if (fields.size() != 3 || line.find('\0') != std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "VolumeMap: Invalid volume map entry: '%s'", line);
            return false;
        }
        Mapping m;
        // Runs of "/" collapse as in the root path and the lookups: "/a//b" is the folder /a/b.
        m.path_ = ZadozIradConfig::cleanPath(
            normalizePath(EscapeHelper::unescapeFilename(fields[0], kMapFieldEscapes), 0));
        m.mountPoint_ = EscapeHelper::unescapeFilename(fields[1], kMapFieldEscapes);
        m.sharePath_ = EscapeHelper::unescapeFilename(fields[2], kMapFieldEscapes);

        if (root.empty()) {
            // The set compares paths alone and insert does not replace: of two lines for the same
            // path, the first one stays.
            requiredMappings.insert(m);
            continue;
        }
        const std::string& p = m.path_;
        // The mapping lies at the root path or above it. For root /a/b these are "/", "/a" and
        // "/a/b", but not "/a/bc" or "/a/b/c".
        if (p == root || p == "/" || beginsWith(root, p + "/")) {
            if (m.sharePath_.empty())
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "Volume mapping candidate for root path %s: %s => %s", root, p, m.mountPoint_);
            else
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "Volume mapping candidate for root path %s: %s => %s => %s", root, p, m.mountPoint_,
                        m.sharePath_);
            rootCandidates.insert(m);
        } else if (root == "/" || beginsWith(p, root + "/")) {
            // Strictly below the root path. A mapping for "/" itself has gone to the branch above,
            // even when the root is "/".
            if (m.sharePath_.empty())
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Volume mapping is child of root path %s: %s => %s",
                        root, p, m.mountPoint_);
            else
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "Volume mapping is child of root path %s: %s => %s => %s", root, p, m.mountPoint_,
                        m.sharePath_);
            // Lookups use paths relative to the root: with root /a, the mapping /a/x is stored as
            // /x.
            if (root != "/") m.path_ = p.substr(root.size());
            requiredMappings.insert(m);
        } else {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Ignoring irrelevant volume map for %s due to root path %s",
                    p, root);
        }
    }

    // A failed read ends the loop as the end of the file would; the rest of the map is unknown.
    if (in.bad()) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "VolumeMap: Failed to read volume map file %s: %s",
                mapFile_.string(), err.str());
        return false;
    }

    if (!rootCandidates.empty()) {
        // The candidates are all prefixes of the root path and a prefix sorts first, so the last
        // one is the deepest, the volume that really holds the root.
        const Mapping& n = *rootCandidates.rbegin();
        Mapping copy = n;
        // The root lies inside the volume, so the rest of its path is added to the mount point:
        // root /a/b/c with /a on /mnt/v gives /mnt/v/b/c. For "/" nothing is cut, as its slash is
        // the root's own first character.
        if (n.path_.size() < root.size()) {
            std::string rest = root.substr(n.path_ == "/" ? 0 : n.path_.size());
            appendDir(copy.mountPoint_, rest);
            // An empty share must stay empty; appendDir would turn it into the bare rest.
            if (!copy.sharePath_.empty()) appendDir(copy.sharePath_, rest);
        }
        copy.path_ = "/";
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                "Volume mapping for %s will be used as the root because the root path is %s: %s", n.path_, root,
                copy.mountPoint_);
        mappings_.insert(copy);
    }
    // Cannot collide with the "/" entry just inserted: with a root set, the entries here lie below
    // it and keep at least one element.
    mappings_.insert(requiredMappings.begin(), requiredMappings.end());

    for (const Mapping& m : mappings_) {
        if (m.sharePath_.empty())
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "VolumeMap: path %s; mountpoint %s", m.path_,
                    m.mountPoint_);
        else
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "VolumeMap: path %s; mountpoint %s; share %s", m.path_,
                    m.mountPoint_, m.sharePath_);
    }
    return true;
}

// Goes through the set backwards, so a longer path is tried before its prefix: for /a/b/c, a
// mapping /a/b wins over /a. The outputs are written only on a match.
bool VolumeMap::getMountPointFromPath(const boost::filesystem::path& path, boost::filesystem::path* newPath,
                                      boost::filesystem::path* mountpoint) const {
    std::string q = ZadozIradConfig::cleanPath(path.string());
    // Drops the leading slash here and from the mapping below, so that "a/x" and "/a/x" find the
    // same entry.
    if (!q.empty() && q[0] == '/') q.erase(0, 1);
    for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
        const Mapping& m = *it;
        // Sorts before the other paths and so comes last, as the fallback. It serves only when a
        // root path was given.
        if (m.path_ == "/") {
            if (rootPath_.empty()) return false;
            std::string full = q.empty() ? m.mountPoint_ : m.mountPoint_ + "/" + q;
            if (newPath) *newPath = ZadozIradConfig::cleanPath(full);
            if (mountpoint) *mountpoint = ZadozIradConfig::cleanPath(m.mountPoint_);
            return true;
        }
        std::string e = ZadozIradConfig::cleanPath(m.path_).substr(1);
        // Matches whole elements: "a" holds "a" and "a/x", not "ab". The index is valid, since q
        // is longer than e once the sizes differ.
        if (beginsWith(q, e) && (q.size() == e.size() || q[e.size()] == '/')) {
            if (newPath) *newPath = ZadozIradConfig::cleanPath(m.mountPoint_ + q.substr(e.size()));
            if (mountpoint) *mountpoint = ZadozIradConfig::cleanPath(m.mountPoint_);
            return true;
        }
    }
    return false;
}

// Works from the host side: the path is matched against the mount points, in the order of the
// mapping paths, and the first hit ends the search.
bool VolumeMap::getShareFromPath(const boost::filesystem::path& path, std::string& share,
                                 std::string& relativePath) const {
    const std::string p = ZadozIradConfig::cleanPath(path.string());
    for (const Mapping& m : mappings_) {
        // The mount point must hold the path as whole elements: /mnt/a does not hold /mnt/ab.
        const std::string mp = ZadozIradConfig::cleanPath(m.mountPoint_);
        // An empty mount point would be a prefix of any path, hence the skip.
        if (mp.empty() || !beginsWith(p, mp)) continue;
        if (mp != "/" && p.size() > mp.size() && p[mp.size()] != '/') continue;
        const std::string& s = m.sharePath_;
        std::string t = p.substr(mp == "/" ? 0 : mp.size());
        // The search starts behind the two leading slashes. For //host/vol/dir the slashes at 6
        // and 10 are found, so the share is //host/vol, and a remainder /x gives the relative path
        // dir/x.
        auto first = s.size() > 2 ? s.find('/', 2) : std::string::npos;
        auto second = first == std::string::npos ? std::string::npos : s.find('/', first + 1);
        if (second != std::string::npos) {
            share = s.substr(0, second);
            relativePath = s.substr(second + 1) + t;
        } else {
            // There is no folder behind the share name, so the remainder is used with its leading
            // slash. An empty share text also ends up here: share comes back empty and the result
            // is still true.
            share = s;
            relativePath = t;
        }
        return true;
    }
    return false;
}
