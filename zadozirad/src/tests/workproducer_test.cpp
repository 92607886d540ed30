/*
 * Checks which kind of producer WorkProducer::create picks for a mix of settings. Each row of a
 * table is written into the one shared configuration, a producer is created from it, and its
 * dynamic type is compared with the kind the row expects. The configuration outlives a row, so
 * each round sets again every field the table varies.
 */
#include <memory>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/BlockDeviceProcessor.h"
#include "zadozirad/src/ChangeListProcessor.h"
#include "zadozirad/src/FileListProcessor.h"
#include "zadozirad/src/FilesystemProcessor.h"
#include "zadozirad/src/WorkProducer.h"
#include "zadozirad/src/WorkQueue.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace {

ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }

enum Kind { ChangeList, FileSet, Block, Scan };

Kind kindOf(const WorkProducerPtr& p) {
    if (std::dynamic_pointer_cast<ChangeListProcessor>(p))
        return ChangeList;
    if (std::dynamic_pointer_cast<FileListProcessor>(p))
        return FileSet;
    if (std::dynamic_pointer_cast<BlockDeviceProcessor>(p))
        return Block;
    // A producer of no known type fails the test here, yet the function still returns Scan,
    // because EXPECT_TRUE does not stop it.
    EXPECT_TRUE(std::dynamic_pointer_cast<FilesystemProcessor>(p) != nullptr);
    return Scan;
}

} // namespace

TEST(WorkProducerTest, ChoiceFollowsThePrecedence) {
    // Row two sets changeList, forceFullScan and block and expects Block: forcing a full scan
    // rules out only the change list.
    const struct {
        bool changeList, forceFullScan, file, block;
        Kind kind;
    } cases[] = {
        {true, false, true, true, ChangeList}, {true, true, false, true, Block}, {true, true, false, false, Scan},
        {false, false, true, true, FileSet},   {false, false, false, true, Block}, {false, false, false, false, Scan},
    };
    auto queue = std::make_shared<WorkQueue>(200);
    for (const auto& c : cases) {
        auto& p = config().props();
        p.source_ = "/tmp";
        p.target_ = "/tmp";
        p.changeList_ = c.changeList ? "/tmp/changes" : "";
        p.force_full_scan_ = c.forceFullScan;
        p.block_device_copy_ = c.block;
        // A new filter per row, or a file added for an earlier row would still count in this one.
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath("/tmp");
        if (c.file)
            config().pathFilter().addFile("/tmp/x");
        WorkProducerPtr producer = WorkProducer::create(queue);
        ASSERT_TRUE(producer);
        EXPECT_EQ(kindOf(producer), c.kind);
        producer->stop();
        producer->stop(); // twice: no other effect
    }
}

