/*
 * Checks the text an index writer leaves in its gzip file, byte for byte. The fixture points the
 * process-wide configuration at made-up source and target roots; a test then builds a writer on a
 * path in a temporary directory, calls start(), the write calls and stop(), and compares the
 * unzipped result with the expected header, records and footer. The source and target entries are
 * only strings here, so none of them has to exist on disk. Since the configuration outlives a
 * test, the roots are set afresh before each one.
 */
#include "qrn/common/utils/tests/GzipTestSupport.h"
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/ZadozIradConfig.h"

namespace fs = boost::filesystem;

namespace {

// The singleton is shared by the whole process, so a value set here stays in force for later tests
// until something overwrites it.
ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }


// Header of a full run started with date 0. Zero still gives a PREV_CDATE line; only -1 is shown
// to leave it out.
const char* const kHeaderFull = "INDEX_START\nFULL\nPREV_CDATE 0\n#OP SIZE CRTIME MTIME TYPE PATH\n";

class IndexFileIoTest : public ::testing::Test {
protected:
    // file_ lies two levels below the new directory and neither level is created here, so start()
    // has to make the parents itself.
    void SetUp() override {
        char tmpl[] = "/tmp/indexfileio_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "sub" / "dir" / "index.gz";
        setRoots("/data/", "/stage/fs1", "");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // An empty snapshot string also switches snapshot mode off, which undoes what an earlier test
    // set. protected_source_ is not reset here, so a test that sets it must clear it.
    static void setRoots(const char* source, const char* target, const char* snapshot) {
        config().props().source_ = source;
        config().props().target_ = target;
        config().props().snapshot_ = *snapshot != 0;
        config().props().snapshot_root_ = snapshot;
    }
    fs::path dir_, file_;
};

} // namespace

TEST_F(IndexFileIoTest, HeaderVariants) {
    // The date goes in as seconds and comes out as milliseconds: 1600000000 becomes 1600000000000.
    const struct {
        bool full;
        time_t date;
        const char* header;
    } cases[] = {
        {true, -1, "INDEX_START\nFULL\n#OP SIZE CRTIME MTIME TYPE PATH\n"},
        {true, 0, kHeaderFull},
        {false, 1600000000, "INDEX_START\nINCREMENTAL\nPREV_CDATE 1600000000000\n#OP SIZE CRTIME MTIME TYPE PATH\n"},
    };
    for (const auto& c : cases) {
        IndexFileIo index(file_, UINT64_MAX);
        index.start(c.full, c.date);
        EXPECT_EQ(index.generateFullIndex(), c.full);
        index.stop();
        index.close();
        EXPECT_EQ(gunzip(file_), std::string(c.header) + "INDEX_END\n");
    }
}

TEST_F(IndexFileIoTest, RecordsNameTheSourcePath) {
    IndexFileIo index(file_, UINT64_MAX);
    index.writeCreate('F', "/data/early", 1, -1, 1); // before start: dropped
    index.start(false, 0);
    index.writeCreate(IndexFileIo::TYPE_FILE, "/data/a file with blanks", 12, -1, 1700000000500);
    index.writeUpdateContent(IndexFileIo::TYPE_FILE, "/data/m", 3, -1, 5);
    index.writeUpdateMetadata(IndexFileIo::TYPE_DIRECTORY, "/data/d", 0, -1, 6);
    // Deletes are given as target paths and recorded as source paths: "/stage/fs1" is cut off, the
    // rest is put under "/data/", and doubled or trailing slashes vanish, giving "/data/a/b".
    index.writeDelete(IndexFileIo::TYPE_DIRECTORY, "/stage/fs1/a//b/");
    // The target root itself maps to the bare source root, "/data", without the slash the
    // configured source ends in.
    index.writeDelete(IndexFileIo::TYPE_SYMLINK, "/stage/fs1");
    index.stop();
    index.close();
    EXPECT_EQ(gunzip(file_), std::string("INDEX_START\nINCREMENTAL\nPREV_CDATE 0\n#OP SIZE CRTIME MTIME TYPE PATH\n") +
                                 "C 12 -1 1700000000500 F /data/a file with blanks\n"
                                 "M 3 -1 5 F /data/m\n"
                                 "P 0 -1 6 D /data/d\n"
                                 "D -1 -1 -1 D /data/a/b\n"
                                 "D -1 -1 -1 L /data\n"
                                 "INDEX_END\n");
}

TEST_F(IndexFileIoTest, SnapshotEntriesAreMappedOntoTheSource) {
    setRoots("/export/home", "/stage", "/snap/s1");
    IndexFileIo index(file_, UINT64_MAX);
    index.start(true, 0);
    index.writeCreate('F', "/snap/s1/u1/f", 1, -1, 2);
    index.writeCreate('D', "/snap/s1", 0, -1, 2);
    index.stop();
    // The file is read while the writer still exists and close() has not been called, so stop()
    // alone must have finished the gzip stream.
    EXPECT_EQ(gunzip(file_), std::string(kHeaderFull) + "C 1 -1 2 F /export/home/u1/f\nC 0 -1 2 D /export/home\nINDEX_END\n");
}

// A root matches only at a path component boundary: "/database/x" starts with "/data" and
// "/stage/fs10/x" with "/stage/fs1", yet both are outside. One writer serves all four cases, so a
// rejected entry must still leave it able to reject the next.
TEST_F(IndexFileIoTest, EntriesOutsideTheirRootEndTheRun) {
    IndexFileIo index(file_, UINT64_MAX);
    index.start(true, 0);
    const struct {
        char op;
        const char* entry;
    } cases[] = {{'C', "/database/x"}, {'C', "/dat"}, {'D', "/stage/fs10/x"}, {'D', "/other"}};
    for (const auto& c : cases) {
        try {
            if (c.op == 'D')
                index.writeDelete('F', c.entry);
            else
                index.writeCreate('F', c.entry, 0, -1, 0);
            ADD_FAILURE() << c.entry;
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 46) << c.entry;
        }
    }
}

TEST_F(IndexFileIoTest, RootsMatchWithoutRegardToCase) {
    setRoots("/Data", "/stage/fs1", "");
    IndexFileIo index(file_, UINT64_MAX);
    index.start(false, 0);
    index.writeCreate('F', "/data/f", 1, -1, 2);
    // A create keeps the spelling it was given, "/DATA", while the delete below is rebuilt on the
    // configured root and so reads "/Data/gone".
    index.writeCreate('D', "/DATA", 0, -1, 3);
    index.writeDelete('F', "/STAGE/Fs1/gone");
    index.stop();
    EXPECT_EQ(gunzip(file_), std::string("INDEX_START\nINCREMENTAL\nPREV_CDATE 0\n#OP SIZE CRTIME MTIME TYPE PATH\n") +
                                 "C 1 -1 2 F /data/f\n"
                                 "C 0 -1 3 D /DATA\n"
                                 "D -1 -1 -1 F /Data/gone\n"
                                 "INDEX_END\n");
}

TEST_F(IndexFileIoTest, ASourceReadThroughItsLinkIsRecordedUnderTheLink) {
    setRoots("/real/data", "/stage/fs1", "");
    config().props().protected_source_ = "/protected";
    IndexFileIo index(file_, UINT64_MAX);
    // Cleared before start(), yet the records still use "/protected": the constructor is where the
    // value is taken. Clearing it here also keeps it from reaching later tests.
    config().props().protected_source_.clear();
    index.start(false, 0);
    index.writeCreate('F', "/real/data/sub/f", 1, -1, 2);
    index.writeCreate('D', "/real/data", 0, -1, 3);
    index.writeDelete('F', "/stage/fs1/gone");
    // Entries must be named by the real source root; the name used in the records is not accepted
    // as input.
    EXPECT_THROW(index.writeCreate('F', "/protected/f", 1, -1, 2), ShutdownException);
    index.stop();
    EXPECT_EQ(gunzip(file_), std::string("INDEX_START\nINCREMENTAL\nPREV_CDATE 0\n#OP SIZE CRTIME MTIME TYPE PATH\n") +
                                 "C 1 -1 2 F /protected/sub/f\n"
                                 "C 0 -1 3 D /protected\n"
                                 "D -1 -1 -1 F /protected/gone\n"
                                 "INDEX_END\n");
}

TEST_F(IndexFileIoTest, EveryRecordIsOneWholeLine) {
    // A name may hold a line feed, and a tree may lie deeper than any fixed buffer: neither
    // may end a record early or glue the next one onto it.
    const std::string deep = "/data/" + std::string(70000, 'x');
    IndexFileIo index(file_, UINT64_MAX);
    index.start(false, 0);
    // The first two paths hold a line feed and yield no record at all, so the expected text goes
    // straight from the header to the deep path.
    index.writeCreate('F', "/data/d\nD -1 -1 -1 F /etc/passwd", 1, -1, 2);
    index.writeDelete('F', "/stage/fs1/gone\nC 999 -1 1 F /shadow");
    index.writeCreate('F', deep, 3, -1, 4);
    index.writeCreate('F', "/data/after", 5, -1, 6);
    index.stop();
    EXPECT_EQ(gunzip(file_), std::string("INDEX_START\nINCREMENTAL\nPREV_CDATE 0\n#OP SIZE CRTIME MTIME TYPE PATH\n") +
                                 "C 3 -1 4 F " + deep + "\n"
                                 "C 5 -1 6 F /data/after\n"
                                 "INDEX_END\n");
}

TEST_F(IndexFileIoTest, SizeLimit) {
    const std::string record = "C 1 -1 2 F /data/f\n";
    // The limit counts uncompressed bytes: 62 for the header, 19 for the record and 10 for the
    // footer make 91. A file of exactly that size is kept.
    const uint64_t total = std::string(kHeaderFull).size() + record.size() + std::string("INDEX_END\n").size();
    {
        IndexFileIo index(file_, total);
        index.start(true, 0);
        index.writeCreate('F', "/data/f", 1, -1, 2);
        index.stop();
        index.close();
        EXPECT_EQ(gunzip(file_), std::string(kHeaderFull) + record + "INDEX_END\n");
    }
    {
        // With a limit of 90, header and record take 81 and fit; the footer would bring it to 91.
        IndexFileIo index(file_, total - 1);
        index.start(true, 0);
        index.writeCreate('F', "/data/f", 1, -1, 2);
        EXPECT_TRUE(fs::exists(file_));
        index.stop(); // the footer passes the limit: the file goes
        EXPECT_FALSE(index.isOpen());
        EXPECT_FALSE(fs::exists(file_));
        // Once the file has been dropped, neither a further write nor close() may bring it back.
        index.writeCreate('F', "/data/g", 1, -1, 2);
        index.close();
        EXPECT_FALSE(fs::exists(file_));
    }
}

TEST_F(IndexFileIoTest, StartFailures) {
    // A bare file name has no parent directory, so start() fails at the directory step, before any
    // open.
    IndexFileIo noDir("index.gz", UINT64_MAX);
    try {
        noDir.start(true, 0);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_EQ(e.syscall(), "MakeDirectoryAll");
    }
    fs::create_directories(dir_ / "isdir.gz");
    IndexFileIo onDir(dir_ / "isdir.gz", UINT64_MAX);
    try {
        onDir.start(true, 0);
        ADD_FAILURE();
    } catch (const SC_Exc& e) {
        EXPECT_EQ(e.syscall(), "gzopen");
        EXPECT_EQ(e.filename(), (dir_ / "isdir.gz").string());
    }
}

// The destructor closes the gzip stream so that it unzips, but adds no INDEX_END; the missing
// footer tells a reader that stop() was never reached.
TEST_F(IndexFileIoTest, DestructionWithoutStopLeavesACompleteStreamWithoutFooter) {
    {
        IndexFileIo index(file_, UINT64_MAX);
        index.start(true, 0);
        index.writeCreate('F', "/data/f", 1, -1, 2);
    }
    EXPECT_EQ(gunzip(file_), std::string(kHeaderFull) + "C 1 -1 2 F /data/f\n");
}

TEST_F(IndexFileIoTest, RecordsOfPathsPastAnyBufferStayWhole) {
    // The engine walks trees deeper than a path can name in one call.
    std::string deep = "/data";
    while (deep.size() < 70000) deep += "/" + std::string(250, 'd');
    IndexFileIo index(file_, UINT64_MAX);
    index.start(false, 0);
    index.writeCreate('D', deep, 0, -1, 1);
    // substr(5) drops "/data", so the entry lies under the target root and must come back as the
    // deep source path plus "/f".
    index.writeDelete('F', "/stage/fs1" + deep.substr(5) + "/f");
    index.writeCreate('F', "/data/after", 1, -1, 2);
    index.stop();
    const std::vector<std::string> want = {"INDEX_START", "INCREMENTAL", "PREV_CDATE 0", "#OP SIZE CRTIME MTIME TYPE PATH",
                                           "C 0 -1 1 D " + deep, "D -1 -1 -1 F " + deep + "/f",
                                           "C 1 -1 2 F /data/after", "INDEX_END"};
    std::vector<std::string> got;
    std::string text = gunzip(file_), sizes;
    for (size_t at = 0, lf; at < text.size(); at = lf + 1) {
        lf = text.find('\n', at);
        // A last piece without a line feed is kept as a line of its own, so a cut-off record shows
        // up in the comparison.
        if (lf == std::string::npos) lf = text.size();
        got.push_back(text.substr(at, lf - at));
        sizes += " " + std::to_string(got.back().size());
    }
    // Comparing inside EXPECT_TRUE makes a failure print the line lengths instead of paths of
    // 70,000 characters.
    EXPECT_TRUE(got == want) << "line lengths:" << sizes;
}

TEST_F(IndexFileIoTest, APathHoldingALineFeedGetsNoRecord) {
    // A folder named "a<LF>D -1 -1 -1 F " holding etc/passwd would forge a delete of /etc/passwd.
    const std::string forged = "/data/a\nD -1 -1 -1 F /etc/passwd";
    for (bool full : {true, false}) {
        IndexFileIo index(file_, UINT64_MAX);
        // Date -1 leaves out PREV_CDATE in incremental mode as well, so both headers differ only
        // in their second line.
        index.start(full, -1);
        index.writeCreate('D', "/data/a\nD -1 -1 -1 F ", 0, -1, 1);
        index.writeCreate('F', forged, 1, -1, 1);
        index.writeUpdateContent('F', forged, 1, -1, 1);
        // A line feed at the very end of a name is enough to drop the record, as it would leave an
        // empty line behind.
        index.writeUpdateMetadata('F', "/data/trailing\n", 1, -1, 1);
        index.writeDelete('F', "/stage/fs1/a\nD -1 -1 -1 F /etc/passwd");
        index.writeCreate('F', "/data/kept", 2, -1, 3);
        index.stop();
        EXPECT_EQ(gunzip(file_), std::string("INDEX_START\n") + (full ? "FULL\n" : "INCREMENTAL\n") +
                                     "#OP SIZE CRTIME MTIME TYPE PATH\nC 2 -1 3 F /data/kept\nINDEX_END\n")
            << full;
    }
}
