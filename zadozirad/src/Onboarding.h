#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

// The checkpoint of a time-limited onboarding copy: which directories (by their path relative
// to the source root, no leading or trailing "/") are copied completely, so that a later run
// can skip them.
class Onboarding {
public:
    // Texts copied into large pages, so that very many short strings cost few allocations.
    class StringPool {
    public:
        explicit StringPool(size_t pageSize) : pageSize_(pageSize) {}
        StringPool(const StringPool&) = delete;
        StringPool& operator=(const StringPool&) = delete;

        // The stored copy, NUL-terminated; valid until clear().
        const char* store(const std::string& text);
        void clear() { pages_.clear(); }

    private:
        struct Page {
            size_t length;
            size_t fill;
            std::unique_ptr<char[]> bytes;
        };
        size_t pageSize_;
        std::list<Page> pages_;
    };

    class TestHook {
    public:
        void setOnboardingTimeoutFilename(const std::string& name) { filename_ = name; }
        const std::string& getOnboardingTimeoutFilename() const { return filename_; }
        void registerCallback(std::function<void()> cb) { callback_ = std::move(cb); }
        // Runs the callback when the scan meets the hook's file name; true when it ran.
        bool notifyFilenameForOnboardingTimeout(const std::string& name) const {
            if (!callback_ || filename_.empty() || name != filename_)
                return false;
            callback_();
            return true;
        }

    private:
        std::string filename_;
        std::function<void()> callback_;
    };

    struct DirData {
        bool bComplete = false;
        bool bDone = false;
        std::set<std::string> subdirs;
        std::set<std::string> completedSubDirs;
        // An entry of it failed and was passed over: it is not copied whole, so a later run
        // must not skip it.
        bool bEntryFailed = false;

        void complete() { bComplete = true; }
        void complete(const std::string& subdir) { completedSubDirs.insert(subdir); }
        void addSubdir(const std::string& name) { subdirs.insert(name); }
        bool isDone() const { return !bEntryFailed && bComplete && completedSubDirs == subdirs; }
    };

    Onboarding();

    void init(const boost::filesystem::path& checkpointFile, bool reset);
    bool wasDone(const boost::filesystem::path& key) const;
    size_t wasDoneCount() const { return alreadyDone_.size(); }
    void startDir(const boost::filesystem::path& key);
    void completeDir(const boost::filesystem::path& key);
    // An entry of the directory failed and the run went on without it: neither the
    // directory nor any directory above it becomes done in this run.
    void entryFailed(const boost::filesystem::path& key);
    void flush();

    TestHook test;

private:
    struct CStrLess {
        bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
    };

    void load();
    void save(bool force);
    static std::string escape(const boost::filesystem::path& key);
    static std::string unescape(const std::string& line);

    std::mutex mutex_;
    std::map<std::string, DirData> dirDatas_;
    boost::filesystem::path checkpointFile_;
    StringPool stringPool_;
    std::set<const char*, CStrLess> alreadyDone_;
    std::chrono::steady_clock::time_point lastSaveTime_{};
};
