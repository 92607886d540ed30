#pragma once
// One application of a backup job as the appliance describes it. A value: copies own
// their fields, except the volume records, which an item shares with its copies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/NASVolumeMap.h"

class BackupItem {
public:
    struct VolumeInfo {
        std::string volumeName;
        std::string storageDomain;
        std::string friendlyName;
        std::string vmdiskName;
        std::string resolvedName;
        std::string provisionedSize;
        std::string actualSize;
        std::string bitmapId;
        std::string attributes;
    };

    BackupItem() = default;
    virtual ~BackupItem() = default;
    BackupItem(const BackupItem&) = default;
    BackupItem& operator=(const BackupItem&) = default;

    virtual void setName(const std::string& v) { name_ = v; }
    virtual void setType(const std::string& v) { type_ = v; }
    virtual void setOptions(const std::string& v) { options_ = v; }
    virtual void setPath(const std::string& v) { path_ = v; }
    // Only the exact text "true" sets the flags.
    virtual void setCustomApp(const std::string& v) { customapp_ = (v == "true"); }
    virtual void setLvmUnprotect(const std::string& v) { lvmUnprotect_ = (v == "true"); }
    virtual void setMountpoint(const std::string& v) { mountpoint_ = v; }
    virtual void setSubdir(const std::string& v) { subdir_ = v; }
    virtual void setUsername(const std::string& v) { username_ = v; }
    virtual void setPassword(const std::string& v) { password_ = v; }
    virtual void setId(const std::string& v) { id_ = v; }
    virtual void setAttributes(const std::string& v) { attrs_ = v; }
    virtual void setCustomApp(bool v) { customapp_ = v; }
    virtual void setLvmUnprotect(bool v) { lvmUnprotect_ = v; }
    virtual void setVgReserve(uint32_t v) { vgReserve_ = v; }
    virtual void addNasVolumeMap(const NASVolumeMap& m) { nasVolumeMaps.push_back(m); }
    virtual void setAppListType(const std::string& v) { appListType_ = v; }
    virtual void setAppList(const std::vector<std::string>& v) { appList_ = v; }
    virtual void setAppPathList(const std::vector<std::string>& v) { appPathList_ = v; }
    virtual void setChildItems(const std::vector<BackupItem>& v) { childItems = v; }
    virtual void addChildItem(const BackupItem& v) { childItems.push_back(v); }
    virtual void setForceFullDBDump(bool v) { forceFullDBDump_ = v; }
    virtual void setAppCompUuid(const std::string& v) { appCompUuid_ = v; }

    virtual std::string getName() const { return name_; }
    virtual std::string getType() const { return type_; }
    virtual std::string getOptions() const { return options_; }
    virtual std::string getPath() const { return path_; }
    virtual bool getCustomApp() const { return customapp_; }
    virtual bool getLvmUnprotect() const { return lvmUnprotect_; }
    virtual std::string getMountpoint() const { return mountpoint_; }
    virtual std::string getSubdir() const { return subdir_; }
    virtual std::string getUsername() const { return username_; }
    virtual std::string getPassword() const { return password_; }
    virtual std::string getId() const { return id_; }
    virtual std::string getAttributes() const { return attrs_; }
    virtual uint32_t getVgReserve() const { return vgReserve_; }
    virtual const std::vector<NASVolumeMap>& getNasVolumeMaps() const { return nasVolumeMaps; }
    virtual std::string getAppListType() const { return appListType_; }
    virtual std::vector<std::string> getAppList() const { return appList_; }
    virtual std::vector<std::string> getAppPathList() const { return appPathList_; }
    virtual std::vector<BackupItem> getChildItems() const { return childItems; }
    virtual bool forceFullDBDump() const { return forceFullDBDump_; }
    virtual std::string getAppCompUuid() const { return appCompUuid_; }
    // The command reader appends the volume records through it.
    virtual std::vector<std::shared_ptr<VolumeInfo>>& getAppVolumes() { return appVolumes_; }
    virtual void setOriginalName(const std::string& v) { originalName_ = v; }
    virtual std::string getOriginalName() const { return originalName_; }

private:
    std::string name_;
    std::string type_;
    std::string options_;
    std::string path_;
    bool customapp_ = false;
    bool lvmUnprotect_ = false;
    std::string mountpoint_;
    std::string subdir_;
    std::string username_;
    std::string password_;
    std::string id_;
    std::string attrs_;
    std::vector<std::shared_ptr<VolumeInfo>> appVolumes_;
    std::vector<NASVolumeMap> nasVolumeMaps;
    uint32_t vgReserve_ = 0;
    std::vector<BackupItem> childItems;
    std::string originalName_;
    bool forceFullDBDump_ = false;
    std::string appCompUuid_;
    std::string appListType_;
    std::vector<std::string> appList_;
    std::vector<std::string> appPathList_;
};
