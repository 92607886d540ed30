#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "zadozirad/src/WorkProducer.h"

// Copies and verifies a whole block device (or an image file) in byte ranges.
class BlockDeviceProcessor : public WorkProducer {
public:
    BlockDeviceProcessor(const boost::filesystem::path& source, const boost::filesystem::path& protectedPath,
                         const boost::filesystem::path& target, WorkQueuePtr workQueue);

    // 0 when queued, 41 when the target is smaller than the source, 46 when the queue refused.
    int run() override;

    int lockVolumes() { return 0; }
    int getVolumesOnDisk(uint32_t, std::vector<std::string>&) { return 0; }

    // A link to a device node is replaced by the node's canonical path.
    static boost::filesystem::path fixupPath(const boost::filesystem::path& p);

private:
    const boost::filesystem::path source_;
    const boost::filesystem::path protectedPath_;
    const boost::filesystem::path target_;
    WorkQueuePtr workQueue_;
};
