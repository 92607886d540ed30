#pragma once
// Once per agent start, in the background: brings the LUN-tracking journal up to date,
// re-creates the ASM device nodes of the appliance LUNs that carry ASM disks, waits for
// ASM, extends its disk string, replays the cluster-resource dependencies a backup left
// changed and mounts the disk groups again.

#include <boost/scoped_ptr.hpp>

#include <chrono>
#include <string>

class InitializeASM {
public:
    InitializeASM() = default;
    ~InitializeASM() = default;

    // Starts the run on a thread of its own; true whether or not the thread started.
    static bool runinitialize();
    static int run(void* object);
    static void doinitialize();
    // Writes back what the track file (kCrsDependencyTrack unless given) saved, then removes it.
    static void cleanupCRSDependencies(const std::string& track = kCrsDependencyTrack);
    static InitializeASM* getInitialize() { return monitor.get(); }
    // At agent shutdown: the run stops at its next step (a wait for ASM ends at once),
    // and the caller waits up to limit for it to end, so that nothing it uses is torn
    // down under it. False when it still runs.
    static void requestStop();
    static bool waitForEnd(std::chrono::milliseconds limit);
    // After waitForEnd said true: the run's thread is gone when this returns.
    static void joinEnded();

    static const char* const kCrsDependencyTrack;  // "/kdr/touch/.crs_dependency_track"

private:
    static boost::scoped_ptr<InitializeASM> monitor;
};
