#pragma once
// Points inside the copy work where a test may step in. Nothing happens unless a hook is
// installed.

#include <atomic>
#include <cstdint>
#include <functional>

#include "zadozirad/src/File.h"

class TestHook {
public:
    enum Point {
        CreateFilePreCreate,
        CopyBlocksPreReadSource,
        CopyBlocksPreReadTarget,
        CopyBlocksPreWriteTarget,
        WorkerLeaving,  // an I/O worker leaves the run; no file, the offset is its result
    };
    using Function = std::function<void(Point, const FilePtr&, uint64_t)>;

    static void doHook(Point point, const FilePtr& file, uint64_t offset) {
        if (!enabled().load(std::memory_order_relaxed)) return;
        Function& f = hook();
        if (f) f(point, file, offset);
    }
    // Installed before a run starts and removed after it; not while items run.
    static void install(Function f) {
        hook() = std::move(f);
        enabled().store(static_cast<bool>(hook()));
    }

private:
    static std::atomic<bool>& enabled() {
        static std::atomic<bool> e{false};
        return e;
    }
    static Function& hook() {
        static Function f;
        return f;
    }
};
