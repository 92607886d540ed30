#include "framework/src/volumes/StagingVolume.h"

#include "framework/src/vdsmanager/VdsManager.h"

void StagingVolume::addRecoverableEntity(std::shared_ptr<ProtectableEntity> pe)
{
    std::string xml = pe ? pe->getEntityXml() : std::string();
    reList_.push_back(std::move(pe));
    addRecoverableEntityXml(xml);
}

SyncerVolumeMetadataMap StagingVolume::fetchSyncerVolumeMetadataMaps()
{
    VolumeDetails details;
    if (!getVolUuid().empty())
        vdsManager().getVolumeDetailsFromMetadata(getCurrentVolMetadata(), details);
    SyncerVolumeMetadataMap map;
    map.setVolDetails(details);
    map.setAffectedPeXml(getAffectedProtectableEntityXml());
    return map;
}
