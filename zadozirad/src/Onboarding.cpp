/*
 * Tracks which directories of a copy are finished, so that a later run can skip them. init loads
 * the checkpoint into alreadyDone_, which is all that wasDone consults; directories finished in
 * this run live in dirDatas_ and reach the file through save. startDir and completeDir bracket
 * each directory, and a completion climbs to every ancestor it finishes. mutex_ guards dirDatas_,
 * but wasDone reads without it, so init must be over before other threads start asking.
 */
#include "zadozirad/src/Onboarding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/StateFolder.h"

namespace {

// Tabs need no escaping here, since a checkpoint line holds a single key and no columns.
const int kEscapeFlags = EscapeHelper::NEWLINE | EscapeHelper::BACKSLASH;

// "a/b/c" gives "a/b", and "a" gives the empty string, which stands for the source root. Callers
// stop there, as the root is not tracked.
std::string parentOf(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

std::string lastComponent(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// "a//b/" becomes "a/b", while a lone "/" is left as it is. Keys are compared as plain text, so
// two spellings of a directory would otherwise be two entries.
std::string normalizeKey(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace

// Returned pointers stay valid while the pool grows, because a page's bytes are allocated once and
// never moved. alreadyDone_ depends on that, as it holds nothing but these pointers.
const char* Onboarding::StringPool::store(const std::string& text) {
    static const char empty[] = "";
    if (text.empty())
        return empty;
    const size_t need = text.size() + 1;
    Page* page = nullptr;
    // The size includes the terminating NUL: with pages of 65536 bytes, a text of 65535 characters
    // still fits a normal page and one of 65536 gets its own.
    if (need > pageSize_) {
        // A page of its own, placed first, so that the last page stays the one being filled.
        pages_.push_front(Page{need, 0, std::unique_ptr<char[]>(new char[need])});
        page = &pages_.front();
    } else {
        // If only oversized pages exist, the last one is full, so this opens a normal page as
        // well. Space left at the end of a page that is too small for the text is given up.
        if (pages_.empty() || pages_.back().length - pages_.back().fill < need)
            pages_.push_back(Page{pageSize_, 0, std::unique_ptr<char[]>(new char[pageSize_])});
        page = &pages_.back();
    }
    char* dst = page->bytes.get() + page->fill;
    std::memcpy(dst, text.c_str(), need);
    page->fill += need;
    return dst;
}

Onboarding::Onboarding() : stringPool_(65536) {}

std::string Onboarding::escape(const boost::filesystem::path& key) {
    return EscapeHelper::escapeFilename(key.string(), kEscapeFlags);
}

std::string Onboarding::unescape(const std::string& line) {
    return EscapeHelper::unescapeFilename(line, kEscapeFlags);
}

void Onboarding::init(const boost::filesystem::path& checkpointFile, bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkpointFile_ = checkpointFile;
    dirDatas_.clear();
    // Emptied before the pool, since its entries point into the pool's pages.
    alreadyDone_.clear();
    stringPool_.clear();
    // Back to the clock's epoch, so that the 30-second limit in save does not normally hold back
    // the first checkpoint.
    lastSaveTime_ = std::chrono::steady_clock::time_point{};

    if (!stateFolder().exists(checkpointFile_)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                "Onboarding: No previously saved checkpoint file exists");
        return;
    }
    // What was finished against the old snapshot says nothing about the new one. Even if the
    // removal fails, nothing is loaded and the next successful save replaces the file.
    if (reset) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                "Onboarding: Ignoring and clearing existing checkpoint file because a new NAS snapshot was created");
        if (!stateFolder().remove(checkpointFile_))
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                    "Onboarding: Unable to remove the existing checkpoint file: %s", LastError());
        return;
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Onboarding: Found previously saved checkpoint file");
    load();
}

void Onboarding::load() {
    std::string text;
    stateFolder().read(checkpointFile_, text);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string key = unescape(text.substr(start, end - start));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Onboarding: loaded %s", key);
        // Looked up by content first, so that a repeated line takes no room in the pool.
        if (alreadyDone_.count(key.c_str()) == 0)
            alreadyDone_.insert(stringPool_.store(key));
    }
    // Keep only the top-most entries: anything below a recorded directory is done with it.
    for (auto it = alreadyDone_.begin(); it != alreadyDone_.end();) {
        const std::string entry(*it);
        std::string ancestor;
        // For "a/b/c" this tests "a" and then "a/b". Cutting at slashes keeps "ab" from counting
        // as part of "a". Erasing "a/b" along the way does no harm to "a/b/c", since the "a" that
        // covers both stays.
        for (size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1)) {
            std::string prefix = entry.substr(0, slash);
            if (alreadyDone_.count(prefix.c_str())) {
                ancestor = prefix;
                break;
            }
        }
        if (!ancestor.empty()) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
                    "Onboarding: removed %s on load because its parent is already there (%s)", entry,
                    ancestor);
            it = alreadyDone_.erase(it);
        } else {
            ++it;
        }
    }
}

// Matches the exact key only. With "a" recorded, "a/b" is not reported as done, so the caller has
// to stop descending at "a".
bool Onboarding::wasDone(const boost::filesystem::path& key) const {
    if (key.empty())
        return false;
    return alreadyDone_.count(key.c_str()) != 0;
}

void Onboarding::startDir(const boost::filesystem::path& keyPath) {
    const std::string key = keyPath.string();
    if (key.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG, "Onboarding: startDir(%s)", key);
    // An entry may also exist because a child was started or entryFailed was called, so a parent
    // has to be started before its children. Starting the same key twice ends the run.
    if (dirDatas_.count(key)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Onboarding::startDir: Directory '%s' should not already be allocated", key);
        createDumpFile();
        throw ShutdownException(46);
    }
    dirDatas_[key];
    // Registers the child with its parent, which then cannot become done before the child does.
    // This must happen before the parent is completed: with no child known, its two sets are equal
    // and it would count as done at once.
    const std::string parent = parentOf(key);
    if (!parent.empty())
        dirDatas_[parent].addSubdir(lastComponent(key));
}

void Onboarding::completeDir(const boost::filesystem::path& keyPath) {
    const std::string key = keyPath.string();
    if (key.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Onboarding: completeDir(%s)", key);
    auto it = dirDatas_.find(key);
    if (it == dirDatas_.end()) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Onboarding::completeDir: Directory '%s' has not yet been allocated", key);
        createDumpFile();
        throw ShutdownException(46);
    }
    // complete() says only that the directory itself has been gone through. If subdirectories are
    // still open it stays undone, and the last of them to finish closes it in the loop below.
    DirData& d = it->second;
    d.complete();
    if (d.isDone())
        d.bDone = true;
    if (!d.bDone)
        return;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Onboarding: Directory '%s' is done", key);
    std::string name = lastComponent(key);
    std::string parent = parentOf(key);
    // Say "a" and "a/b" are complete and wait only for "a/b/c": completing that one marks "a/b"
    // done and then "a". The climb ends at the first ancestor that still lacks something.
    while (!parent.empty()) {
        DirData& p = dirDatas_[parent];
        p.complete(name);
        if (p.isDone())
            p.bDone = true;
        if (!p.bDone)
            break;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE, "Onboarding: Parent directory '%s' is done",
                parent);
        name = lastComponent(parent);
        parent = parentOf(parent);
    }
    save(false);
}

void Onboarding::entryFailed(const boost::filesystem::path& keyPath) {
    const std::string key = normalizeKey(keyPath.string());
    if (key.empty())
        return;  // the source root is never recorded
    std::lock_guard<std::mutex> lock(mutex_);
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
            "Onboarding: '%s' holds an entry that failed and stays to be scanned again", key);
    // The flag holds isDone() at false, so completeDir returns before the climb and the directory
    // is not entered in its parent's completedSubDirs. That in turn keeps the directories above it
    // open.
    DirData& d = dirDatas_[key];
    d.bEntryFailed = true;
    d.bDone = false;
}

// Skips the 30-second limit, so that directories finished since the last save reach the file.
void Onboarding::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    save(true);
}

// The caller must hold mutex_. Unless forced, a call within 30 seconds of the last save does
// nothing; what it would have written stays in dirDatas_ for the next one.
void Onboarding::save(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastSaveTime_ <= std::chrono::seconds(30))
        return;
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_DEBUG,
            "Onboarding: Starting garbage collect of in-memory directory completion state");
    // A done directory needs no entry once its parent is done, since the parent's line covers it.
    // With "a", "a/b" and "a/b/c" all done only "a" remains: "a/b" goes because "a" is done,
    // "a/b/c" because "a/b" is gone. Passes repeat until one removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        for (auto it = dirDatas_.begin(); it != dirDatas_.end();) {
            const std::string parent = parentOf(it->first);
            if (it->second.bDone && !parent.empty()) {
                auto p = dirDatas_.find(parent);
                if (p == dirDatas_.end()) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                            "Onboarding:     Removed done entry for '%s' because parent '%s' is gone",
                            it->first, parent);
                    it = dirDatas_.erase(it);
                    removed = true;
                    continue;
                }
                if (p->second.bDone) {
                    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_TRACE,
                            "Onboarding:     Removed done entry for '%s' because parent '%s' is done",
                            it->first, parent);
                    it = dirDatas_.erase(it);
                    removed = true;
                    continue;
                }
            }
            ++it;
        }
    }

    std::string content;
    // The file is rewritten whole, so entries from earlier runs must be carried over or their
    // directories would be copied again. An old "a/b" beside a new "a" is dropped at the next
    // load.
    for (const char* done : alreadyDone_)
        content += escape(normalizeKey(done)) + "\n";
    for (const auto& entry : dirDatas_)
        if (entry.second.bDone)
            content += escape(entry.first) + "\n";

    // Written beside the checkpoint and renamed over it, so that a run killed mid-write
    // leaves the previous checkpoint whole; in the job-state folder through its descriptor.
    long long written = 0;
    if (!stateFolder().write(checkpointFile_, content, true)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN,
                "Onboarding: Unable to write checkpoint file %s: %s", checkpointFile_, LastError());
    } else {
        written = static_cast<long long>(content.size());
        stateFolder().syncFolder(checkpointFile_);
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Onboarding: Wrote %,d bytes to checkpoint file (%s)",
            written, checkpointFile_);
    // Also set after a failed write, so the next unforced attempt waits 30 seconds instead of
    // coming with each finished directory.
    lastSaveTime_ = now;
}
