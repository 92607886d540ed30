#pragma once
// Directory reading for the full scan and the change analysis: a name-by-name directory
// reader, a sorted, searchable list of a directory's names, a set of strings that reports
// repeats, and the per-inode record of hard-linked files.

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/ZadozIradConfig.h"  // IOTimer

class DirectoryEnumerator {
public:
    struct Entry {
        std::string filename;
        FileMetadata metadata;
    };

    // Lists `dir`, reached from the run's roots without following a link (TargetPath.h),
    // or the folder `dirFd` holds when one is given (`dir` then names it in messages).
    // With `judged` loaded, the folder listed must be the entry it describes (device and
    // inode): a folder or link swapped in after it was judged fails with ESTALE.
    explicit DirectoryEnumerator(const boost::filesystem::path& dir, const FileMetadata* judged = nullptr,
                                 int dirFd = -1);
    ~DirectoryEnumerator();
    DirectoryEnumerator(const DirectoryEnumerator&) = delete;
    DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

    // False at the end (errno 0) or on a failed open or read (errno set); the next call
    // starts again from the first name.
    bool next(const IOTimer& timer);
    bool next(Entry& entry, const IOTimer& timer);
    const char* getFilename() const { return filename_; }
    void getFileMetadata(FileMetadata& metadata) const { metadata.load(filetype_); }

private:
    void closeStream();

    int openDirectory() const;

    boost::filesystem::path dir_;
    bool judgedKnown_ = false;
    dev_t judgedDevice_ = 0;
    FileId_t judgedInode_ = 0;
    int dirFd_ = -1;
    int fd_ = -1;
    // Records of the last getdents64: one call lists a folder of hundreds of names.
    std::unique_ptr<char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    const char* filename_ = nullptr;
    unsigned char filetype_ = 0;
};

// Strings in pages of a fixed size; a string longer than a page gets a page of its own.
class StringPool {
public:
    explicit StringPool(size_t pageSize = 65536) : pageSize_(pageSize) {}
    ~StringPool();
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // Room for `bytes` bytes.
    char* allocate(size_t bytes);
    size_t pageCount() const { return pages_.size(); }

private:
    struct Page {
        size_t length_;
        size_t start_;
        char* data_;
    };
    size_t pageSize_;
    std::vector<Page*> pages_;
};

class DirectoryLoader {
public:
    using cookie = void*;
    static constexpr size_t INVALID_INDEX = ~static_cast<size_t>(0);

    class iterator {
    public:
        iterator(const DirectoryLoader* loader, size_t index) : loader_(loader), index_(index) {}
        const char* operator*() const;
        iterator& operator++();
        bool operator==(const iterator& o) const { return index_ == o.index_; }
        bool operator!=(const iterator& o) const { return index_ != o.index_; }

    private:
        const DirectoryLoader* loader_;
        size_t index_;
    };

    DirectoryLoader() : page_size_(65536), name_pool_(65536) {}
    DirectoryLoader(const DirectoryLoader&) = delete;
    DirectoryLoader& operator=(const DirectoryLoader&) = delete;

    void addEntry(const std::string& name);
    void doneAdding();
    cookie find(const std::string& filename);
    void removeEntry(cookie hint);
    iterator begin() const;
    iterator end() const { return iterator(this, INVALID_INDEX); }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

private:
    friend class iterator;
    struct entry {
        char deleted_;
        char name_[1];
    };
    size_t nextPresent(size_t from) const;

    size_t page_size_;
    StringPool name_pool_;
    std::vector<entry*> entries_;
    bool sorted_ = false;
};

template <typename CHAR>
class UniqueStringSet;

template <>
class UniqueStringSet<char> {
public:
    UniqueStringSet() : strings_(65536) {}
    ~UniqueStringSet();
    UniqueStringSet(const UniqueStringSet&) = delete;
    UniqueStringSet& operator=(const UniqueStringSet&) = delete;

    // True when `s` was not in the set and is now.
    bool insert(const std::string& s);
    static uint32_t hash(const std::string& s);

private:
    struct key {
        uint32_t hash;
        const char* str;
    };
    struct less {
        bool operator()(const key& a, const key& b) const {
            return a.hash != b.hash ? a.hash < b.hash : std::strcmp(a.str, b.str) < 0;
        }
    };
    // Balanced: the order in which a folder lists its names is up to whoever made them, and
    // names met in the order of their hashes would make an unbalanced tree a list.
    std::set<key, less> keys_;
    StringPool strings_;
};

// Per source inode, the first target path the run copied for a hard-linked file. An inode
// number is unique only within its file system, and a walk may cross file systems: the
// key is the device and the inode together.
class HardlinkMap {
public:
    struct Data {
        boost::filesystem::path targetFileName;
        uint64_t sourceFileId = ~static_cast<uint64_t>(0);
        uint64_t targetFileId = ~static_cast<uint64_t>(0);
        uint64_t targetDevice = ~static_cast<uint64_t>(0);
        uint32_t linkCount = 0;
        std::vector<uint64_t> workItemIds;
        std::mutex mutex_;
    };

    // Holds one record locked while it lives.
    class Entry {
    public:
        explicit Entry(Data* d) : data_(d) { data_->mutex_.lock(); }
        ~Entry() { unlock(); }
        Entry(Entry&& o) noexcept : data_(o.data_) { o.data_ = nullptr; }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Data* operator->() const { return data_; }
        void unlock() {
            if (data_) data_->mutex_.unlock();
            data_ = nullptr;
        }

    private:
        Data* data_;
    };

    Entry get(uint64_t device, uint64_t fileId);

private:
    std::map<std::pair<uint64_t, uint64_t>, Data> links_;
    std::mutex linksMutex_;
};
