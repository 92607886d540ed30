// Job state kept between runs in the ".keldora" folder on the staging target.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "qrn/common/utils/FileUtils.h"
#include "zadozirad/src/BlockDeviceSize.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/StateFolder.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;

namespace {

const uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;
const uint64_t kLastTimeTValue = 2147483646ULL;

bool parseU64(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::string trimBlanks(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::vector<std::string> splitCommas(const std::string& line) {
    std::vector<std::string> fields;
    std::string cur;
    bool lastWasComma = false;
    for (char c : line) {
        if (c == ',') {
            if (!lastWasComma) fields.push_back(cur);
            cur.clear();
            lastWasComma = true;
        } else {
            cur += c;
            lastWasComma = false;
        }
    }
    fields.push_back(cur);
    return fields;
}

bool pathExists(const fs::path& p) {
    boost::system::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// The files of the job-state folder go through its descriptor (StateFolder.h).
bool stateExists(const fs::path& p) { return stateFolder().exists(p); }

void removeQuietly(const fs::path& p) { stateFolder().remove(p); }

void createEmpty(const fs::path& p) { stateFolder().write(p, std::string()); }

// Each line up to "\n"; a last line without one counts.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A start path in the form the change-list replay names it: no leading "/", "" for the root.
std::string startRelative(const fs::path& p) {
    std::string s = ZadozIradConfig::cleanPath(p.string());
    size_t first = s.find_first_not_of('/');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// True when a start path of this run is `p` or holds it: what lies there is still copied.
bool heldByStart(const fs::path& p, const std::set<fs::path>& starts) {
    const std::string rel = startRelative(p);
    for (const fs::path& s : starts) {
        const std::string cur = startRelative(s);
        if (cur.empty() || rel == cur || (rel.size() > cur.size() && rel.compare(0, cur.size(), cur) == 0 &&
                                          rel[cur.size()] == '/'))
            return true;
    }
    return false;
}

template <typename Set>
bool sameSets(const Set& a, const Set& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

void SC_ZadozIrad::impl::writeStrings(const path& file, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        removeQuietly(file);
        return;
    }
    std::string text;
    for (const auto& l : lines) text += l + '\n';
    stateFolder().write(file, text);
}

void SC_ZadozIrad::impl::writeStrings(const path& file, const std::vector<path>& paths) {
    std::vector<std::string> lines;
    lines.reserve(paths.size());
    for (const auto& p : paths) lines.push_back(p.native());
    writeStrings(file, lines);
}

void SC_ZadozIrad::impl::readStrings(const path& file, std::set<std::string>& out) {
    out.clear();
    std::string text;
    if (!stateFolder().read(file, text)) return;
    for (const std::string& line : linesOf(text)) out.insert(line);
}

void SC_ZadozIrad::impl::readStrings(const path& file, std::set<path>& out) {
    std::set<std::string> lines;
    readStrings(file, lines);
    out.clear();
    for (const auto& l : lines) out.insert(path(ZadozIradConfig::cleanPath(l)));
}

void SC_ZadozIrad::impl::loadCounts() {
    auto& p = props_.props();

    if (p.block_device_copy_) {
        uint64_t size = 0;
        if (!getEngineBlockDeviceSize(p.source_, &size)) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getBlockDeviceSize(%s) failed: %s", p.source_.string(),
                    err.str());
            size = 0;
        }
        stats_.disk_used_bytes_ = size;
        stats_.total_bytes_ = size;
        return;
    }

    const bool state = props_.hasStateFolder();
    const path dir = props_.keldoraPath();
    if (state) stateFolder().open(dir, false);

    // 1. Figures of the previous completed run.
    uint64_t prevUsed = 0, prevExamined = 0;
    std::string stats;
    if (state && stateFolder().read(dir / "disk_stats", stats)) {
        std::string last;
        for (const std::string& line : linesOf(stats)) last = line;
        if (!last.empty()) {
            std::vector<std::string> fields = splitCommas(last);
            if (fields.size() >= 3) {
                uint64_t u = 0, e = 0;
                if (parseU64(trimBlanks(fields[0]), u) && parseU64(trimBlanks(fields[2]), e)) {
                    prevUsed = u;
                    prevExamined = e;
                } else {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "Failed converting '%s' into disk stats, resetting to zero\n", last);
                }
            }
        }
    }

    // 2. Space in use now.
    uint64_t total = 0, free = 0;
    VolumeMapPtr vm = props_.getVolumeMap();
    if (vm) {
        for (const VolumeMap::Mapping& m : vm->getMappings()) {
            uint64_t t = 0, f = 0;
            if (!GetDiskSpace(m.mountPoint_, t, f)) {
                LastError err;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GetDiskSpace(%s) failed: %s", m.mountPoint_, err.str());
                continue;
            }
            total += t;
            free += f;
        }
    } else {
        const path& where = p.snapshot_ ? p.snapshot_root_ : p.source_;
        if (!GetDiskSpace(where, total, free)) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "GetDiskSpace(%s) failed: %s\n", where.string(), err.str());
            total = free = 0;
        }
    }
    const uint64_t used = total - free;
    stats_.disk_used_bytes_ = used;

    // 3. Estimate of bytes to examine; never zero or negative.
    uint64_t estimate = used;
    if (p.is_restore_) {
        estimate = prevExamined != 0 ? prevExamined : used;
    } else if (prevUsed != 0 || prevExamined != 0) {
        // Unsigned throughout: the figures are read from a file and may use all 64 bits.
        if (prevUsed > prevExamined) {
            const uint64_t notExamined = prevUsed - prevExamined;
            estimate = used > notExamined ? used - notExamined : used;
        } else {
            const uint64_t extra = prevExamined - prevUsed;
            estimate = extra > UINT64_MAX - used ? UINT64_MAX : used + extra;
        }
    }
    stats_.total_bytes_ = estimate;

    // 4. Listed files: their sizes.
    path_filter& pf = props_.pathFilter();
    if (!pf.getFiles().empty()) {
        const std::string root = (p.snapshot_ ? p.snapshot_root_ : p.source_).string();
        uint64_t sum = 0;
        for (const auto& f : pf.getFiles()) {
            struct stat st;
            std::string full = ZadozIradConfig::cleanPath(root + "/" + f.first.string());
            if (::stat(full.c_str(), &st) == 0) sum += static_cast<uint64_t>(st.st_size);
        }
        stats_.total_bytes_ = sum;
    }

    // 5. Time of the previous run's snapshot.
    std::string snapText;
    if (state && stateFolder().read(dir / "last_snapshot_time", snapText) && !snapText.empty()) {
        const std::string line = linesOf(snapText).front();
        uint64_t v = 0;
        if (parseU64(line, v)) {
            if (v <= kLastTimeTValue) {
                uint64_t converted = v * 10000000ULL + kUnixEpochAsFiletime;
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "Converted old time_t based last-snapshot-time %s into Windows FILETIME %s", line,
                        std::to_string(converted));
                v = converted;
            }
            props_.setLastSnapshotTime(v);
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Read last snapshot time of %u", v);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed converting '%s' into last snapshot date\n",
                    line);
        }
    }

    // 6. Lists of the previous run against this run's.
    std::set<path> prevStarts, prevPrunes, curStarts, curPrunes;
    std::set<std::string> prevIncludes, prevExcludes;
    if (state) {
        readStrings(dir / "start_paths", prevStarts);
        readStrings(dir / "prune_paths", prevPrunes);
        readStrings(dir / "include_patterns", prevIncludes);
        readStrings(dir / "exclude_patterns", prevExcludes);
    }
    for (const auto& s : pf.getStartPaths()) curStarts.insert(path(s));
    for (const auto& s : pf.getPrunePaths()) curPrunes.insert(path(s));
    std::set<std::string> curIncludes(p.includes_.begin(), p.includes_.end());
    std::set<std::string> curExcludes(p.excludes_.begin(), p.excludes_.end());

    // 7 to 10: what changed decides between a full scan and the change list.
    if (prevStarts.empty() != curStarts.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Start paths have been added, performing a full filesystem scan\n");
        props_.setForceFullScan(true);
    } else if (!sameSets(prevStarts, curStarts)) {
        for (const auto& s : curStarts)
            if (!prevStarts.count(s)) pf.addNewStartPath(s);
        // The replay deletes a removed start path's copy; one that a start path of this run
        // still holds (a nested start dropped, or a name with a line feed read back as two
        // lines) keeps its copy.
        for (const auto& s : prevStarts)
            if (!curStarts.count(s) && !heldByStart(s, curStarts)) pf.addRemovedStartPath(s);
    }
    if (!sameSets(prevPrunes, curPrunes)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Prune paths have changed, performing a full filesystem scan\n");
        props_.setForceFullScan(true);
    } else if (!sameSets(prevIncludes, curIncludes)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "Include patterns have changed, performing a full filesystem scan\n");
        props_.setForceFullScan(true);
    } else if (!sameSets(prevExcludes, curExcludes)) {
        if (!(prevExcludes.empty() && curExcludes.size() == 2 && p.bdd_)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Exclude patterns have changed, performing a full filesystem scan\n");
            props_.setForceFullScan(true);
        }
    }

    // 11. Index mode.
    if (IndexFileIo* index = props_.getIndexFileIo()) {
        bool full = true;
        if (p.forceFullIndex_) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Forcing full index creation");
        } else if (state && stateExists(dir / "indexed")) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Incremental index creation");
            full = false;
        } else {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Full index creation because the previous backup did not generate an index");
        }
        index->start(full, p.last_backup_date_);
    }
    if (state) removeQuietly(dir / "indexed");

    // 12. A change id without the unmapping marker of a previous run forces low splash.
    if (!p.changeId_.empty()) {
        if (!state || !stateExists(props_.getRctUnmapSupportFilename())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Forcing a low-splash backup because the previous backup did not handle unmapping VHDX blocks");
            props_.setIgnoreCbt(true, "fix bug 60717");
        }
    }

    // 13. The folder itself (not its parents), the engine's own.
    if (!p.bSizeOnly_ && state) stateFolder().open(dir, true);
}

void SC_ZadozIrad::impl::saveCounts() {
    auto& p = props_.props();
    if (p.block_device_copy_ || p.bSizeOnly_ || !props_.hasStateFolder()) return;
    const path dir = props_.keldoraPath();

    stateFolder().append(dir / "disk_stats",
                         std::to_string(stats_.disk_used_bytes_.load()) + ", " + std::to_string(stats_.total_bytes_.load()) +
                             ", " + std::to_string(stats_.bytes_examined_.load()) + ", " +
                             std::to_string(stats_.files_examined_.load()) + ", " +
                             std::to_string(stats_.dirs_examined_.load()) + "\n");

    const path snapFile = dir / "last_snapshot_time";
    if (p.thisSnapshotTime_ != 0) {
        stateFolder().write(snapFile, std::to_string(p.thisSnapshotTime_) + "\n");
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Wrote last snapshot time %u", p.thisSnapshotTime_);
    } else {
        removeQuietly(snapFile);
    }

    path_filter& pf = props_.pathFilter();
    std::vector<path> starts(pf.getStartPaths().begin(), pf.getStartPaths().end());
    std::vector<path> prunes(pf.getPrunePaths().begin(), pf.getPrunePaths().end());
    writeStrings(dir / "start_paths", starts);
    writeStrings(dir / "prune_paths", prunes);
    writeStrings(dir / "include_patterns", p.includes_);
    writeStrings(dir / "exclude_patterns", p.excludes_);

    if (IndexFileIo* index = props_.getIndexFileIo()) {
        index->stop();
        index->close();
        // Only a finished index on disk counts as one.
        if (pathExists(path(p.indexfile_))) createEmpty(dir / "indexed");
    } else {
        removeQuietly(dir / "indexed");
    }

    if (p.bRctEnabled && (p.changeId_.empty() || p.ignore_cbt_)) {
        const path marker = props_.getRctUnmapSupportFilename();
        if (!stateFolder().write(marker, std::string())) {
            LastError err;
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unable to create file %s: %s", marker.string(), err.str());
        }
    }
}
