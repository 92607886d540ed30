#pragma once
// What a LUN replacement needs of the volume syncer that copies the source file system
// onto the target: start it, watch its result, end it. The file-system provider installs
// the factory; until then a replacement cannot copy and fails.

#include <functional>
#include <memory>
#include <vector>

#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/framework/ExecutionResult.h"

class Application;
class BackupVolumeSet;
class JobSession;

class ReplaceLunSyncer {
public:
    virtual ~ReplaceLunSyncer() = default;
    // Starts the copy on the syncer's own thread: 0, or an error code.
    virtual int open() = 0;
    // The live result: RUNNING while copying, then COMPLETED or FAILED with the code.
    virtual void getExecutionResult(ExecutionResult& out) = 0;
    // Ends a copy that still runs and returns once the syncer's thread has ended.
    virtual void stop() = 0;
};

// The copy of one replacement: the one-volume set, its one metadata map, the
// one-application list and the job's session.
struct ReplaceLunSyncerRequest {
    std::shared_ptr<BackupVolumeSet> volumeSet;
    SyncerVolumeMetadataMap metadataMap;
    std::vector<std::shared_ptr<Application>> applications;
    JobSession* session = nullptr;
};

typedef std::function<std::unique_ptr<ReplaceLunSyncer>(const ReplaceLunSyncerRequest&)> ReplaceLunSyncerFactory;

// Installs the factory (an empty one: none again).
void setReplaceLunSyncerFactory(ReplaceLunSyncerFactory factory);
// A syncer for the request, or null when no factory is installed.
std::unique_ptr<ReplaceLunSyncer> makeReplaceLunSyncer(const ReplaceLunSyncerRequest& request);
