#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "zadozirad/src/ChangeListProcessor.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

namespace {

class ChangeListProcessorTest : public Trees {
protected:
    void SetUp() override {
        Trees::SetUp();
        // The state of the previous copy: source and target alike.
        write(src_ / "d/old", "old");
        write(src_ / "keep", "keep");
        fs::create_directories(src_ / "gone/deep");
        write(src_ / "gone/deep/x", "x");
        ASSERT_EQ(runEngine(), 0) << log_.str();
        ASSERT_EQ(describe(tgt_), describe(src_));
    }
    // Replays the records (a summary is added); the run's result.
    int replay(const std::vector<std::string>& records, int deletes) {
        int data = 0;
        std::string body;
        for (const auto& r : records) {
            body += r + "\n";
            if (r[0] != '*' && r[0] != '=')
                ++data;
        }
        write(dir_ / "changes", "DOC_START 4\n" + body + "total: " + std::to_string(data) +
                                    " create: 0 delete: " + std::to_string(deletes) +
                                    " content: 0 metadata: 0 rename: 0 fullscan: 0\nDOC_END\n");
        config().props().changeList_ = (dir_ / "changes").string();
        return runEngine();
    }
};

} // namespace

TEST_F(ChangeListProcessorTest, ReplaysCreatesDeletesRenamesAndChanges) {
    fs::remove_all(src_ / "gone");
    fs::rename(src_ / "d/old", src_ / "d/renamed");
    write(src_ / "keep", "changed content");
    fs::create_directories(src_ / "new/sub");
    write(src_ / "new/sub/file", "new");
    fs::create_symlink("../keep", src_ / "new/link");
    ASSERT_EQ(::mkfifo((src_ / "new/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((src_ / "d").c_str(), 0700), 0);
    ASSERT_EQ(replay({"D\t\t/gone", "R\t/d/old\t/d/renamed", "M\t\t/keep", "C\t\t/new", "C\t\t/new/sub",
                      "C\t\t/new/sub/file", "C\t\t/new/link", "C\t\t/new/fifo",
                      // directory times after their contents (the rename inside /d too)
                      "=\t\t", "P\t\t/d", "P\t\t/new/sub", "P\t\t/new"},
                     1),
              0)
        << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));
}

TEST_F(ChangeListProcessorTest, ADeleteGoesBeforeALaterCreateOfTheSamePath) {
    fs::remove_all(src_ / "gone");
    write(src_ / "gone", "now a file");
    ASSERT_EQ(replay({"D\t\t/gone", "C\t\t/gone"}, 1), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "gone"), "now a file");
}

TEST_F(ChangeListProcessorTest, FullScanRecordsAndFormatFailures) {
    write(src_ / "gone/deep/y", "y");
    write(tgt_ / "gone/deep/stale", "s");
    ASSERT_EQ(replay({"F\t\t/gone"}, 0), 0) << log_.str();
    EXPECT_EQ(describe(tgt_), describe(src_));

    EXPECT_EQ(replay({"F\t\t/keep"}, 0), 46); // not a directory
    EXPECT_EQ(replay({"C\t\t/../../etc/passwd"}, 0), 51);
    EXPECT_EQ(replay({"C\t/a"}, 0), 51);
    EXPECT_EQ(replay({"C\t\t/keep", "D\t\t/keep"}, 1), 51);
    EXPECT_TRUE(logged("Error: Found a delete on line 1 when one is not expected"));
}

TEST_F(ChangeListProcessorTest, FailedSourceFilesAndTheErrorThreshold) {
    // A loop in a middle component makes the status call of the entry fail (ELOOP).
    fs::create_symlink("loop", src_ / "loop");
    auto& p = config().props();
    p.bdd_ = true;
    p.ignored_error_file_ = (dir_ / "errors.gz").string();
    p.ignored_error_threshold_ = 0;
    log_.str("");
    EXPECT_EQ(replay({"C\t\t/loop/x", "C\t\t/loop/y"}, 0), 49); // the failed file's code: reading failed
    EXPECT_TRUE(logged("ErrorInfo: The Backup Error Threshold is 0 but more than 0 files have failed backup.  "
                       "To see the full list, search for \"Failed file: \" in ZERIzoze.log.  "
                       "The first two files are: /loop/x, \n"))
        << log_.str();
    p.bdd_ = false;
    p.ignored_error_file_.clear();
}

TEST_F(ChangeListProcessorTest, RetriesFilesThatFailedBefore) {
    write(src_ / "failed/before", "retry me");
    gzFile f = gzopen((tgt_ / ".keldora/ignored_errors.gz").c_str(), "wb");
    const std::string line = "/failed/before\tfile\tstat failed\n";
    gzwrite(f, line.data(), static_cast<unsigned>(line.size()));
    gzclose(f);
    fs::create_directories(tgt_ / "failed");
    ASSERT_EQ(replay({}, 0), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "failed/before"), "retry me");
    EXPECT_TRUE(logged("Retrying 1 files that failed on the previous backup"));
}

