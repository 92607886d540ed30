#pragma once
// A volume on storage the appliance maps to the host (LUNs or a NAS share), with the
// entities a restore can bring back from it.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/StagingVolumeDetails.h"
#include "framework/src/volumes/Volume.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"

class StagingVolume : public MountableVolume {
public:
    StagingVolume() = default;

    void addAffectedProtectableEntityXml(const std::string& xml) override { Volume::addAffectedProtectableEntityXml(xml); }
    virtual void addRecoverableEntity(std::shared_ptr<ProtectableEntity> pe);
    virtual void addRecoverableEntityXml(const std::string& xml) { reXmlList_.push_back(xml); }
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getRecoverableEntities() const { return reList_; }
    virtual std::vector<std::string> getRecoverableEntityXml() const { return reXmlList_; }
    virtual void setBootableVolume() { bBootableVolume_ = true; }
    virtual bool isBootableVolume() const { return bBootableVolume_; }
    virtual SyncerVolumeMetadataMap fetchSyncerVolumeMetadataMaps();
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAuxVolumeDetails() const { return auxVolumes_; }

protected:
    std::vector<std::shared_ptr<ProtectableEntity>> reList_;
    std::vector<std::string> reXmlList_;
    std::vector<std::shared_ptr<AuxVolumeDetails>> auxVolumes_;
    bool bBootableVolume_ = false;
};
