#pragma once
// The volume set that backs up one application in a backup job, reduced to what the
// application entity reads of it; the volume model supplies the real set.

#include <vector>

#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

class BackupVolumeSet {
public:
    virtual ~BackupVolumeSet() = default;

    // LUN extents of the set's live volume group, appended to `out`; 0 or an error.
    virtual int getLiveVolumeGroupExtents(std::vector<LunExtent>& out) { (void)out; return 0; }
    // The set's staging-volume records, in the set's order.
    virtual std::vector<StagingVolumeDetails> getStagingVolumeDetails() { return {}; }
};
