#pragma once
// Runs a test's step while a read of a watched file waits for its data (fanotify, so root):
// the way a live file changes under the copy at a chosen moment.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Calls `onRead(n)` before the n-th read of any of `paths` gets its data; that read waits
// until it returns. ready() says whether the files are watched.
class ReadWatch {
public:
    ReadWatch(const std::vector<std::string>& paths, std::function<void(int)> onRead) : onRead_(std::move(onRead)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (fan_ < 0 || stop_ < 0) return;
        for (const std::string& p : paths)
            if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, p.c_str()) != 0) return;
        thread_ = std::thread([this] { serve(); });
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;
    ~ReadWatch() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            if (::write(stop_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "cannot stop the watcher";
            thread_.join();
        }
        if (fan_ >= 0) ::close(fan_);  // lets any read still held go on
        if (stop_ >= 0) ::close(stop_);
    }
    bool ready() const { return thread_.joinable(); }

private:
    void serve() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            struct pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            ssize_t len = ::read(fan_, buf, sizeof buf);
            if (len <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                onRead_(++reads_);
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                if (::write(fan_, &r, sizeof r) != sizeof r) ADD_FAILURE() << "cannot answer the read";
                ::close(m->fd);
            }
        }
    }

    const std::function<void(int)> onRead_;
    int reads_ = 0;
    int fan_ = -1;
    int stop_ = -1;
    std::thread thread_;
};
