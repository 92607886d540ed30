#pragma once
// What the restore services and the data syncers get of one volume: for a restore the
// volume as backed up and as found now, for a syncer the staging volume's details;
// both with the entity texts the volume affects.

#include <string>
#include <vector>

#include "framework/src/vdsmanager/VdsTypes.h"

class RestoreVolumeMetadataMap {
public:
    RestoreVolumeMetadataMap() = default;
    virtual ~RestoreVolumeMetadataMap() = default;
    RestoreVolumeMetadataMap(const RestoreVolumeMetadataMap&) = default;
    RestoreVolumeMetadataMap& operator=(const RestoreVolumeMetadataMap&) = default;

    virtual VolumeDetails getSavedVolMeta() const { return savedVolMeta_; }
    virtual void setSavedVolMeta(const VolumeDetails& v) { savedVolMeta_ = v; }
    virtual VolumeDetails getCurrentVolMeta() const { return currentVolMeta_; }
    virtual void setCurrentVolMeta(const VolumeDetails& v) { currentVolMeta_ = v; }
    virtual std::vector<std::string> getAffectedPeXml() const { return affectedPeXml_; }
    virtual void setAffectedPeXml(const std::vector<std::string>& v) { affectedPeXml_ = v; }

private:
    VolumeDetails savedVolMeta_;
    VolumeDetails currentVolMeta_;
    std::vector<std::string> affectedPeXml_;
};

class SyncerVolumeMetadataMap {
public:
    SyncerVolumeMetadataMap() = default;
    virtual ~SyncerVolumeMetadataMap() = default;
    SyncerVolumeMetadataMap(const SyncerVolumeMetadataMap&) = default;
    SyncerVolumeMetadataMap& operator=(const SyncerVolumeMetadataMap&) = default;

    virtual VolumeDetails getVolDetails() const { return volDetails_; }
    virtual void setVolDetails(const VolumeDetails& v) { volDetails_ = v; }
    virtual std::vector<std::string> getAffectedPeXml() const { return affectedPeXml_; }
    virtual void setAffectedPeXml(const std::vector<std::string>& v) { affectedPeXml_ = v; }

private:
    VolumeDetails volDetails_;
    std::vector<std::string> affectedPeXml_;
};
