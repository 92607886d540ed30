#include "zadozirad/src/FileListProcessor.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

TEST_F(Trees, FileListCopiesTheSetAndClearsTheRest) {
    write(src_ / "a/b/c.txt", "c");
    write(src_ / "a/d.txt", "short");
    write(src_ / "a/unlisted", "u");
    write(tgt_ / "a/d.txt", "a much longer old copy");
    write(tgt_ / "a/stale", "s");
    write(tgt_ / "z/zz", "z");
    fs::create_symlink("/etc", tgt_ / "a/link");
    write(tgt_ / ".keldora/state", "kept");
    config().pathFilter().addFile(src_ / "a/b/c.txt");
    config().pathFilter().addFile(src_ / "a/d.txt");
    ASSERT_TRUE(config().pathFilter().resolveFiles());
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_EQ(read(tgt_ / "a/b/c.txt"), "c");
    EXPECT_EQ(read(tgt_ / "a/d.txt"), "short");
    EXPECT_FALSE(fs::exists(tgt_ / "a/stale"));
    EXPECT_FALSE(fs::exists(tgt_ / "a/unlisted"));
    EXPECT_FALSE(fs::exists(tgt_ / "z"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tgt_ / "a/link"))); // the link goes, not /etc
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_EQ(read(tgt_ / ".keldora/state"), "kept");
}

