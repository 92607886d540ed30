#include "zadozirad/src/WorkProducer.h"

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/BlockDeviceProcessor.h"
#include "zadozirad/src/ChangeListProcessor.h"
#include "zadozirad/src/FileListProcessor.h"
#include "zadozirad/src/FilesystemProcessor.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

WorkProducerPtr WorkProducer::create(WorkQueuePtr workQueue) {
    const ZadozIradConfig& config = KeldoraSingleton<ZadozIradConfig>::ref();
    const boost::filesystem::path& snapshot = config.snapshotPath();
    const boost::filesystem::path source = snapshot.empty() ? config.sourcePath() : snapshot;
    const boost::filesystem::path& target = config.targetPath();

    if (!config.getChangeList().empty() && !config.forceFullScan())
        return std::make_shared<ChangeListProcessor>(source, target, config.getChangeList(), workQueue,
                                                     config.getRootPath());
    // A list whose files are all absent stays a list: a full scan would copy, or restore
    // over the live tree, everything the list leaves out.
    if (!config.pathFilter().getFiles().empty() || config.pathFilter().namesFiles())
        return std::make_shared<FileListProcessor>(source, target, workQueue);
    if (config.blockDeviceCopy())
        return std::make_shared<BlockDeviceProcessor>(source, config.protectedPath(), target, workQueue);
    return std::make_shared<FilesystemProcessor>(source, target, workQueue);
}

