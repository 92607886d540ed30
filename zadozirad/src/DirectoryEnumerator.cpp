/*
 * Lists directories straight from the kernel and provides the containers that hold names and link
 * data during a scan. DirectoryEnumerator walks one directory through a buffer that it refills as
 * needed. DirectoryLoader and UniqueStringSet keep their text in a StringPool, whose memory does
 * not move and is freed only with the pool, so plain pointers into it stay good. A DirectoryLoader
 * has to be filled, then sorted by doneAdding, and only then searched. HardlinkMap is shared
 * between threads and looks up its records under a lock.
 */
#include "zadozirad/src/DirectoryEnumerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/TargetPath.h"

// DirectoryEnumerator

namespace {

constexpr size_t kDirBufferSize = 64 * 1024;

// Matches the record layout that getdents64 writes. d_name runs on past its one declared element
// up to a zero byte, and d_reclen gives the distance to the next record.
struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

}  // namespace

DirectoryEnumerator::DirectoryEnumerator(const boost::filesystem::path& dir, const FileMetadata* judged, int dirFd)
    : dir_(dir), dirFd_(dirFd) {
    // The identity is kept only if the metadata was really loaded and describes a directory;
    // otherwise openDirectory has nothing to check against.
    if (judged && judged->level >= FileMetadata::BasicMetadata && judged->fileType == FileMetadata::Directory) {
        judgedKnown_ = true;
        judgedDevice_ = judged->device;
        judgedInode_ = judged->fileId;
    }
}

// Opens the directory and checks device and inode on the open descriptor, so a directory swapped
// in under the same name is refused with ESTALE. Opening "." through dirFd_ gives a separate read
// position and leaves the caller's descriptor open.
int DirectoryEnumerator::openDirectory() const {
    const int fd = dirFd_ >= 0 ? ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : targetpath::open(dir_, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 || !judgedKnown_) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != judgedDevice_ || st.st_ino != judgedInode_) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

DirectoryEnumerator::~DirectoryEnumerator() { closeStream(); }

void DirectoryEnumerator::closeStream() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    pos_ = end_ = 0;
    filename_ = nullptr;
}

// Moves to the next name and returns false both at the end and on failure: errno is 0 at the end
// and holds the error otherwise. The stream is closed by then, so a further call starts the
// listing again. filename_ points into buffer_ and is good only until the next call.
bool DirectoryEnumerator::next(const IOTimer& timer) {
    if (fd_ < 0) {
        fd_ = openDirectory();
        if (fd_ < 0) return false;
        if (!buffer_) buffer_.reset(new char[kDirBufferSize]);
    }
    IOTimer& t = const_cast<IOTimer&>(timer);
    for (;;) {
        if (pos_ >= end_) {
            t.start();
            const long n = ::syscall(SYS_getdents64, fd_, buffer_.get(), kDirBufferSize);
            // Saved at once, because the timer and the close may change errno before it is handed
            // to the caller.
            const int err = n < 0 ? errno : 0;
            t.success();
            if (n <= 0) {
                closeStream();
                errno = err;
                return false;
            }
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const Dirent64* d = reinterpret_cast<const Dirent64*>(buffer_.get() + pos_);
        pos_ += d->d_reclen;
        // Drops "." and ".." only; a name such as ".x" or "..x" is kept.
        if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
        filename_ = d->d_name;
        filetype_ = 0;  // entries are taken as untyped, as on the original platform
        return true;
    }
}

bool DirectoryEnumerator::next(Entry& entry, const IOTimer& timer) {
    if (!next(timer)) return false;
    entry.filename = filename_;
    entry.metadata = FileMetadata();
    entry.metadata.load(filetype_);
    return true;
}

// StringPool

StringPool::~StringPool() {
    for (Page* p : pages_) {
        delete[] p->data_;
        delete p;
    }
}

// Cuts pieces from the last page without any alignment, so it suits character data only. With
// pages of 100 bytes, 90 of them used, a request for 20 starts a new page and the 10 left over
// stay unused.
char* StringPool::allocate(size_t bytes) {
    if (bytes > pageSize_) {
        Page* p = new Page{bytes, bytes, new char[bytes]};
        // An oversized page is full from the start. It goes to the front so that the partly used
        // page stays last and keeps serving small requests.
        pages_.insert(pages_.begin(), p);
        return p->data_;
    }
    if (pages_.empty() || pages_.back()->length_ - pages_.back()->start_ < bytes) {
        Page* p = new Page{pageSize_, 0, new char[pageSize_]};
        pages_.push_back(p);
    }
    Page* p = pages_.back();
    char* r = p->data_ + p->start_;
    p->start_ += bytes;
    return r;
}

// DirectoryLoader

void DirectoryLoader::addEntry(const std::string& name) {
    const size_t n = name.size();
    // One byte for the deleted_ mark, the name and its zero byte: "abc" takes 5 bytes.
    char* mem = name_pool_.allocate(n + 2);
    mem[0] = 0;
    std::memcpy(mem + 1, name.c_str(), n + 1);
    entries_.push_back(reinterpret_cast<entry*>(mem));
}

// Sorts by byte value, the same order that find searches by. It sorts only once, so all names must
// be added before.
void DirectoryLoader::doneAdding() {
    if (sorted_) return;
    std::sort(entries_.begin(), entries_.end(),
              [](const entry* a, const entry* b) { return std::strcmp(a->name_, b->name_) < 0; });
    sorted_ = true;
}

namespace {
// Folds repeated slashes and drops one at the end: "a//b/" becomes "a/b", while "/" stays as it
// is.
std::string normalizeName(const char* s) {
    std::string r;
    for (const char* p = s; *p; ++p) {
        if (*p == '/' && !r.empty() && r.back() == '/') continue;
        r += *p;
    }
    if (r.size() >= 2 && r.back() == '/') r.pop_back();
    return r;
}
}  // namespace

DirectoryLoader::cookie DirectoryLoader::find(const std::string& filename) {
    if (!sorted_) {
        // An empty list is in order by nature, so a search in it needs no doneAdding.
        if (entries_.empty()) {
            sorted_ = true;
        } else {
            int err = errno;
            throw SC_ExcT<SC_OP_FAILED>(
                SC_FormatT<SC_OP_FAILED>(err).init("Cannot find() on an unsorted DirectoryLoader"), __FILE__,
                __LINE__);
        }
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), filename.c_str(),
                               [](const entry* e, const char* s) { return std::strcmp(e->name_, s) < 0; });
    if (it == entries_.end()) return nullptr;
    // Names read from a folder hold no '/': the texts compare as they are.
    if (std::strchr((*it)->name_, '/') == nullptr && filename.find('/') == std::string::npos)
        return std::strcmp((*it)->name_, filename.c_str()) == 0 ? *it : nullptr;
    if (normalizeName((*it)->name_) == normalizeName(filename.c_str())) return *it;
    return nullptr;
}

// Only marks the entry, so other cookies stay valid. Iteration skips it, but find still returns
// it.
void DirectoryLoader::removeEntry(cookie hint) {
    if (hint) static_cast<entry*>(hint)->deleted_ = 1;
}

size_t DirectoryLoader::nextPresent(size_t from) const {
    for (size_t i = from; i < entries_.size(); ++i)
        if (!entries_[i]->deleted_) return i;
    return INVALID_INDEX;
}

DirectoryLoader::iterator DirectoryLoader::begin() const { return iterator(this, nextPresent(0)); }

const char* DirectoryLoader::iterator::operator*() const { return loader_->entries_[index_]->name_; }

DirectoryLoader::iterator& DirectoryLoader::iterator::operator++() {
    index_ = index_ == INVALID_INDEX ? INVALID_INDEX : loader_->nextPresent(index_ + 1);
    return *this;
}

// UniqueStringSet<char>

UniqueStringSet<char>::~UniqueStringSet() = default;

uint32_t UniqueStringSet<char>::hash(const std::string& s) {
    uint32_t h = 0;
    for (char ch : s) {
        // The cast to signed char makes the hash the same on platforms where plain char is
        // unsigned: byte FF adds -1 on both.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
        h += (h << 10);
        h ^= (h >> 6);
    }
    if (!s.empty()) {
        h += (h << 3);
        h ^= (h >> 11);
        h += (h << 15);
    }
    return h;
}

bool UniqueStringSet<char>::insert(const std::string& s) {
    // This key borrows the caller's text for the lookup; only a new string is copied into the
    // pool, so duplicates cost no memory.
    const key k{hash(s), s.c_str()};
    auto at = keys_.lower_bound(k);
    if (at != keys_.end() && !less()(k, *at))
        return false;
    const char* copy = "";
    if (!s.empty()) {
        char* pooled = strings_.allocate(s.size() + 1);
        std::memcpy(pooled, s.c_str(), s.size() + 1);
        copy = pooled;
    }
    keys_.insert(at, key{k.hash, copy});
    return true;
}

// HardlinkMap

HardlinkMap::Entry HardlinkMap::get(uint64_t device, uint64_t fileId) {
    Data* d;
    {
        std::lock_guard<std::mutex> g(linksMutex_);
        // Creates the record on first use. Its address stays valid after the lock is released,
        // since the standard maps do not move their elements when others are added.
        d = &links_[std::make_pair(device, fileId)];
    }
    return Entry(d);
}
