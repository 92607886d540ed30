#pragma once

#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

// Writes the copy engine's index file: one gzip stream of text lines, "INDEX_START", the
// kind, an optional "PREV_CDATE", the column line, one record per created, changed or
// deleted entry and "INDEX_END". Records arrive from many threads; one lock keeps lines whole.
class IndexFileIo {
public:
    static const char TYPE_FILE = 'F';
    static const char TYPE_DIRECTORY = 'D';
    static const char TYPE_SYMLINK = 'L';

    IndexFileIo(const boost::filesystem::path& filename, uint64_t maxUncompressedSize);
    ~IndexFileIo();
    IndexFileIo(const IndexFileIo&) = delete;
    IndexFileIo& operator=(const IndexFileIo&) = delete;

    // Creates the file and writes the header; a previous date of -1 writes no "PREV_CDATE".
    void start(bool full, time_t previousBackupDate);
    void writeCreate(char type, const boost::filesystem::path& entry, uint64_t size, int64_t crtime,
                     int64_t mtime);
    void writeUpdateContent(char type, const boost::filesystem::path& entry, uint64_t size,
                            int64_t crtime, int64_t mtime);
    void writeUpdateMetadata(char type, const boost::filesystem::path& entry, uint64_t size,
                             int64_t crtime, int64_t mtime);
    // `targetEntry` is a path in the target; the record names it on the source.
    void writeDelete(char type, const boost::filesystem::path& targetEntry);
    void stop();
    void close();

    bool isOpen() const;
    bool generateFullIndex() const { return bFullIndex_; }

private:
    void write(char op, char type, const boost::filesystem::path& entry, int64_t size,
               int64_t crtime, int64_t mtime);
    void write(const char* line);

    mutable std::mutex mutex_;
    boost::filesystem::path filename_;
    gzFile file_ = nullptr;
    bool bStarted_ = false;
    bool bFullIndex_ = false;
    std::string sourcePath_;
    std::string targetPath_;
    std::string snapshotPath_;
    std::string readPath_;  // the source folder read, when that is not sourcePath_ itself
    uint64_t uncompressedSize_ = 0;
    uint64_t maxUncompressedSize_;
};
