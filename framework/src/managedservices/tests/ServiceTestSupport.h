/*
 * A step is followed from the queue to its verdict: runStep hands an event to the queueing call,
 * takes an ExecutionContext from that event, then takes the final ExecutionResult from the future
 * held in that context. Both waits are bounded, so a step that gives no answer ends in a
 * recognisable code instead of a hung test. Running brackets the stretch of a test in which the
 * service thread works. The volume fakes answer with codes the test sets and write mounts and
 * unmounts to a Journal that the test owns and that has to outlive them.
 */
#pragma once
// Shared by the service tests: a job session, running a service for a test, taking a
// queued step's context and final result with a time limit, and volume fakes that
// record what was done to them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/src/JobSession.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/tests/TestJournal.h"
#include "framework/src/ProviderManagedService.h"
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/LiveVolumeGroup.h"
#include "framework/src/volumes/RestoreStagingVolume.h"

namespace svctest {

// The condition is tried before the clock is looked at, so it runs at least once and an already
// true condition succeeds even with a limit of zero. The steady clock keeps the limit independent
// of changes to the system time.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class FakeSession : public StubJobSession {
public:
    void setCancelRequested() override { cancelled = true; }
    bool isCancelRequested() const override { return cancelled; }
    std::string getLocalIPAddr() const override { return "192.0.2.7"; }

    // Atomic, so that one thread can request the cancel while another polls for it without a data
    // race.
    std::atomic<bool> cancelled{false};
};

// Starts the service and stops it (waiting for its thread) when the test is done.
class Running {
public:
    // Returns only once the service reports ready or the wait has run out. The checks are EXPECT
    // because the ASSERT macros return from the function, which a constructor does not allow; a
    // failed start is therefore recorded and the test goes on.
    explicit Running(BaseService& service) : service_(service) {
        EXPECT_EQ(0, service_.start());
        EXPECT_TRUE(waitFor([&] { return service_.IsServiceReady(); }));
    }
    // Waiting here keeps the service thread from outliving what the hooks use, provided that the
    // service and the captured locals are declared before the Running object.
    ~Running() {
        service_.stop();
        EXPECT_TRUE(waitFor([&] { return service_.IsServiceStopped(); }));
    }

private:
    BaseService& service_;
};

// The ACE future takes an absolute point in time, not a duration, hence the current time plus ten
// seconds.
inline bool takeContext(AsyncEvent<ExecutionContext>& event, ExecutionContext& context) {
    ACE_Time_Value limit = ACE_OS::gettimeofday() + ACE_Time_Value(10);
    return event.future().get(context, &limit) == 0;
}

// A context without a future result gives false instead of a null dereference.
inline bool takeFinal(const ExecutionContext& context, ExecutionResult& result) {
    ACE_Time_Value limit = ACE_OS::gettimeofday() + ACE_Time_Value(10);
    return context.getFutureResult() && context.getFutureResult()->future().get(result, &limit) == 0;
}

// Queues one step through `queue` (given the event, returns the step's own result) and
// hands back the step's final result; FAILED 99999 when it never came.
inline ExecutionResult runStep(const std::function<int(AsyncEvent<ExecutionContext>*)>& queue) {
    AsyncEvent<ExecutionContext> event;
    int rc = queue(&event);
    // A refused step fails the test here, besides yielding 99999. A test that expects a refusal
    // has to queue the step itself.
    EXPECT_EQ(0, rc);
    ExecutionContext context;
    ExecutionResult result(99999);
    if (rc != 0 || !takeContext(event, context) || !takeFinal(context, result)) return ExecutionResult(99999);
    return result;
}

using Journal = ::testsupport::Journal;

class FakeLiveVolume : public LiveVolume {
public:
    FakeLiveVolume(const std::string& id, Journal& journal) : journal_(journal) { setVolUuid(id); }

    bool isLogVolume() override { return logVolume; }
    bool hasLogVolume() override { return !logVolumeOf.empty(); }
    bool isUnknownFstype() override { return unknownFs; }
    bool isASMVolume() override { return asm_; }
    std::string uniqueId() override { return "uid-" + getVolUuid(); }
    // Built like uniqueId, so the two can be compared: with logVolumeOf "log" this gives
    // "uid-log", the uniqueId of the fake created with id "log".
    std::string logvolUuid() override { return logVolumeOf.empty() ? "" : "uid-" + logVolumeOf; }
    std::string getCurrentVolMetadata() override {
        ++metadataReads;
        return "<volume/>";
    }
    using MountableVolume::mountVolume;
    using MountableVolume::unmountVolume;
    // The using declarations above keep the base overloads callable, which this override would
    // otherwise hide. The entry for mount point "/m", log "/l" and unlock true reads "mount /m /l
    // unlock"; the fourth argument leaves no trace.
    int mountVolume(const std::string& mp, const std::string& log, bool unlock, bool) override {
        journal_.add("mount " + mp + (log.empty() ? "" : " " + log) + (unlock ? " unlock" : ""));
        return mountRc;
    }
    int unmountVolume(const std::string& mp, bool lock, bool force) override {
        // Written before the code is returned, so a failing unmount shows up in the journal too.
        journal_.add("unmount " + mp + (lock ? " lock" : "") + (force ? " force" : ""));
        return unmountRc;
    }

    bool logVolume = false;
    bool unknownFs = false;
    bool asm_ = false;
    std::string logVolumeOf;  // id of this volume's log volume
    int mountRc = 0;
    int unmountRc = 0;
    int metadataReads = 0;

private:
    Journal& journal_;
};

class FakeLiveGroup : public LiveVolumeGroup {
public:
    void add(std::shared_ptr<LiveVolume> v) { liveVolumes_.push_back(std::move(v)); }
};

class FakeStagingVolume : public RestoreStagingVolume {
public:
    FakeStagingVolume(const std::string& id, Journal& journal) : journal_(journal) { setVolUuid(id); }

    using MountableVolume::mountVolume;
    using MountableVolume::unmountVolume;
    // Shows the options in force at the time of the mount: after updateMountOptions("ro") the
    // entry is "mount /m ro". The log argument and the flags are ignored.
    int mountVolume(const std::string& mp, const std::string&, bool, bool) override {
        journal_.add("mount " + mp + (options.empty() ? "" : " " + options));
        return mountRc;
    }
    int unmountVolume(const std::string& mp, bool, bool force) override {
        journal_.add("unmount " + mp + (force ? " force" : ""));
        return unmountRc;
    }
    int updateMountOptions(const std::string& o) override {
        // Replaces the earlier options; nothing is appended.
        options = o;
        return 0;
    }

    std::string options;
    int mountRc = 0;
    int unmountRc = 0;

private:
    Journal& journal_;
};

}  // namespace svctest
