#include "qrn/common/utils/CaptureStdHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/atomic.hpp>
#include <boost/bind/bind.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread.hpp>

#include "qrn/common/utils/KeldoraLogger.h"

void CaptureStdHandle::registerOriginal(int stdFd, int origFd) {
    KeldoraLogger::setCapturedStdHandle(stdFd, origFd);
}

namespace {

struct StreamInfo {
    explicit StreamInfo(FILE* stream)
        : stream_(stream), origFd_(-1), readFd_(-1), writeFd_(-1), stop_(false), callback_(nullptr) {}
    ~StreamInfo();

    FILE* stream_;
    int origFd_;
    int readFd_;
    int writeFd_;
    boost::atomic<bool> stop_;
    boost::shared_ptr<boost::thread> thread_;
    CaptureCallback callback_;
};

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

StreamInfo::~StreamInfo() {
    if (thread_ && thread_->joinable()) {
        stop_ = true;
        if (::write(writeFd_, "dtor", 4) < 0) {
            // The reader ends on its own once the pipe fails.
        }
        thread_->join();
        thread_.reset();
    }
}

StreamInfo stdOutStreamInfo(stdout);
StreamInfo stdErrStreamInfo(stderr);

int pipe(int* readFd, int* writeFd) {
    int fds[2];
    const int rc = ::pipe(fds);
    if (rc != 0) {
        *readFd = -1;
        *writeFd = -1;
        return rc;
    }
    *readFd = fds[0];
    *writeFd = fds[1];
    return 0;
}

void deliver(StreamInfo* pSi, const std::string& line) {
    CaptureCallback callback = pSi->callback_;
    if (callback != nullptr) {
        try {
            callback(line);
        } catch (...) {
            // A failing consumer must not end the capture.
        }
    }
}

void pipeReader(StreamInfo* pSi) {
    char buffer[4096];
    std::string pending;
    for (;;) {
        const ssize_t n = ::read(pSi->readFd_, buffer, sizeof(buffer));
        if (pSi->stop_) {
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the pipe is unusable: end rather than spin
        }
        if (n == 0) {
            return;  // every write end is closed
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            const size_t newline = pending.find('\n', start);
            if (newline == std::string::npos) {
                break;
            }
            // The same pieces as a line whose end comes in a later read; a line of
            // exactly the limit stays whole.
            while (newline - start > CAPTURE_MAX_LINE) {
                deliver(pSi, pending.substr(start, CAPTURE_MAX_LINE));
                start += CAPTURE_MAX_LINE;
            }
            deliver(pSi, pending.substr(start, newline - start));
            start = newline + 1;
        }
        pending.erase(0, start);
        // A line that never ends is handed on in bounded pieces. One of exactly the limit
        // waits for its newline, which may be next.
        while (pending.size() > CAPTURE_MAX_LINE) {
            deliver(pSi, pending.substr(0, CAPTURE_MAX_LINE));
            pending.erase(0, CAPTURE_MAX_LINE);
        }
    }
}

int captureStdHandle(StreamInfo& si, CaptureCallback callback) {
    if (si.callback_ != nullptr) {
        return CAPTURE_ALREADY_CAPTURED;
    }
    if (si.stream_ == nullptr) {
        return CAPTURE_INVALID_STREAM;
    }
    const int fd = ::fileno(si.stream_);
    if (fd < 0) {
        return CAPTURE_INVALID_FD;
    }
    si.origFd_ = ::dup(fd);
    if (si.origFd_ == -1) {
        return CAPTURE_DUP_FAILED;
    }
    if (pipe(&si.readFd_, &si.writeFd_) != 0) {
        closeIfOpen(si.origFd_);
        return CAPTURE_PIPE_FAILED;
    }
    ::fcntl(si.readFd_, F_SETFD, FD_CLOEXEC);
    std::fflush(si.stream_);
    if (::dup2(si.writeFd_, fd) == -1) {
        closeIfOpen(si.readFd_);
        closeIfOpen(si.writeFd_);
        closeIfOpen(si.origFd_);
        return CAPTURE_DUP2_FAILED;
    }
    si.callback_ = callback;
    try {
        si.thread_.reset(new boost::thread(boost::bind(&pipeReader, &si)));
    } catch (const std::exception&) {
        // No reader: put the descriptor back rather than let writers fill the pipe.
        ::dup2(si.origFd_, fd);
        closeIfOpen(si.readFd_);
        closeIfOpen(si.writeFd_);
        closeIfOpen(si.origFd_);
        si.callback_ = nullptr;
        return CAPTURE_PIPE_FAILED;
    }
    CaptureStdHandle::registerOriginal(fd, si.origFd_);
    std::setvbuf(si.stream_, nullptr, _IONBF, 0);
    return CAPTURE_SUCCESS;
}

void restoreStdHandle(StreamInfo& si) {
    if (si.callback_ == nullptr) {
        return;
    }
    const int fd = ::fileno(si.stream_);
    std::fflush(si.stream_);
    ::dup2(si.origFd_, fd);
    CaptureStdHandle::registerOriginal(fd, -1);
    si.stop_ = true;
    if (::write(si.writeFd_, "stop", 4) < 0) {
        // The reader ends on its own once the pipe fails.
    }
    if (si.thread_ && si.thread_->joinable()) {
        si.thread_->join();
    }
    si.stop_ = false;
    si.thread_.reset();
    closeIfOpen(si.readFd_);
    closeIfOpen(si.writeFd_);
    closeIfOpen(si.origFd_);
    si.callback_ = nullptr;
}

}  // namespace

int captureStdOut(CaptureCallback callback) {
    return captureStdHandle(stdOutStreamInfo, callback);
}

int captureStdErr(CaptureCallback callback) {
    return captureStdHandle(stdErrStreamInfo, callback);
}

void restoreStdOut() {
    restoreStdHandle(stdOutStreamInfo);
}

void restoreStdErr() {
    restoreStdHandle(stdErrStreamInfo);
}
