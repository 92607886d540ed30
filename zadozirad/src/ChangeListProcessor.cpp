/*
 * Brings an existing copy up to date by replaying a change list as work items on a shared queue.
 * run() deletes what removed start paths left behind, scans new ones, then feeds the records to
 * createChangeRecord(), which settles paths and action, and enqueueWorkItems(), which builds a
 * chain of dependent items. Because items can finish long after the record that queued them, run()
 * keeps item ids by path and waits or adds dependencies before it relies on what stands on the
 * target. Renames whose new name has vanished from the source and entries that failed last time
 * are dealt with after the list.
 */
#include "zadozirad/src/ChangeListProcessor.h"

#include "zadozirad/src/ChangeListFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/File.h"
#include "zadozirad/src/FileAnalyzer.h"
#include "zadozirad/src/FilesystemProcessor.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/WorkItem.h"
#include "zadozirad/src/WorkItems.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace fs = boost::filesystem;

namespace {

// Stands for no work item wherever an id is passed or stored. It must be tested for before an id
// is waited on or added as a dependency, as the code below does.
const uint64_t kNoWorkItem = std::numeric_limits<uint64_t>::max();

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

// Turns the vector into a chain: with Delete, Create and Copy added in that order, Copy depends on
// Create and Create on Delete. Outside dependencies therefore need to go on the first item alone,
// which enqueueWorkItems() relies on.
void addDependOnPrevious(std::vector<WorkItemPtr>& items, const WorkItemPtr& item) {
    items.push_back(item);
    if (items.size() > 1)
        items.back()->addDependency(items[items.size() - 2]);
}

// Any lstat failure counts as absent, so an entry below an unreadable folder is reported as
// missing too, not just one that gives ENOENT.
bool entryExists(const fs::path& p) {
    struct stat st;
    return targetpath::lstat(p, &st) == 0;
}

// Joins as text so that a leading slash in rel makes no difference: "/t" with "a" and with "/a"
// both give "/t/a". An empty root with "a" gives "/a", a path on the host itself, which is why
// size-only runs, whose target is empty, must not act on a joined target path.
std::string join(const fs::path& root, const std::string& rel) {
    if (rel.empty())
        return ZadozIradConfig::cleanPath(root.string());
    return ZadozIradConfig::cleanPath(root.string() + (rel[0] == '/' ? "" : "/") + rel);
}

void stripLeadingSlashes(std::string& s) {
    size_t n = s.find_first_not_of('/');
    s.erase(0, n == std::string::npos ? s.size() : n);
}

// A start path as relative text without leading or trailing slashes ("" is the volume).
std::string relativeText(const fs::path& p) {
    std::string s = ZadozIradConfig::cleanPath(p.string());
    stripLeadingSlashes(s);
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// Strictly below: "a/b" is below "a", while "ab" and "a" itself are not. Below the empty text,
// which is the volume, lies every non-empty path. Both arguments must have the form relativeText()
// gives, since a stray slash would defeat the comparison.
bool isBelow(const std::string& inner, const std::string& outer) {
    if (outer.empty())
        return !inner.empty();
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// What a removed start path `rel` leaves to delete in the copy: the path itself, or, when
// a start path of this run lies below it (the whole volume narrowed to a folder), what lies
// beside the kept folders. The copy's root and its top-level names that no run copies (the
// state folder among them) are never in the list.
void removedEntries(const fs::path& targetDir, const std::string& rel, const std::vector<std::string>& starts,
                    std::vector<fs::path>& out) {
    // Example: the removed path is "" and the run now starts at "home/x". Of the top-level names
    // "etc" and "home", "etc" goes into the list, and "home" is entered because a start path lies
    // below it; there "x" is passed over and its sibling "y" is listed.
    bool holdsStart = false;
    for (const std::string& s : starts)
        holdsStart = holdsStart || isBelow(s, rel);
    // An empty rel stands for the copy's root, which is not deleted as a whole even when no start
    // path lies below it; its entries are judged one by one instead.
    if (!holdsStart && !rel.empty()) {
        out.push_back(targetDir);
        return;
    }
    DIR* dir = targetpath::opendir(targetDir);
    if (!dir)
        return;
    // The names are gathered and the folder closed before the recursion, so deep trees do not hold
    // a handle open per level. Sorting gives the deletes a fixed order whatever readdir returns.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (rel.empty() && config().isIgnoredFilename(n))
            continue;
        const std::string child = rel.empty() ? n : rel + "/" + n;
        if (std::find(starts.begin(), starts.end(), child) != starts.end())
            continue;
        const fs::path childPath = targetDir / n;
        bool leadsToStart = false;
        for (const std::string& s : starts)
            leadsToStart = leadsToStart || isBelow(s, child);
        // A folder on the way to a kept start path is entered. A file or link standing in that
        // place cannot hold the start path, so it is listed for deletion like other names.
        struct stat st;
        if (leadsToStart && targetpath::lstat(childPath, &st) == 0 && S_ISDIR(st.st_mode))
            removedEntries(childPath, child, starts, out);
        else
            out.push_back(childPath);
    }
}

std::string replaceColons(const std::string& s, const std::string& with) {
    std::string out;
    for (char c : s) {
        if (c == ':')
            out += with;
        else
            out += c;
    }
    return ZadozIradConfig::cleanPath(out);
}

// A failed source entry: recorded in the failed-file log, or passed over as the full scan does
// on a live source; on a snapshot without the log it ends the run.
int failedFile(const KdrError& e) {
    // Callers in createChangeRecord() return this result as it is: -1 passes over the one record
    // and 49 ends the run.
    if (KeldoraSingleton<LogIgnoreErrors>::ref().logError(e))
        return -1;
    if (config().isSnapshot()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "The previous error cannot be ignored and zadozirad will shut down");
        return 49;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Ignoring analysis failure %d on %s because this is not a filesystem snapshot\n", e.error(), e.filename());
    return -1;
}

// Entries that the full scan hands to the analyzer rather than copying itself (links,
// FIFOs, sockets, devices): the analyzer decides, and counts, as it does in a scan.
bool analyzedAsInScan(WorkItemData::ChangeType type, const FileMetadata& source) {
    // A link named by a 'C' record is no case for this, since classifyCreate gives it
    // CreateSymlink; one named by an 'M' record arrives as ChangeContent and is.
    return (type == WorkItemData::CreateFile || type == WorkItemData::ChangeContent) &&
           source.fileType != FileMetadata::TypeFile && source.fileType != FileMetadata::Directory;
}

// Sockets, devices and the like: the full scan copies nothing of them.
bool notCopied(const FileMetadata& m) {
    return m.fileType == FileMetadata::UnsupportedFileType || m.fileType == FileMetadata::BlockDevice;
}

} // namespace

fs::path fixupColons(const fs::path& p) { return fs::path(replaceColons(p.string(), "\xEE\xB4\xBA")); }

fs::path fixupColonsWithDots(const fs::path& p) { return fs::path(replaceColons(p.string(), ".")); }

bool canOpenFile(const fs::path& p, const FileMetadata& metadata) {
    if (metadata.fileType == FileMetadata::Directory) {
        DIR* d = targetpath::opendir(p);
        if (d == nullptr)
            return false;
        // readdir() returns null both at the end and on an error, and leaves errno alone at the
        // end, so errno must be zero beforehand to tell an empty folder from an unreadable one.
        errno = 0;
        struct dirent* e = ::readdir(d);
        int err = errno;
        ::closedir(d);
        return e != nullptr || err == 0;
    }
    // Links, FIFOs and devices are judged by their type: opening them could follow the link,
    // wait for a writer or disturb a device.
    if (metadata.fileType != FileMetadata::TypeFile)
        return true;
    File f(p);
    return f.open(File::Read, File::OpenExisting, 0, IOTimer());
}

// An empty root path is kept empty and not passed to cleanPath(), because rootpath_.empty() is the
// test used throughout for a run without one.
ChangeListProcessor::ChangeListProcessor(const fs::path& source, const fs::path& target, const fs::path& changeFile,
                                         WorkQueuePtr workQueue, const std::string& rootpath)
    : source_(source),
      target_(target),
      change_file_(changeFile),
      workQueue_(std::move(workQueue)),
      rootpath_(rootpath.empty() ? std::string() : ZadozIradConfig::cleanPath(rootpath)) {}

void ChangeListProcessor::updateExamined(const ChangeRecord& record) const {
    statistics& stats = config().stats();
    if (record.sourceMetadata.fileType == FileMetadata::Directory)
        stats.dirs_examined_.fetch_add(1);
    else
        stats.files_examined_.fetch_add(1);
}

// A target that was not found, or whose metadata was cleared because it is about to be deleted,
// has the level NoMetadata and counts as different, so its content is copied in full.
bool ChangeListProcessor::haveMatchingContent(const ChangeRecord& record) const {
    return record.targetMetadata.level != FileMetadata::NoMetadata &&
           record.sourceMetadata.didContentsChange(record.targetMetadata) == FileMetadata::ContentNoChanges;
}

bool ChangeListProcessor::isNewStartPath(const fs::path& p) const {
    const path_filter& pf = config().pathFilter();
    const fs::path n = pf.normalize_path(p);
    for (const fs::path& start : pf.getNewStartPaths())
        if (path_filter::is_same_or_subpath_of(n, start))
            return true;
    return false;
}

// The error log names entries from the source root, while names in the list can carry the root
// path in front. Both spellings are looked up, the second after taking off the slash and root
// path.
bool ChangeListProcessor::isSkippedFile(const fs::path& p) const {
    if (skippedFiles_.count(p))
        return true;
    std::string rest;
    if (!rootpath_.empty() && pathStartsWith(p.string(), "/" + rootpath_.string(), &rest))
        return skippedFiles_.count(fs::path(rest)) != 0;
    return false;
}

void ChangeListProcessor::removeSkippedFile(const fs::path& p) {
    if (rootpath_.empty()) {
        skippedFiles_.erase(p);
        return;
    }
    std::string rest;
    if (pathStartsWith(p.string(), "/" + rootpath_.string(), &rest))
        skippedFiles_.erase(fs::path(ZadozIradConfig::cleanPath(rest)));
}

// Climbs from the target to the root of the copy and collects the deletes registered on the way,
// the target's own included. With the root "/t", the target "/t/a/b" is looked up as "/t/a/b",
// "/t/a" and "/t"; the length test then ends the climb.
std::vector<uint64_t> ChangeListProcessor::deletesCovering(const fs::path& target) const {
    std::vector<uint64_t> ids;
    if (deletes_.empty())
        return ids;
    const std::string root = ZadozIradConfig::cleanPath(target_.string());
    for (fs::path p(ZadozIradConfig::cleanPath(target.string())); !p.empty(); p = p.parent_path()) {
        auto it = deletes_.find(p.string());
        if (it != deletes_.end())
            ids.push_back(it->second);
        if (p.string().size() <= root.size())
            break;
    }
    return ids;
}

// The map is ordered by text, so the keys that start with "/t/a/" stand together and the walk can
// begin at lower_bound() and end at the first other key. The slash at the end keeps the sibling
// "/t/ab" out, and "/t/a" itself is left to deletesCovering().
std::vector<uint64_t> ChangeListProcessor::deletesBelow(const fs::path& target) const {
    std::vector<uint64_t> ids;
    std::string prefix = ZadozIradConfig::cleanPath(target.string());
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    for (auto it = deletes_.lower_bound(prefix); it != deletes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        ids.push_back(it->second);
    return ids;
}

WorkItemPtr ChangeListProcessor::makeDelete(const fs::path& target, unsigned flags) {
    // Deletes of nested paths must not run at once: one would find gone what the other
    // removes. One below waits and removes the rest; one above it may find its entry gone.
    std::vector<uint64_t> deps = deletesCovering(target);
    if (!deps.empty())
        flags |= DeleteWorkItem::SucceedIfNotExists;
    const std::vector<uint64_t> below = deletesBelow(target);
    deps.insert(deps.end(), below.begin(), below.end());
    auto item = std::make_shared<DeleteWorkItem>(target, flags);
    item->addDependency(deps);
    // Registers the path for later records. An earlier delete of the same path is overwritten
    // without loss, because the new item was given a dependency on it above.
    deletes_[ZadozIradConfig::cleanPath(target.string())] = item->getId();
    return item;
}

int ChangeListProcessor::run() {
    ZadozIradConfig& cfg = config();
    path_filter& pf = cfg.pathFilter();

    std::vector<std::string> starts;
    for (const fs::path& s : pf.getStartPaths())
        starts.push_back(relativeText(s));
    for (const fs::path& removed : pf.getRemovedStartPaths()) {
        if (target_.empty())  // size-only
            break;
        const std::string rel = relativeText(removed);
        const fs::path targetStartPath(join(target_, rel));
        if (!entryExists(targetStartPath)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Removed start path %s does not exist in the backup, no changes will be made for it", targetStartPath);
            continue;
        }
        // The first component alone decides: of "a/b/c" the name "a" is tested, and a path without
        // a slash is tested whole because find() returns npos.
        if (!rel.empty() && cfg.isIgnoredFilename(rel.substr(0, rel.find('/')))) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Removed start path %s is not part of the copy, no changes will be made for it", targetStartPath);
            continue;
        }
        std::vector<fs::path> doomed;
        removedEntries(targetStartPath, rel, starts, doomed);
        for (const fs::path& p : doomed) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Removed start path %s will be deleted", p);
            if (!workQueue_->put(makeDelete(p, 0))) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to enqueue work items");
                return -1;
            }
        }
    }

    // Must come before the list is replayed: createChangeRecord() drops records below a new start
    // path on the ground that this scan copies the current state.
    int r = scanNewStartPaths();
    if (r != 0)
        return r;

    const bool isCifs = cfg.isCifs();

    ChangeListFile list(change_file_, stop_);
    r = list.validate();
    if (r != 0)
        return r;

    const fs::path lastErrors = cfg.keldoraPath() / "ignored_errors.gz";
    // Loaded before the first record because the names steer the replay: a 'P' for such a path is
    // treated as a 'C', a delete or rename that finds nothing on the copy is excused, and what no
    // record has dealt with is retried at the end.
    for (LastBackupErrorsIterator it(BEGIN, lastErrors), end(END, lastErrors); it != end; ++it)
        skippedFiles_.insert(*it);

    // A folder made where no record of the list names what it holds (a rename from a name
    // that the target lacks, a folder that failed before): made, then scanned whole.
    auto scanMadeFolder = [this](ChangeRecord& record, uint64_t& lastWorkItemId) {
        // enqueueWorkItems() waits for the queued items, the folder's own among them, before it
        // starts a full scan. The changed type also means that the record no longer reads as
        // CreateDirectory afterwards, so run() stores no item id for the folder.
        record.type = WorkItemData::FullScan;
        return enqueueWorkItems(record, kNoWorkItem, lastWorkItemId);
    };

    std::map<fs::path, uint64_t> pathWorkItemIds;
    // What the previous enqueueWorkItems() call left as its last item; with prevFilename and
    // prevType it lets an entry listed right after its new folder depend on that folder's item.
    uint64_t prevWorkItemId = kNoWorkItem;
    fs::path prevFilename;
    char prevType = 0;
    uint64_t pendingRename = kNoWorkItem;
    // Per path as listed: the last item of its record, and whether that item sets the
    // source's metadata (read when it runs) on the copy.
    std::map<fs::path, std::pair<uint64_t, bool>> lastItemOf;
    // Copy entries that a rename gave a name the source no longer holds, by target path, with
    // the source path of that name. A later rename may move them on; what still stands at the
    // end, with nothing on the source, goes (its delete was listed before the rename).
    std::map<std::string, fs::path> orphans;
    // Keeps orphans in step with a rename. If "/t/a/x" is an orphan with the source "/s/a/x" and
    // "/t/a" is renamed to "/t/b", the rest "/x" is put behind both new names, and the entry
    // becomes "/t/b/x" with "/s/b/x". If the new name is missing on the source, it becomes an
    // orphan itself.
    auto trackRename = [&orphans](const ChangeRecord& record) {
        const std::string from = ZadozIradConfig::cleanPath(record.oldName.string());
        const std::string to = ZadozIradConfig::cleanPath(record.target.string());
        std::vector<std::pair<std::string, fs::path>> moved;
        for (auto it = orphans.lower_bound(from);
             it != orphans.end() && it->first.compare(0, from.size(), from) == 0;) {
            // Siblings such as "/t/a b" share the prefix "/t/a" and can sort between "/t/a" and
            // "/t/a/x", so they are stepped over rather than ending the loop.
            if (it->first.size() == from.size() || it->first[from.size()] == '/') {
                const std::string rest = it->first.substr(from.size());
                moved.emplace_back(to + rest, fs::path(record.source.string() + rest));
                it = orphans.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& m : moved)
            orphans[m.first] = m.second;
        if (record.sourceMetadata.level == FileMetadata::NoMetadata)
            orphans[to] = record.source;
    };
    auto onRecord = [&](char type, uint64_t, const fs::path& oldFilename, const fs::path& filename) -> int {
        uint64_t dependency = kNoWorkItem;
        fs::path recordInMap;
        if (!prevFilename.empty()) {
            if (filename == prevFilename && type == 'C' && prevType == 'M') {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Superfluous create [C] record found after a modify [M] for %s",
                        filename);
                return 0;
            }
            // The folder created by the record just before may still be waiting in the queue, so
            // this entry has to depend on it. The folder's path is kept in recordInMap so that
            // later siblings, which no longer follow the folder directly, find a dependency in
            // pathWorkItemIds.
            if (filename.parent_path() == prevFilename && prevType == 'C') {
                recordInMap = prevFilename;
                dependency = prevWorkItemId;
            }
        }
        if (dependency == kNoWorkItem) {
            auto it = pathWorkItemIds.find(filename.parent_path());
            if (it != pathWorkItemIds.end())
                dependency = it->second;
        }

        // A rename changes what the copy's names stand for: nothing after it is judged
        // against the target before it is done.
        if (pendingRename != kNoWorkItem) {
            // This blocks the reading of the list until the rename has run; a dependency would not
            // do, because createChangeRecord() looks at the target at once.
            WorkItem::waitUntilComplete({pendingRename});
            pendingRename = kNoWorkItem;
        }
        // Nor is a path that an earlier record is still making (made, then given a mode).
        // A metadata record after one whose last step sets the metadata adds nothing.
        auto earlier = lastItemOf.find(filename);
        if (type == 'P' && earlier != lastItemOf.end() && earlier->second.second) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Metadata of %s is set by its record before", filename);
            removeSkippedFile(filename);
            prevFilename = filename;
            prevType = type;
            return 0;
        }
        if (type == 'R') {
            // A rename moves all below its names too: what is pending there goes first.
            auto atOrBelow = [](const fs::path& p, const fs::path& base) {
                const std::string& s = p.string();
                const std::string& b = base.string();
                return s.compare(0, b.size(), b) == 0 && (s.size() == b.size() || s[b.size()] == '/');
            };
            std::set<uint64_t> ids;
            for (auto it = lastItemOf.begin(); it != lastItemOf.end();) {
                if (atOrBelow(it->first, filename) || (!oldFilename.empty() && atOrBelow(it->first, oldFilename))) {
                    // Gathered first and waited for in one call. The entries are dropped since
                    // nothing has to wait for them a second time, and the rename's own last item
                    // is stored under the new name further down.
                    ids.insert(it->second.first);
                    it = lastItemOf.erase(it);
                } else {
                    ++it;
                }
            }
            if (!ids.empty())
                WorkItem::waitUntilComplete(ids);
        } else if (auto it = lastItemOf.find(filename); it != lastItemOf.end()) {
            WorkItem::waitUntilComplete({it->second.first});
            lastItemOf.erase(it);
        }
        ChangeRecord record;
        record.oldName = oldFilename;
        // On CIFS a colon may separate a file from one of its streams. The flag is a first guess
        // from the name; createChangeRecord() looks for entries of that name, or with the colon
        // replaced, and settles how to treat it.
        record.isStream = isCifs && (filename.string().find(':') != std::string::npos ||
                                     oldFilename.string().find(':') != std::string::npos);
        // A folder made or renamed into place here: its entries wait for it wherever they are
        // listed (a list in byte order puts "/d.txt" between "/d" and "/d/x").
        bool madeFolder = false;
        try {
            int ret = createChangeRecord(record, type, filename);
            if (ret == 0) {
                int e = enqueueWorkItems(record, dependency, prevWorkItemId);
                if (e == 0 && type == 'R' && record.type == WorkItemData::CreateDirectory)
                    e = scanMadeFolder(record, prevWorkItemId);
                // From createChangeRecord() a -1 passes over the record, but from
                // enqueueWorkItems() it is a failure, which leaves run() as 46. Positive codes are
                // handed on unchanged.
                if (e != 0)
                    return e == -1 ? 46 : e;
                if (record.type == WorkItemData::Rename) {
                    pendingRename = prevWorkItemId;
                    trackRename(record);
                }
                if (prevWorkItemId != kNoWorkItem) {
                    // Only what is still under way is kept: a long list names millions of paths.
                    if (lastItemOf.size() >= 1000)
                        for (auto it = lastItemOf.begin(); it != lastItemOf.end();)
                            it = WorkItem::isLive(it->second.first) ? std::next(it) : lastItemOf.erase(it);
                    lastItemOf[filename] = {prevWorkItemId, lastSetsMetadata_};
                }
                madeFolder = prevWorkItemId != kNoWorkItem &&
                             (record.type == WorkItemData::CreateDirectory ||
                              (record.type == WorkItemData::Rename &&
                               record.sourceMetadata.fileType == FileMetadata::Directory));
            } else if (ret != -1) {
                return ret;
            }
        } catch (const SC_Exc& e) {
            // An error on a file outside the source concerns the copy. A missing entry there is to
            // be expected if the last run failed to copy it, so ENOENT is excused for a delete,
            // and for a rename by its old name. Other exceptions leave run().
            const bool bOnStagingDisk = !pf.isSubDirOfSource(e.filename());
            if (type == 'D' && bOnStagingDisk && isSkippedFile(filename) && e.error() == ENOENT) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "Ignoring delete failure on %s because it was not copied during the last backup: %s", filename,
                        e.what());
            } else if (type == 'R' && bOnStagingDisk && isSkippedFile(oldFilename) && e.error() == ENOENT) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                        "Ignoring rename failure on %s because it was not copied during the last backup: %s", oldFilename,
                        e.what());
            } else {
                throw;
            }
        }
        removeSkippedFile(type == 'R' ? oldFilename : filename);
        if (!recordInMap.empty())
            pathWorkItemIds[recordInMap] = prevWorkItemId;
        if (madeFolder)
            pathWorkItemIds[filename] = prevWorkItemId;
        prevFilename = filename;
        prevType = type;
        return 0;
    };
    r = list.readRecords(onRecord, [this] { return WorkItem::waitUntilAllComplete(stop_); });
    if (r != 0)
        return r;

    // Whether an orphan still stands on the target can be told only when the queued renames and
    // deletes have run.
    WorkItem::waitUntilAllComplete(stop_);

    for (const auto& orphan : orphans) {
        if (stop_ || target_.empty())  // a size-only run has no copy
            break;
        const fs::path target(orphan.first);
        if (entryExists(orphan.second) || !entryExists(target))
            continue;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                "ChangeList: Deleting %s, renamed to a name that no longer exists on the source volume", target);
        WorkItemPtr gone = makeDelete(target, 0);
        const uint64_t goneId = gone->getId();
        if (!workQueue_->put(gone)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Failed to enqueue work items");
            return 46;
        }
        // The delete touches the folder's times, which its records have set already.
        ChangeRecord folder;
        folder.source = orphan.second.parent_path();
        folder.target = target.parent_path();
        folder.sourceFile = std::make_shared<File>(folder.source);
        folder.targetFile = std::make_shared<File>(folder.target);
        // The folder is given its metadata again only when both sides still have a folder there;
        // if either cannot be loaded, the step is left out and the run goes on.
        if (folder.sourceMetadata.loadAll(folder.sourceFile, FileMetadata::DontThrowOnFailure, IOTimer()) &&
            folder.sourceMetadata.fileType == FileMetadata::Directory &&
            folder.targetMetadata.loadAll(folder.targetFile, FileMetadata::DontThrowOnFailure, IOTimer()) &&
            folder.targetMetadata.fileType == FileMetadata::Directory) {
            folder.type = WorkItemData::ChangeMetadata;
            uint64_t last = kNoWorkItem;
            // The update depends on the delete, since it could otherwise set the times before the
            // delete changes them.
            if (enqueueWorkItems(folder, goneId, last) != 0)
                return 46;
        }
    }

    if (!skippedFiles_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Retrying %d files that failed on the previous backup",
                skippedFiles_.size());
        const std::set<fs::path> retry(skippedFiles_);
        for (const fs::path& p : retry) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Trying to copy %s which failed on the previous backup", p);
            ChangeRecord record;
            // The log names entries from the source root; the list's paths, which the record
            // resolves, carry the root path in front.
            const fs::path listed = rootpath_.empty() ? p : fs::path(join("/" + rootpath_.string(), p.string()));
            if (createChangeRecord(record, 'C', listed) != 0)
                continue;
            // The id is passed by value as the dependency and by reference for the new last item,
            // so the retried entries are queued one behind the other. The set sorts a folder
            // before what lies in it, which puts the folder's creation first.
            int e = enqueueWorkItems(record, prevWorkItemId, prevWorkItemId);
            if (e == 0 && record.type == WorkItemData::CreateDirectory)
                e = scanMadeFolder(record, prevWorkItemId);
            if (e != 0)
                return e == -1 ? 46 : e;
        }
    }
    return 0;
}

// Fills the record from the list's letter and name. 0 means ready for enqueueWorkItems(), -1 means
// pass over, and other values end the run, except in the retry pass. The letter is a local copy:
// the steps below may turn an 'R' into a 'D' or a 'C', or a 'P' into a 'C', while run() goes on
// with the letter as listed.
int ChangeListProcessor::createChangeRecord(ChangeRecord& record, char type, const fs::path& filename) const {
    ZadozIradConfig& cfg = config();
    statistics& stats = cfg.stats();
    const path_filter& pf = cfg.pathFilter();

    // A rename out of what this run copies is, for the copy, a delete of the old name: the
    // scan would delete it, and no later record names it again.
    auto renamedOut = [&](std::string oldRel) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Rename of %s to %s taken as a D record",
                record.oldName, filename);
        record.oldName.clear();
        type = 'D';
        return oldRel.empty() || oldRel[0] != '/' ? "/" + oldRel : oldRel;
    };
    std::string rel = filename.string();
    if (!rootpath_.empty()) {
        const std::string& root = rootpath_.string();
        auto inside = [&root](const std::string& p) {
            return p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/');
        };
        stripLeadingSlashes(rel);
        std::string old = record.oldName.string();
        stripLeadingSlashes(old);
        // The old name was copied and the new one lies outside the root path. renamedOut clears
        // record.oldName, so the block for old names below is passed over.
        if (!inside(rel) && type == 'R' && !old.empty() && inside(old)) {
            rel = renamedOut(ZadozIradConfig::cleanPath(old.substr(root.size())));
        } else if (!inside(rel)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "File is not inside rootpath %s: %s", rootpath_, filename);
            return -1;
        } else {
            // With the root path "vol0", "/vol0/a" has become "vol0/a" and is now cut to "/a". The
            // root itself is cut to an empty text, which becomes "/" below.
            rel = rel.substr(root.size());
        }
        if (!record.oldName.empty()) {
            if (!inside(old)) {
                // Moved in from outside the copied tree: nothing of the copy is the old
                // name ("/vol0x/a" is not below "vol0"), so the new name is made afresh.
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                        "ChangeList: Rename of %s to %s from outside rootpath %s taken as a C record", record.oldName,
                        filename, rootpath_);
                record.oldName.clear();
                type = 'C';
            } else {
                record.oldName = ZadozIradConfig::cleanPath(old.substr(root.size()));
                if (record.oldName.empty())
                    record.oldName = "/";
            }
        }
    }
    if (rel.empty())
        rel = "/";
    // What the full scan never touches at the top of the trees (the state folder,
    // lost+found, the configured names), no record touches either.
    auto topIgnored = [&](const fs::path& p) {
        // Finds the first component that is not the root slash and lets it decide, so an ignored
        // name deeper in the tree is not affected. An empty path has no component and gives false,
        // which lets callers pass an old name that is not set.
        for (const fs::path& e : p)
            if (e != "/")
                return cfg.isIgnoredFilename(e.string());
        return false;
    };
    auto excluded = [&](const fs::path& p) {
        for (const fs::path& component : p)
            if (pf.isEntryExcluded(component.string()))
                return true;
        return false;
    };
    // Not copied by the replay: below a new start path (its scan copies it), ignored, outside
    // the start paths or pruned, or excluded.
    auto leftOut = [&](const fs::path& p) {
        return isNewStartPath(p) || topIgnored(p) || pf.skipFile(p) || excluded(p);
    };
    if (type == 'R' && !record.oldName.empty()) {
        // Four cases come out of this. Both names in the copy leave a rename; old in and new out
        // becomes a delete of the old name; old out and new in becomes a create; both out stays an
        // 'R' and is left to the tests below.
        const bool newOut = leftOut(rel), oldOut = leftOut(record.oldName);
        if (newOut && !oldOut) {
            rel = renamedOut(record.oldName.string());
        } else if (oldOut && !newOut) {
            // Moved into the copy: made afresh.
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Rename of %s to %s taken as a C record",
                    record.oldName, filename);
            record.oldName.clear();
            type = 'C';
        }
    }
    // Start paths name entries from the volume, as the list's paths do once the root path is off.
    if (isNewStartPath(rel)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Skipping change list entry %s because it is in a new start path\n",
                filename);
        return -1;
    }
    // No record removes or moves the copy's root (and the state folder with it). A delete
    // of the root whose source root is still there contradicts the source: the list is bad.
    const auto isRoot = [](const fs::path& p) { return ZadozIradConfig::cleanPath(p.string()) == "/"; };
    if ((type == 'D' || type == 'R') && (isRoot(rel) || (type == 'R' && isRoot(record.oldName)))) {
        if (type == 'D' && !entryExists(source_)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Ignoring delete of %s because it is the root of the backup", filename);
            return -1;
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Error: Change list record %c for %s names the root of the backup", type, filename);
        return 51;
    }
    if (topIgnored(rel) || topIgnored(record.oldName)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Ignoring %s because it is ignored", filename);
        return -1;
    }
    if (pf.skipFile(rel)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "File is not in a startpath or include pattern: %s", filename);
        return -1;
    }
    for (const fs::path& component : fs::path(rel)) {
        if (pf.isEntryExcluded(component.string())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Path is excluded: %s", filename);
            stats.files_excluded_.fetch_add(1);
            return -1;
        }
    }

    fs::path mapped;
    VolumeMapPtr vm = cfg.getVolumeMap();
    if (vm && vm->getMountPointFromPath(rel, &mapped, nullptr)) {
        record.source = mapped;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Using mountpoint %s for path %s", record.source, rel);
    } else {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "ChangeList: Using default mountpoint %s for path %s", source_, rel);
        record.source = join(source_, rel);
    }
    record.target = join(target_, rel);
    // From here on the old name is a path in the copy. The source is known by the new name alone,
    // since the rename has already happened there.
    if (!record.oldName.empty())
        record.oldName = join(target_, record.oldName.string());
    record.relativePath = rel;

    if (record.isStream) {
        switch (type) {
        case 'C':
        case 'M':
        case 'P':
        case 'F':
            if (entryExists(record.source)) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                        "ChangeList: Ignoring %s because is will be handled by default stream copying", record.source);
                return -1;
            }
            // The spelling that exists on the source is carried over to the target, and the entry
            // is then treated as an ordinary file and not as a stream.
            if (entryExists(fixupColons(record.source))) {
                record.source = fixupColons(record.source);
                record.target = fixupColons(record.target);
                record.isStream = false;
            } else if (entryExists(fixupColonsWithDots(record.source))) {
                record.source = fixupColonsWithDots(record.source);
                record.target = fixupColonsWithDots(record.target);
                record.isStream = false;
            }
            break;
        case 'D':
            // A deleted entry is looked for on the copy, since the source no longer has it to tell
            // which spelling was used.
            if (entryExists(record.target)) {
                record.isStream = false;
            } else if (entryExists(fixupColons(record.target))) {
                record.source = fixupColons(record.source);
                record.target = fixupColons(record.target);
                record.isStream = false;
            } else if (entryExists(fixupColonsWithDots(record.target))) {
                record.source = fixupColonsWithDots(record.source);
                record.target = fixupColonsWithDots(record.target);
                record.isStream = false;
            } else {
                std::string last = record.target.filename().string();
                const size_t colon = last.find(':');
                last = colon == std::string::npos ? last : last.substr(colon + 1);
                if (!entryExists(record.target.parent_path() / last)) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                            "Ignoring delete of %s because it does not exist on the staging disk", filename);
                    return -1;
                }
            }
            break;
        case 'R':
            if (!entryExists(record.oldName) && entryExists(fixupColonsWithDots(record.oldName)))
                record.oldName = fixupColonsWithDots(record.oldName);
            if (!entryExists(record.target) && entryExists(fixupColonsWithDots(record.target)))
                record.target = fixupColonsWithDots(record.target);
            record.isStream = false;
            break;
        default:
            break;
        }
    }

    // Made after the colon handling, which may have changed both paths.
    record.sourceFile = std::make_shared<File>(record.source);
    record.targetFile = std::make_shared<File>(record.target);
    // A size-only run has no target: its paths would name the host's own files.
    auto loadTarget = [&](const FilePtr& file, FileMetadata::LoadFlags flags, const IOTimer& timer) {
        if (target_.empty())
            return false;
        if (flags != FileMetadata::DontThrowIfNotExists)
            return record.targetMetadata.loadAll(file, flags, timer);
        // Below a file of the copy (a folder the list makes in its place) nothing exists yet.
        if (record.targetMetadata.loadAll(file, FileMetadata::DontThrowOnFailure, timer))
            return true;
        // errno is read before clear() can disturb it. ENOTDIR means that a parent of the target
        // is a file in the copy, as when "/t/a" is a file and "/t/a/x" is asked for. For another
        // error the load is repeated with the caller's flags, so that it is reported in the way
        // the caller asked for.
        const bool absent = errno == ENOENT || errno == ENOTDIR;
        record.targetMetadata.clear();
        return absent ? false : record.targetMetadata.loadAll(file, flags, timer);
    };

    auto classifyCreate = [&](bool genericMessage) -> int {
        switch (record.sourceMetadata.fileType) {
        case FileMetadata::TypeFile:
        case FileMetadata::Fifo: // made, or skipped, by the analyzer as the full scan does
        case FileMetadata::UnsupportedFileType:
        case FileMetadata::BlockDevice:
            record.type = WorkItemData::CreateFile;
            return 0;
        case FileMetadata::Directory:
            record.type = WorkItemData::CreateDirectory;
            return 0;
        case FileMetadata::SymlinkFile:
        case FileMetadata::SymlinkDirectory:
            record.type = WorkItemData::CreateSymlink;
            return 0;
        default:
            if (genericMessage)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unknown file type %d for %s\n",
                        static_cast<int>(record.sourceMetadata.fileType), record.source);
            else
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unknown file type %d for %s",
                        static_cast<int>(record.sourceMetadata.fileType), record.source);
            return 46;
        }
    };

    // The copy lacks what failed on the previous run: a change of its metadata copies it whole.
    if (type == 'P' && isSkippedFile(filename))
        type = 'C';
    switch (type) {
    case 'C':
    case 'M': {
        if (!record.sourceMetadata.loadAll(record.sourceFile, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
            // Saved at once, before other calls can change errno.
            const int err = errno;
            // An entry that is gone from the source is no failure and is passed over. Other errors
            // go to failedFile(), which may end the run.
            if (err == ENOENT || err == ENAMETOOLONG) {
                if (type == 'C')
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                            "Ignoring %s because it does not exist on the source volume: %s", record.source, LastError(err));
                else
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                            "Ignoring content change of %s because it does not exist on the source volume", record.source);
                return -1;
            }
            return failedFile(KdrError(record.source, 49, "stat failed", LastError(err)));
        }
        if (!canOpenFile(record.source, record.sourceMetadata))
            return failedFile(KdrError(record.source, 49, "Failed to open source file", LastError()));
        if (type == 'C') {
            int r = classifyCreate(true);
            if (r != 0)
                return r;
        } else {
            record.type = record.sourceMetadata.fileType == FileMetadata::Directory ? WorkItemData::ChangeMetadata
                                                                                     : WorkItemData::ChangeContent;
        }
        // A target that is absent is normal here: for 'C' it is the usual case, and for 'M' the
        // file is then copied whole.
        loadTarget(record.targetFile, FileMetadata::DontThrowIfNotExists, stats.statTargetTiming());
        if (!analyzedAsInScan(record.type, record.sourceMetadata))
            updateExamined(record);
        break;
    }
    case 'P':
        if (!record.sourceMetadata.loadAll(record.sourceFile, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
            const int err = errno;
            // Unreadable, as for the other records: a failed file that the error threshold judges.
            if (err != ENOENT && err != ENAMETOOLONG)
                return failedFile(KdrError(record.source, 49, "stat failed", LastError(err)));
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Ignoring metadata change of %s because it does not exist on the source volume", record.source);
            return -1;
        }
        if (notCopied(record.sourceMetadata)) {
            // Never copied, so there is no target to update: the analyzer skips it.
            record.type = WorkItemData::ChangeContent;
            loadTarget(record.targetFile, FileMetadata::DontThrowIfNotExists, stats.statTargetTiming());
            break;
        }
        record.type = WorkItemData::ChangeMetadata;
        loadTarget(record.targetFile, FileMetadata::DefaultLoadFlags, stats.statTargetTiming());
        updateExamined(record);
        break;
    case 'R': {
        if (!record.sourceMetadata.loadAll(record.sourceFile, FileMetadata::DontThrowOnFailure, stats.statSourceTiming())) {
            const int err = errno;
            if (err != ENOENT && err != ENAMETOOLONG)
                return failedFile(KdrError(record.source, 49, "stat failed", LastError(err)));
            // The new name moved on (renamed again, or with a folder above it): the copy's
            // old entry takes the new name, for the records that move it on from there.
            record.sourceMetadata.clear();
            if (!loadTarget(std::make_shared<File>(record.oldName), FileMetadata::DontThrowIfNotExists, IOTimer())) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                        "Ignoring rename of %s to %s because neither exists: %s", record.oldName, record.target,
                        LastError(err));
                return -1;
            }
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "ChangeList: %s was renamed to %s, which no longer exists on the source volume", record.oldName,
                    record.target);
            // With the source metadata cleared, trackRename() enters the new name as an orphan,
            // and the pass after the list deletes it if nothing has moved it on.
            record.type = WorkItemData::Rename;
            return 0;
        }
        if (!canOpenFile(record.source, record.sourceMetadata)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Ignoring rename of %s to %s because the original file was not backed up because it cannot be opened: %s",
                    record.oldName, record.target, LastError());
            return -1;
        }
        if (notCopied(record.sourceMetadata)) {
            // Nothing of it is copied: what the old name holds on the target goes, as in a scan.
            record.target = record.oldName;
            record.targetFile = std::make_shared<File>(record.target);
            record.oldName.clear();
            if (!loadTarget(record.targetFile, FileMetadata::DontThrowIfNotExists, stats.statTargetTiming()))
                return -1;
            record.type = WorkItemData::Delete;
            return 0;
        }
        // Loads the target metadata from the old name, because that entry is the one which stands
        // at the target path once the rename has run. enqueueWorkItems() compares it with the
        // source to decide whether the content must be copied too.
        if (loadTarget(std::make_shared<File>(record.oldName), FileMetadata::DontThrowIfNotExists,
                       stats.statTargetTiming())) {
            record.type = WorkItemData::Rename;
        } else {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "ChangeList: File %s was renamed to %s but it does not exist, copying file", record.oldName, record.target);
            int r = classifyCreate(false);
            if (r != 0)
                return r;
            // The new name may be there already (the list replayed a second time): the
            // create then updates it as for a 'C' record.
            loadTarget(record.targetFile, FileMetadata::DontThrowIfNotExists, stats.statTargetTiming());
        }
        break;
    }
    case 'D':
        if (!record.isStream &&
            !loadTarget(record.targetFile, FileMetadata::DontThrowIfNotExists, IOTimer())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Ignoring delete of %s because it does not exist on the staging disk", record.target);
            return -1;
        }
        record.type = WorkItemData::Delete;
        return 0;
    case 'F':
        // A full scan is not passed over like a single entry: a missing source, or one that is not
        // a folder, ends the run with 46.
        if (!record.sourceMetadata.loadAll(record.sourceFile, FileMetadata::DontThrowIfNotExists, IOTimer())) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "ChangeList: Full scan requested on %s but source directory does not exist", record.source);
            return 46;
        }
        if (record.sourceMetadata.fileType != FileMetadata::Directory) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "ChangeList: Full scan requested on %s but source file is not a directory (type=%s)", record.source,
                    record.sourceMetadata.toString());
            return 46;
        }
        record.type = WorkItemData::FullScan;
        return 0;
    default:
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unrecognized record type %c for filename: %s", type, filename);
        return 46;
    }

    // The include patterns judge the last name alone and leave folders out, because a folder with
    // a name that does not match can still hold files that do.
    if (record.type != WorkItemData::Delete && record.sourceMetadata.fileType != FileMetadata::Directory) {
        if (!pf.isEntryIncluded(fs::path(rel).filename().string())) {
            // If the patterns take a.doc but not a.tmp or b.tmp, a rename of a.doc to a.tmp
            // deletes the copy of a.doc, while one of b.tmp to a.tmp is passed over.
            if (record.type == WorkItemData::Rename && pf.isEntryIncluded(record.oldName.filename().string())) {
                // Renamed to a name the patterns leave out: the copy of the old name goes.
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                        "ChangeList: Rename of %s to %s taken as a D record", record.oldName, filename);
                record.target = record.oldName;
                record.targetFile = std::make_shared<File>(record.target);
                record.oldName.clear();
                record.type = WorkItemData::Delete;
                return 0;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Path is not included: %s\n", filename);
            return -1;
        }
    }
    return 0;
}

// Builds the chain for one record and hands it to the queue in a single call. Failures are -1,
// which run() turns into 46, and positive codes end the run. The record is changed on the way: its
// type and target metadata are adjusted when the old entry has to go first.
int ChangeListProcessor::enqueueWorkItems(ChangeRecord& record, uint64_t dependency, uint64_t& lastWorkItemId) {
    ZadozIradConfig& cfg = config();
    statistics& stats = cfg.stats();
    std::vector<WorkItemPtr> items;
    if (target_.empty() && record.type != WorkItemData::FullScan) {  // size-only: nothing is changed
        lastWorkItemId = kNoWorkItem;
        return 0;
    }

    // To be called after the checks below have settled the type and the target metadata, as both
    // go into the item's data.
    auto makeData = [&]() {
        auto data = std::make_shared<WorkItemData>(record.source, record.target, record.sourceFile, record.targetFile,
                                                   record.sourceMetadata, record.targetMetadata);
        data->setChangeType(record.type);
        return data;
    };
    // A target with a delete still pending is gone by the time these items run.
    const std::vector<uint64_t> pendingDeletes =
        record.type == WorkItemData::Delete ? std::vector<uint64_t>() : deletesCovering(record.target);
    // Cleared metadata makes the target count as absent, so the record makes it afresh, and its
    // first item is tied to the pending deletes further down. A delete record takes no part in
    // this because makeDelete() finds these dependencies itself.
    if (!pendingDeletes.empty())
        record.targetMetadata.clear();
    // An entry of another type in the target's place goes first, as a scan would remove it:
    // the list may name the new entry without a delete of the old one.
    const FileMetadata::FileType sourceType = record.sourceMetadata.fileType;
    const bool analyzed = analyzedAsInScan(record.type, record.sourceMetadata);
    if (!analyzed && record.targetMetadata.level != FileMetadata::NoMetadata &&
        record.sourceMetadata.level != FileMetadata::NoMetadata &&
        (record.type == WorkItemData::CreateFile || record.type == WorkItemData::ChangeContent ||
         record.type == WorkItemData::CreateDirectory || record.type == WorkItemData::CreateSymlink ||
         record.type == WorkItemData::ChangeMetadata) &&
        record.sourceMetadata.shouldDeleteAndReCopy(record.targetMetadata)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Type changed, delete %s\n", record.target);
        // Not built by makeDelete(), so deletes_ does not name a path that the next items of this
        // chain make again. The chain itself keeps the order between the two.
        addDependOnPrevious(items, std::make_shared<DeleteWorkItem>(record.target, 0));
        record.targetMetadata.clear();
        // Nothing is left to update once the old entry is gone, so an update becomes a create. If
        // the copy holds a file where the source now has a folder, a 'P' record turns into
        // CreateDirectory.
        if (record.type == WorkItemData::ChangeMetadata || record.type == WorkItemData::ChangeContent)
            record.type = sourceType == FileMetadata::Directory ? WorkItemData::CreateDirectory
                          : sourceType == FileMetadata::TypeFile ? WorkItemData::CreateFile
                                                                 : WorkItemData::CreateSymlink;
    }
    // A copy that is one file with the copies of other names while its source is not linked:
    // what is written into it, data or metadata, would be theirs too. It goes and is made
    // afresh on its own.
    if (!record.isStream && record.targetMetadata.level >= FileMetadata::BasicMetadata &&
        record.sourceMetadata.level >= FileMetadata::BasicMetadata && sourceType == FileMetadata::TypeFile &&
        record.targetMetadata.fileType == FileMetadata::TypeFile && record.sourceMetadata.linkCount < 2 &&
        record.targetMetadata.linkCount >= 2 &&
        (record.type == WorkItemData::CreateFile || record.type == WorkItemData::ChangeContent ||
         record.type == WorkItemData::ChangeMetadata)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Linked copy changed, delete %s\n", record.target);
        // With a link count of 1 on the source and 2 on the copy, the copy is replaced; with 2 on
        // both sides it is updated in place and the link is kept. After the delete, even a change
        // of metadata needs the content again, hence CreateFile.
        addDependOnPrevious(items, std::make_shared<DeleteWorkItem>(record.target, 0));
        record.targetMetadata.clear();
        record.type = WorkItemData::CreateFile;
    }
    const bool targetLoaded = record.targetMetadata.level != FileMetadata::NoMetadata;

    switch (record.type) {
    case WorkItemData::CreateFile:
    case WorkItemData::ChangeContent: {
        if (analyzed) {
            // FIFOs (and a changed link) are made by the analyzer, as in a full scan.
            FileMetadata sourceMetadata = record.sourceMetadata, targetMetadata = record.targetMetadata;
            AnalyzeOp op = NoChange;
            KdrError result = FileAnalyzer::analyze(items, record.source, record.target, sourceMetadata, targetMetadata,
                                                    op, 0);
            if (result.error() > 0)
                return -1;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: New file %s\n", record.source);
            break;
        }
        if (haveMatchingContent(record)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Metadata changed on %s", record.source);
            addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(makeData()));
            break;
        }
        const bool sourceIsDir = record.sourceMetadata.fileType == FileMetadata::Directory;
        // Opened here and shared with the items through their data, so an unreadable file shows up
        // before the copy is touched.
        if (record.sourceMetadata.canOpen() &&
            !record.sourceFile->open(sourceIsDir ? File::DirReadWrite : File::Read, File::OpenExisting, 0,
                                     stats.openSourceTiming())) {
            const LastError err;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open %s: %s\n", record.source, err);
            int r = failedFile(KdrError(record.source, 60, "Failed to open source file", err));
            // Above zero the failure ends the run. Otherwise the function returns before put(), so
            // the items gathered so far, which can include a delete of the old copy, are dropped
            // and the copy keeps what it had.
            if (r > 0)
                return r;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Ignoring open failure on %s\n", record.source);
            return 0;
        }
        if (targetLoaded && record.targetMetadata.canOpen()) {
            const bool targetIsDir = record.targetMetadata.fileType == FileMetadata::Directory;
            // The open is tried for both types, but its failure counts only for a content change.
            // A create goes on and leaves the target to CreateFileWorkItem.
            if (!record.targetFile->open(targetIsDir ? File::DirReadWrite : File::ReadWrite, File::OpenExisting, 0,
                                         stats.openTargetTiming()) &&
                record.type == WorkItemData::ChangeContent) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open %s: %s\n", record.target, LastError());
                return -1;
            }
        }
        auto data = makeData();
        if (data->didTargetExist())
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Contents changed in %s\n", record.source);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: New file %s\n", record.source);
        // The order matters: the file must exist before blocks are written into it, and the
        // metadata comes last because writing changes the modification time. The block range runs
        // from 0 to the full size.
        addDependOnPrevious(items, std::make_shared<CreateFileWorkItem>(data));
        addDependOnPrevious(items, std::make_shared<CopyBlocksWorkItem>(data, 0, data->getSize()));
        addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(data));
        break;
    }
    case WorkItemData::CreateDirectory: {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Create directory %s\n", record.source);
        auto data = makeData();
        if (!targetLoaded) {
            addDependOnPrevious(items, std::make_shared<CreateDirWorkItem>(data));
        } else {
            data->setDidTargetExist(true);
        }
        addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(data));
        break;
    }
    case WorkItemData::CreateSymlink: {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Create symlink %s\n", record.source);
        auto data = makeData();
        if (targetLoaded)
            data->setDidTargetExist(true);
        addDependOnPrevious(items, std::make_shared<SymlinkWorkItem>(data));
        break;
    }
    case WorkItemData::Delete: {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Delete %s", record.target);
        addDependOnPrevious(items, makeDelete(record.target, record.isStream ? DeleteWorkItem::FileIsStream : 0));
        break;
    }
    case WorkItemData::ChangeMetadata:
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Metadata changed on %s\n", record.source);
        addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(makeData()));
        break;
    case WorkItemData::Rename: {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "ChangeList: Rename %s to %s\n", record.oldName, record.target);
        addDependOnPrevious(items, std::make_shared<RenameWorkItem>(record.oldName, record.target));
        const FileMetadata::FileType t = record.sourceMetadata.fileType;
        if (t == FileMetadata::TypeFile) {
            auto data = makeData();
            // targetMetadata describes the entry under its old name. A file that was renamed but
            // not edited gets two items, the rename and the metadata; one that was also edited
            // gets a copy of its blocks in between, which has to follow the rename because it
            // writes to the new name.
            if (!targetLoaded || record.sourceMetadata.didContentsChange(record.targetMetadata) != FileMetadata::ContentNoChanges)
                addDependOnPrevious(items, std::make_shared<CopyBlocksWorkItem>(data, 0, data->getSize()));
            addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(data));
        } else if (t == FileMetadata::Directory || t == FileMetadata::SymlinkFile || t == FileMetadata::SymlinkDirectory) {
            addDependOnPrevious(items, std::make_shared<UpdateMetadataWorkItem>(makeData()));
        }
        break;
    }
    case WorkItemData::FullScan: {
        // The records before it go first: the scan compares against their result, and would
        // otherwise make again what their items are still making.
        if (!WorkItem::waitUntilAllComplete(stop_)) {
            lastWorkItemId = kNoWorkItem;
            return 0;
        }
        // Tested after the wait, because the folder may have been made by an item that was still
        // queued before it.
        if (!target_.empty() && !entryExists(record.target)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "ChangeList: Full Scan Directory %s doesn't exist", record.target);
            return 46;
        }
        FilesystemProcessor scan(source_, target_, record.relativePath, workQueue_);
        scan.setTraverseFilesystems(false);
        int r = runScan(scan);
        if (r != 0)
            return r;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "ChangeList: Waiting for WorkItems to complete from full scan of %s [%s]",
                record.relativePath, record.source);
        // The next records are judged against the result of the scan, so its items have to be done
        // first. That leaves no item to wait for, hence kNoWorkItem.
        WorkItem::waitUntilAllComplete(stop_);
        lastWorkItemId = kNoWorkItem;
        return 0;
    }
    default:
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "enqueueWorkItem: unrecognized change type %s for %s\n",
                std::to_string(static_cast<int>(record.type)), record.source);
        return -1;
    }

    // Outside dependencies go on the first item, and the chain carries them to the rest. They have
    // to be in place before put(), since a worker may take the item as soon as it is queued.
    if (!items.empty()) {
        if (dependency != kNoWorkItem)
            items.front()->addDependency(dependency);
        items.front()->addDependency(pendingDeletes);
    }
    lastWorkItemId = items.empty() ? kNoWorkItem : items.back()->getId();
    // A folder's times change again as entries are made in it: only a file's are final.
    lastSetsMetadata_ = !items.empty() && dynamic_cast<UpdateMetadataWorkItem*>(items.back().get()) != nullptr &&
                        record.sourceMetadata.fileType != FileMetadata::Directory;
    if (!workQueue_->put(items)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to enqueue work items\n");
        return -1;
    }
    return 0;
}

// May be called from another thread while run() is busy. Under the lock the flag is set and the
// stop is then passed on to a scan in progress, because that scan is a producer of its own with
// its own stop().
void ChangeListProcessor::stop() {
    std::lock_guard<std::mutex> lock(scanLock_);
    WorkProducer::stop();
    if (scan_)
        scan_->stop();
}

int ChangeListProcessor::runScan(WorkProducer& scan) {
    {
        std::lock_guard<std::mutex> lock(scanLock_);
        // Test and assignment share the lock with stop(): either the flag is seen here and the
        // scan does not start, or stop() finds scan_ set and stops it. Without the lock a stop
        // could fall between the two and be lost.
        if (stop_)
            return 0;
        scan_ = &scan;
    }
    // The scan is a local object of the caller, so the pointer must be cleared on return and on an
    // exception alike; otherwise stop() could reach a destroyed scan.
    struct Clear {
        ChangeListProcessor& self;
        ~Clear() {
            std::lock_guard<std::mutex> lock(self.scanLock_);
            self.scan_ = nullptr;
        }
    } clear{*this};
    // Runs without the lock held, so that stop() can get in while the scan works. A 250 is taken
    // for the effect of the stop and turned into 0, but without a stop it is handed on.
    const int r = scan.run();
    return r == 250 && stop_ ? 0 : r;
}

// Makes the folders that lead to each new start path on the target, then scans the start path.
// Returns 0, 46 when a folder cannot be made or given its metadata, or the result of the scan.
int ChangeListProcessor::scanNewStartPaths() {
    ZadozIradConfig& cfg = config();
    VolumeMapPtr vm = cfg.getVolumeMap();
    for (const fs::path& start : cfg.pathFilter().getNewStartPaths()) {
        // The full scan never copies the top-level names it ignores (the state folder among
        // them); a start path below one of them is no part of the copy either.
        const std::string rel = relativeText(start);
        if (!rel.empty() && cfg.isIgnoredFilename(rel.substr(0, rel.find('/')))) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "New start path %s is not part of the copy, it will not be scanned",
                    start);
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "New start path %s will be scanned", start);
        fs::path sourceStartDir = source_, targetStartDir = target_, startPathSoFar;
        // A size-only run has no target to create the start path on.
        for (const fs::path& component : target_.empty() ? fs::path() : start) {
            // For "/a/b" the passes cover "/", "/a" and "/a/b", so missing parents are made from
            // the top down, as mkdir creates one level at a time.
            startPathSoFar /= component;
            fs::path mapped;
            if (vm && vm->getMountPointFromPath(startPathSoFar, &mapped, nullptr)) {
                sourceStartDir = mapped;
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "ChangeList: Using mountpoint %s for path %s",
                        sourceStartDir, startPathSoFar);
            } else {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "ChangeList: Using default mountpoint %s for path %s",
                        sourceStartDir, startPathSoFar);
                // Continues from the folder of the pass before, mapped or not: with "/a" mapped to
                // "/mnt/x" and no mapping for "/a/b", the source is "/mnt/x/b".
                sourceStartDir = join(sourceStartDir, component.string());
            }
            targetStartDir = join(targetStartDir, component.string());
            // Only a folder that is made here gets the source's metadata at this point. One that
            // exists already is left as it is.
            if (targetpath::mkdir(targetStartDir, 0755) == 0) {
                auto sourceFile = std::make_shared<File>(sourceStartDir);
                auto targetFile = std::make_shared<File>(targetStartDir);
                if (!sourceFile->open(File::Read, File::OpenExisting, 0, IOTimer())) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open new source start path directory %s: %s\n",
                            sourceStartDir, LastError());
                    return 46;
                }
                if (!targetFile->open(File::DirReadWrite, File::OpenExisting, 0, IOTimer())) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open new target start path directory %s: %s\n",
                            targetStartDir, LastError());
                    return 46;
                }
                FileMetadata md;
                if (!md.loadAll(sourceFile, FileMetadata::DontThrowOnFailure, IOTimer())) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "Failed to load metadata for new source start path directory %s: %s\n", sourceStartDir,
                            LastError());
                    return 46;
                }
                md.save(targetFile, FileMetadata::All);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Created and updated metadata for directory %s\n",
                        targetStartDir);
            } else if (errno == EEXIST) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "Directory %s already exists\n", targetStartDir);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create new start path directory %s: %s\n",
                        targetStartDir, LastError());
                return 46;
            }
        }
        FilesystemProcessor scan(source_, target_, start, workQueue_);
        int r = runScan(scan);
        // A failing scan ends the loop, so the start paths after it are not scanned and run() does
        // not open the list.
        if (r != 0)
            return r;
    }
    return 0;
}

