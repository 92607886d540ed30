// Summary lines of a completed copy run.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;

namespace {

class ZadozIradSummary : public ::testing::Test {
protected:
    void SetUp() override {
        KeldoraSingleton<ZadozIradConfig>::free();
        run_.reset(new SC_ZadozIrad::impl());
        cfg().props().source_ = dir_.path();
        cfg().props().target_ = dir_.path();
    }
    void TearDown() override {
        run_.reset();
        KeldoraSingleton<ZadozIradConfig>::free();
    }
    ZadozIradConfig& cfg() { return run_->props_; }
    statistics& stats() { return run_->stats_; }

    // The message part of every line, without the logger's header and blank lines.
    std::vector<std::string> summary() {
        LogCapture log;
        LogCapture::logger().enableLogHeader(false);
        run_->printSummary();
        LogCapture::logger().enableLogHeader(true);
        std::vector<std::string> lines;
        std::istringstream in(log.text());
        std::string l;
        while (std::getline(in, l))
            if (!l.empty()) lines.push_back(l);
        return lines;
    }
    static bool contains(const std::vector<std::string>& lines, const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }

    TempDir dir_;
    std::unique_ptr<SC_ZadozIrad::impl> run_;
};

}  // namespace

TEST_F(ZadozIradSummary, FileCopyLinesInOrder) {
    statistics& s = stats();
    s.dirs_examined_ = 3;
    s.files_examined_ = 10;
    s.bytes_examined_ = 4000;
    s.dirs_created_ = 2;
    s.dirs_skipped_ = 1;
    s.copied_ = 4;
    s.bytes_copied_ = 1000;
    s.bytes_ignored_ = 7;
    s.hardlinked_ = 5;
    s.files_updated_metadata_ = 6;
    s.files_updated_metadata_reason_[FileMetadata::MetadataMtimeChange] = 6;
    s.dirs_updated_metadata_ = 0;
    s.files_deleted_ = 8;
    s.dirs_deleted_ = 9;
    s.renamed_ = 11;
    s.files_excluded_ = 12;
    s.files_pruned_ = 13;
    s.read_source_total_ = 123456;
    s.read_source_count_ = 10;

    std::vector<std::string> lines = summary();
    const std::string mtimeLine =
        std::string("   File metadata updated due to ") +
        FileMetadata::toString(FileMetadata::MetadataMtimeChange) + ": 6";
    const std::vector<std::string> expected = {
        "Examined 3 directories",
        "Examined 10 files (4000 bytes)",
        "Created 2 directories",
        "Skipped 1 directories completed in a previous onboarding job",
        "Copied 4 files (1000 bytes)",
        "Ignored 7 bytes due to low-splash",
        "Data Change: 25.00%",
        "Hardlinked 5 files",
        "Updated metadata for 6 files",
        mtimeLine,
        "Updated metadata for 0 directories",
        "Deleted 8 files",
        "Deleted 9 directories",
        "Renamed 11 entries",
        "Excluded 12 files",
        "Pruned 13 files",
        "Source read times: 123 ms total, 10 reads, 12.3 ms average",
        "Target read times: 0 ms total, 0 reads, 0 ms average",
        "Target write times: 0 ms total, 0 writes, 0 ms average",
        "Source enum times: 0 ms total, 0 calls, 0 ms average",
        "Target enum times: 0 ms total, 0 calls, 0 ms average",
        "Source stat times: 0 ms total, 0 calls, 0 ms average",
        "Target stat times: 0 ms total, 0 calls, 0 ms average",
        "Source open times: 0 ms total, 0 calls, 0 ms average",
        "Target open times: 0 ms total, 0 calls, 0 ms average",
    };
    ASSERT_GE(lines.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    EXPECT_EQ(lines[expected.size()].rfind("Application-Reserved-size: ", 0), 0u);
    EXPECT_EQ(lines[expected.size() + 1].rfind("Application-size: ", 0), 0u);
}

TEST_F(ZadozIradSummary, OptionalLines) {
    auto& p = cfg().props();
    p.bSizeOnly_ = true;
    p.cifs_ = true;
    p.bdd_ = true;
    stats().bytes_examined_with_slack_ = 8192;
    stats().force_alloc_bytes_ = 4096;
    stats().files_copied_acls_ = 1;
    stats().dirs_copied_acls_ = 2;
    stats().acl_copy_total_ = 2500;
    stats().acl_copy_count_ = 2;
    std::vector<std::string> lines = summary();
    EXPECT_TRUE(contains(lines, "Byte count with files rounded up to 4K: 8192 bytes"));
    EXPECT_TRUE(contains(lines, "Copied ACLs on 1 files and 2 directories"));
    EXPECT_TRUE(contains(lines, "Wrote 4096 bytes to force VHDX block allocation"));
    EXPECT_TRUE(contains(lines, "Copy ACL times: 2 ms total, 2 calls, 1.2 ms average"));
    EXPECT_TRUE(contains(lines, "Stream copy times: 0 ms total, 0 calls, 0 ms average"));
    EXPECT_TRUE(contains(lines, "Data Change: 0.00%"));  // nothing examined

    p.bSizeOnly_ = p.cifs_ = p.bdd_ = false;
    stats().force_alloc_bytes_ = 0;
    lines = summary();
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("rounded up to 4K"), std::string::npos);
        EXPECT_EQ(l.find("ACL"), std::string::npos);
        EXPECT_EQ(l.find("VHDX"), std::string::npos);
        EXPECT_EQ(l.find("Stream copy"), std::string::npos);
    }
}

TEST_F(ZadozIradSummary, ChangeListRunsCompareWithTheTargetsUsedSpace) {
    cfg().props().changeList_ = "/changes";
    stats().bytes_copied_ = 50;
    stats().bytes_examined_ = 1000;
    stats().target_disk_used_ = 200;
    EXPECT_TRUE(contains(summary(), "Data Change: 25.00%"));
    stats().target_disk_used_ = 0;
    EXPECT_TRUE(contains(summary(), "Data Change: 0.00%"));
}

TEST_F(ZadozIradSummary, BlockDeviceLinesAndApplicationSize) {
    auto& p = cfg().props();
    p.block_device_copy_ = true;
    writeFile(dir_ / "dev.img", std::string(10000, 'x'));
    p.source_ = dir_ / "dev.img";
    stats().bytes_copied_ = 3;
    stats().bytes_examined_ = 12;
    std::vector<std::string> lines = summary();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Bytes Copied: 3 bytes");
    EXPECT_EQ(lines[1], "Data Change: 25.00%");
    EXPECT_TRUE(contains(lines, "Application-size: 10000"));
    EXPECT_TRUE(contains(lines, "Application-Reserved-size: 10000"));
    for (const auto& l : lines) EXPECT_EQ(l.find("Examined"), std::string::npos);
}

TEST_F(ZadozIradSummary, UnreadableSourceSpaceOmitsTheSizes) {
    cfg().props().source_ = dir_ / "missing";
    std::vector<std::string> lines = summary();
    EXPECT_TRUE(contains(lines, "GetDiskSpace(" + (dir_ / "missing") + ") failed: " +
                                    LastError(ENOENT).str()))
        << lines.back();
    for (const auto& l : lines) EXPECT_EQ(l.find("Application-"), std::string::npos);
}
