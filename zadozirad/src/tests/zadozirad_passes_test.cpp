// The pass loop of a run: the delete-only retry when the staging disk is full.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;

namespace {

const char kDeleteOnlyStart[] = "The staging disk is full, starting a delete-only pass";
const char kDeleteOnlyDone[] = "Delete-only pass succeeded, running full scan again";
const char kRestartHint[] = "Restart-Hint:";

class ZadozIradPasses : public ::testing::Test {
protected:
    void SetUp() override {
        KeldoraSingleton<ZadozIradConfig>::free();
        run_.reset(new SC_ZadozIrad::impl());
    }
    void TearDown() override {
        run_.reset();
        KeldoraSingleton<ZadozIradConfig>::free();
    }
    // Runs the loop with the given pass results; records the delete-only flag each pass saw.
    int passes(std::deque<int> results) {
        seen_.clear();
        run_->passRunner_ = [this, results]() mutable {
            seen_.push_back(run_->props_.isDeleteOnly());
            int rc = results.front();
            results.pop_front();
            return rc;
        };
        LogCapture capture;
        int rc = run_->runPasses();
        log_ = capture.text();
        return rc;
    }
    bool logged(const std::string& s) const { return log_.find(s) != std::string::npos; }

    std::unique_ptr<SC_ZadozIrad::impl> run_;
    std::vector<bool> seen_;
    std::string log_;
};

}  // namespace

TEST_F(ZadozIradPasses, FullDiskRunsDeleteOnlyThenNormalAgain) {
    for (int full : {20, 67, 74}) {
        EXPECT_EQ(passes({full, 0, 0}), 0) << full;
        EXPECT_EQ(seen_, (std::vector<bool>{false, true, false})) << full;
        EXPECT_TRUE(logged("Running in delete-only mode to free up more staging disk space"));
        EXPECT_TRUE(logged(kDeleteOnlyStart));
        EXPECT_TRUE(logged("Running normally after a succcessful delete-only run"));
        EXPECT_TRUE(logged(kDeleteOnlyDone));
        EXPECT_FALSE(logged(kRestartHint));
    }
    EXPECT_EQ(passes({20, 0, 5}), 5);  // the third pass's result ends the run
}

TEST_F(ZadozIradPasses, NoRetryEndsWithARestartHint) {
    struct Case {
        std::deque<int> results;
        bool bdd;
        int rc;
        size_t passesRun;
        bool hint;
    } cases[] = {
        {{0}, false, 0, 1, false},
        {{100}, false, 100, 1, false},     // onboarding time limit
        {{29}, false, 29, 1, false},       // other failures end the run at once
        {{20}, true, 20, 1, true},         // BDD jobs get no delete-only pass
        {{20, 20}, false, 20, 2, true},    // the delete-only pass itself ran out of space
        {{20, 0, 67}, false, 67, 3, true}, // so did the third pass
        {{20, 100}, false, 100, 2, false},
    };
    for (const auto& c : cases) {
        KeldoraSingleton<ZadozIradConfig>::free();
        run_.reset(new SC_ZadozIrad::impl());
        run_->props_.props().bdd_ = c.bdd;
        EXPECT_EQ(passes(c.results), c.rc) << c.results.front();
        EXPECT_EQ(seen_.size(), c.passesRun) << c.results.front();
        EXPECT_EQ(logged(kRestartHint), c.hint) << c.results.front();
        EXPECT_FALSE(logged("NTFS dedup"));
    }
}

TEST_F(ZadozIradPasses, DedupFilesExplainTheFullDisk) {
    run_->props_.props().bdd_ = true;
    run_->props_.props().source_ = "/data";
    run_->stats_.dedup_files_ = 3;
    run_->stats_.target_disk_total_ = 1610612736ULL;  // 1.5 GiB rounds away from zero
    EXPECT_EQ(passes({20}), 20);
    EXPECT_TRUE(logged("ErrorInfo: NTFS dedup files exist on /data. Setting a staging disk size larger than 2 GiB in "
                       "Advanced Settings for this application may be required."))
        << log_;
}
