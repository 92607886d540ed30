#pragma once
// The index of a file-system scan: "INDEX_START", "FULL", a column line, one record per
// entry and "INDEX_END"; gzip-compressed when the name ends in ".gz"; "-" is standard
// output. Output goes through a 1 MiB buffer; an optional limit on the uncompressed size
// tells the caller when to stop.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "zerizoze/agent/src/scanfs/OutputFile.h"

struct OutputFileInfo {
  explicit OutputFileInfo(const std::string& filename);
  std::string filename_;
  bool useZlib_;
  FILE* fp_ = nullptr;
  gzFile gp_ = nullptr;
};

class IndexFile {
 public:
  IndexFile(const std::string& path, uint64_t maxSize);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // 0, or 1 when the output cannot be opened (the writer stays usable).
  int start();
  // False when refused or when the limit is now passed.
  bool write(const char* data, size_t length);
  bool write(const char* text);
  bool write(const std::string& text);
  // One record "C <size> <crtime> <mtime> <type> <volume><path>". Refused: a volume
  // ending with a separator, a path not starting with one, a path holding a line feed.
  bool writeEntry(const std::string& volume, const std::string& path, uint64_t size, int64_t crtime, int64_t mtime,
                  char fileType);
  bool exceededMaxFileSize() const { return maxOutputSize_ != 0 && currentSize_ > maxOutputSize_; }
  bool flush();
  // Trailer, flush and end of the stream: 0, or 1 when the index did not reach its output whole.
  int stop();
  // Closes without flushing; again does nothing.
  void close();
  // Removes the output file when it is still the one start() opened.
  void remove() { output_.remove(); }

  uint64_t currentSize() const { return currentSize_; }

 private:
  const uint64_t maxOutputSize_;
  uint64_t currentSize_ = 0;
  std::unique_ptr<OutputFileInfo> file_;
  scanfs::OutputFile output_;
  std::unique_ptr<char[]> buffer_;
  const size_t bufferLength_;
  size_t bufferStart_ = 0;
};
