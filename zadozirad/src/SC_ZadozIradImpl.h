#pragma once
// The run object of the copy engine process; internal to the engine (and its tests).

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_ZadozIrad.h"
#include "zadozirad/src/ZadozIradConfig.h"

// Makes and runs the work engine for one pass; its result code.
int runCopyPass();

class SC_ZadozIrad::impl {
public:
    using path = boost::filesystem::path;

    impl() : passRunner_(runCopyPass), props_(KeldoraSingleton<ZadozIradConfig>::ref()), stats_(props_.stats()) {}
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    int initialize(int argc, char** argv);
    int execute();

    // Job state in the job-state folder.
    void loadCounts();
    void saveCounts();
    static void writeStrings(const path& file, const std::vector<std::string>& lines);
    static void writeStrings(const path& file, const std::vector<path>& paths);
    static void readStrings(const path& file, std::set<std::string>& out);
    static void readStrings(const path& file, std::set<path>& out);

    // Access checks before the copy, and the vanished-snapshot check after a failure.
    void checkReadWriteAccess();
    int checkIfSnapshotDeleted() const;

    // Body of the progress thread; ends once done_mutex_ can be locked.
    void doReportProgress();
    // One progress line; state carried between lines of the same thread.
    struct ProgressState {
        int line = 0;
        double shownPercent = 0.0;
        unsigned long long lastExamined = 0;
        std::string lastExaminedText;
        time_t start = 0;
    };
    std::string formatProgressLine(ProgressState& st, time_t now);

    // Summary lines at the end of a completed run.
    void printSummary();

    // Up to three passes of the work engine, with the delete-only retry.
    int runPasses();
    // Makes and runs the work engine for one pass (replaced by tests).
    std::function<int()> passRunner_;

    ZadozIradConfig& props_;
    statistics& stats_;
    std::timed_mutex done_mutex_;

private:
    void sizeSourceAndTarget();
};

// Waits while the marker file exists (a regular file owned by root).
void pauseZadozIrad(const std::string& markerFile);

// True when a marker the engine honours is present: a regular file owned by root.
bool isRootOwnedMarker(const std::string& markerFile);
