#include "zerizoze/agent/src/scanfs/IndexFile.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include <unistd.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"

namespace {

const size_t kBufferLength = 1048576;
const unsigned kGzipBuffer = 524288;

bool endsWithGz(const std::string& name) {
  return name.size() >= 3 && ::strcasecmp(name.c_str() + name.size() - 3, ".gz") == 0;
}

}  // namespace

OutputFileInfo::OutputFileInfo(const std::string& filename) : filename_(filename), useZlib_(endsWithGz(filename)) {}

IndexFile::IndexFile(const std::string& path, uint64_t maxSize)
    : maxOutputSize_(maxSize),
      file_(new OutputFileInfo(path)),
      buffer_(new char[kBufferLength]),
      bufferLength_(kBufferLength) {}

IndexFile::~IndexFile() { close(); }

int IndexFile::start() {
  if (!file_) return 1;
  if (!file_->useZlib_ && file_->filename_ == "-") {
    file_->fp_ = stdout;
  } else {
    const int fd = output_.open(file_->filename_);
    if (fd >= 0 && file_->useZlib_) {
      file_->gp_ = gzdopen(fd, "wb");
      if (file_->gp_) gzbuffer(file_->gp_, kGzipBuffer);
    } else if (fd >= 0) {
      file_->fp_ = ::fdopen(fd, "wb");
    }
    if (fd >= 0 && !file_->gp_ && !file_->fp_) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
  if (!file_->gp_ && !file_->fp_) {
    LastError e;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open output file %s for writing: %s",
            file_->filename_.c_str(), e.c_str());
    file_.reset();
    return 1;
  }
  write("INDEX_START\n");
  write("FULL\n");
  write("#OP SIZE CRTIME MTIME TYPE PATH\n");
  return 0;
}

bool IndexFile::write(const char* data, size_t length) {
  if (length > bufferLength_ - bufferStart_ && !flush()) return false;
  if (length > bufferLength_) {
    // Larger than the whole buffer: written through once the buffer is empty.
    size_t done = 0;
    if (file_ && file_->gp_) {
      const int n = gzwrite(file_->gp_, data, static_cast<unsigned>(length));
      done = n > 0 ? static_cast<size_t>(n) : 0;
    } else if (file_ && file_->fp_) {
      done = std::fwrite(data, 1, length, file_->fp_);
    }
    if (done != length) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ERROR: Failed to write %u bytes to the index file", length);
      return false;
    }
  } else {
    std::memcpy(buffer_.get() + bufferStart_, data, length);
    bufferStart_ += length;
  }
  currentSize_ += length;
  return !exceededMaxFileSize();
}

bool IndexFile::write(const char* text) { return write(text, std::strlen(text)); }

bool IndexFile::write(const std::string& text) { return write(text.data(), text.size()); }

bool IndexFile::writeEntry(const std::string& volume, const std::string& path, uint64_t size, int64_t crtime,
                           int64_t mtime, char fileType) {
  if (!volume.empty() && (volume.back() == '/' || volume.back() == '\\')) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ERROR: %s: volume must not end with a path separator",
            "writeEntry");
    return false;
  }
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ERROR: %s: path must start with a path separator", "writeEntry");
    return false;
  }
  // A line feed would end the record early and forge the next one.
  if (path.find('\n') != std::string::npos || volume.find('\n') != std::string::npos) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ERROR: %s: path must not contain a line feed", "writeEntry");
    return false;
  }
  char fixed[128];
  const int n = std::snprintf(fixed, sizeof fixed, "C %" PRIu64 " %" PRId64 " %" PRId64 " %c ", size, crtime, mtime,
                              fileType);
  return write(fixed, static_cast<size_t>(n)) && write(volume) && write(path) && write("\n", 1);
}

bool IndexFile::flush() {
  size_t done = 0;
  if (bufferStart_ == 0) return true;
  if (file_ && file_->gp_) {
    const int n = gzwrite(file_->gp_, buffer_.get(), static_cast<unsigned>(bufferStart_));
    done = n > 0 ? static_cast<size_t>(n) : 0;
  } else if (file_ && file_->fp_) {
    done = std::fwrite(buffer_.get(), 1, bufferStart_, file_->fp_);
  }
  if (done < bufferStart_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ERROR: Failed to write %u bytes to the index file", bufferStart_);
    return false;
  }
  bufferStart_ = 0;
  return true;
}

int IndexFile::stop() {
  write("INDEX_END\n");
  // Bytes that did not reach an open output leave a truncated index: not a success.
  const bool flushed = flush() || !file_;
  if (file_ && file_->gp_) {
    const int rc = gzflush(file_->gp_, Z_FINISH);
    if (rc != Z_OK) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to flush the index file: %d", rc);
      return 1;
    }
  } else if (file_ && file_->fp_) {
    if (std::fflush(file_->fp_) != 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to flush the index file: %d", errno);
      return 1;
    }
  }
  return flushed ? 0 : 1;
}

void IndexFile::close() {
  if (!file_) return;
  if (file_->gp_) gzclose(file_->gp_);
  if (file_->fp_ && file_->fp_ != stdout) std::fclose(file_->fp_);
  file_.reset();
}
