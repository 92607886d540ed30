#pragma once
// The base of every volume the volume model handles (one file system or raw volume,
// named by a uuid and described by its "logicalVolume" metadata), and the mountable
// volume that turns its state into mounts and unmounts through the storage manager.
// Volumes are held by shared pointer and never copied; they take no locks.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentutils/NasMountReq.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/config/SanPortDetails.h"

class NameValueCollection;

class Volume {
public:
    Volume() = default;
    explicit Volume(const std::string& uuid) : volUuid_(uuid) {}
    virtual ~Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    virtual void setVolUuid(const std::string& uuid) { volUuid_ = uuid; }
    virtual std::string getVolUuid() const { return volUuid_; }
    virtual void setSavedVolMetadata(const std::string& m) { savedVolMetadata_ = m; }
    virtual std::string getSavedVolMetadata() const { return savedVolMetadata_; }
    virtual void setCurrentVolMetadata(const std::string& m) { currentVolMetadata_ = m; }
    virtual std::string getCurrentVolMetadata() { return currentVolMetadata_; }
    // "mountPoint" of the saved "logicalVolume"; empty when there is none.
    virtual std::string getSavedSourceMountPoint() const;
    // Lets the storage manager rewrite the metadata for the LUNs now mapped and decide
    // whether the restore affects the volume; 0 for a NAS staging volume.
    virtual int updateVolumeWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                        std::map<std::string, std::string>& lunLocalMaps);
    virtual bool isAffectedForRestore() const { return affectedForRestore_; }
    virtual void setAffectedForRestore(bool b) { affectedForRestore_ = b; }
    virtual int removeVolume();
    virtual int removeLuns(bool stale, bool do_unmount);
    virtual std::vector<SanPortDetails>& getZjmSanPorts() { return zjmSanPorts_; }
    virtual std::vector<SanPortDetails>& getHostSanPorts() { return hostSanPorts_; }
    virtual void setZjmSanPorts(const std::vector<SanPortDetails>& p) { zjmSanPorts_ = p; }
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& p) { hostSanPorts_ = p; }
    virtual void setRestoreOptions(const std::string& o) { restoreOptions_ = o; }
    virtual void setVolmap(const std::vector<std::string>& m) { volmap_ = m; }
    virtual std::string getRestoreOptions() const { return restoreOptions_; }
    virtual std::vector<std::string> getVolmap() const { return volmap_; }
    virtual bool isNasStaging() const { return nasStaging_; }
    virtual void setNasStaging(bool b) { nasStaging_ = b; }
    // Reads the migration target out of the restore options.
    virtual int updateVolumeWithRestoreOptions(const std::string& restoreOptions, const bool& wantDL);
    virtual std::string getMigrationTarget() const { return migrationTarget_; }
    virtual void addAffectedProtectableEntity(std::shared_ptr<ProtectableEntity> pe);
    virtual void addAffectedProtectableEntityXml(const std::string& xml) { peXmlList_.push_back(xml); }
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getAffectedProtectableEntities() const { return peList_; }
    virtual std::vector<std::string> getAffectedProtectableEntityXml() const { return peXmlList_; }
    // Removes the first equal entry only.
    virtual void deleteAffectedProtectableEntityXml(const std::string& xml);

protected:
    std::string volUuid_;
    std::string savedVolMetadata_;
    std::string currentVolMetadata_;
    bool affectedForRestore_ = false;
    std::vector<SanPortDetails> zjmSanPorts_;
    std::vector<SanPortDetails> hostSanPorts_;
    std::string restoreOptions_;
    std::vector<std::string> volmap_;
    bool nasStaging_ = false;
    std::string migrationTarget_;
    std::vector<std::shared_ptr<ProtectableEntity>> peList_;
    std::vector<std::string> peXmlList_;
};

class MountableVolume : public Volume {
public:
    MountableVolume() = default;
    MountableVolume(const std::string& uuid, const FileSystemProp& fsProp)
        : Volume(uuid), fsProp_(fsProp), bWantDriveLetter_(true) {}
    // A volume still locked after an unmount for a restore is mounted again first.
    ~MountableVolume() override;

    // Asks the storage manager for the metadata while it is still empty.
    std::string getCurrentVolMetadata() override;

    virtual void setFsProp(const FileSystemProp& p) { fsProp_ = p; }
    virtual FileSystemProp& getFSProp() { return fsProp_; }
    virtual int mountVolume(bool unlock) { return mountVolume("", "", unlock, false); }
    virtual int mountVolume(const std::string& logVolume, bool unlock) { return mountVolume("", logVolume, unlock, false); }
    // Mounts at `mountpoint` (or the primary mount point); with `unlock` the device lock
    // is released afterwards, whether the mount worked or not.
    virtual int mountVolume(const std::string& mountpoint, const std::string& logVolume, bool unlock,
                            bool replaceorrestore);
    virtual int unmountVolume(bool lock, bool force) { return unmountVolume("", lock, force); }
    // Unmounts; with `lock` the device lock is taken afterwards.
    virtual int unmountVolume(const std::string& mountpoint, bool lock, bool force);
    virtual int exportVolume();
    virtual int importVolume();
    virtual const std::string& getPrimaryMountPoint() const { return primaryMountPoint_; }
    // A new non-empty mount point also joins the mount points.
    virtual void setPrimaryMountPoint(const std::string& mp);
    virtual const std::string& getSpec() const { return spec_; }
    virtual const std::string& getMntSpec() const { return mntspec_; }
    virtual void setSpec(const std::string& s) { spec_ = s; }
    virtual void setMntSpec(const std::string& s) { mntspec_ = s; }
    virtual const std::vector<std::string>& getMountPoints() const { return mountPoints_; }
    virtual void clearMountPoints() { mountPoints_.clear(); }
    virtual void addMountPoints(const std::string& mp) { mountPoints_.push_back(mp); }
    virtual std::vector<std::string>& getMountPointDirs() { return mountPointDirs_; }
    virtual void setMountPointDirs(const std::vector<std::string>& d) { mountPointDirs_ = d; }
    virtual int prepareForMount(const std::string& mountpoint);
    using Volume::updateVolumeWithRestoreOptions;
    virtual int updateVolumeWithRestoreOptions(const std::string& restoreOptions,
                                               const NameValueCollection& provisioningOptions, const bool& wantDL,
                                               bool logVolume);
    virtual int updateVolumeWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint);
    virtual int scanVolume(std::map<std::string, FILE*> configFiles, bool& avoidRescan, bool mounted,
                           bool neverScanWithLunExtents, bool lvmPvidChanged);
    virtual int scanVolume(const bool& removeluns, bool& avoidRescan, bool mounted, bool lvmPvidChanged);
    virtual void setSnapTag(const std::string& t) { snapTag_ = t; }
    virtual std::string getSnapTag() const { return snapTag_; }
    virtual void setMapOnly(bool b) { mapOnly_ = b; }
    virtual bool getMapOnly() const { return mapOnly_; }
    virtual const NasMountReq* getNasMountReq() const { return nasMountReq_.get(); }
    // Keeps a private copy of `req` (none for null).
    virtual void setNasMountReq(const NasMountReq* req);
    // True for a "Generic LVM Volume", or when some disk map names this volume.
    virtual bool findMatchingId(const std::vector<DiskMapDetails>& lunmap);
    virtual bool getIsGeneratedMountPoint() const { return generatedMountPoint_; }
    virtual void setIsGeneratedMountPoint(bool b) { generatedMountPoint_ = b; }
    // First field of the spec (unless "*"), else of the mount spec, else empty.
    virtual std::string getMountPointFromSpec() const;

    // The volume as backed up and as now, read from the saved and the current metadata.
    RestoreVolumeMetadataMap restoreMetadataMap();

    // The job name of the calling thread's session: the prefix of generated mount points.
    std::string getMountPointPrefix() const;
    bool isLocked() const { return locked_; }

protected:
    FileSystemProp fsProp_;
    std::string primaryMountPoint_;
    std::string spec_;
    std::string mntspec_;
    std::vector<std::string> mountPoints_;
    std::vector<std::string> mountPointDirs_;
    bool locked_ = false;
    void* lockContext_ = nullptr;
    bool bWantDriveLetter_ = false;
    std::unique_ptr<NasMountReq> nasMountReq_;
    bool mapOnly_ = false;
    bool generatedMountPoint_ = false;
    std::string snapTag_;
    // Where a scan found the volume mounted: folders as the host names them, never text
    // that needs a backslash before a space.
    std::set<std::string> hostMountPoints_;

private:
    // Applies the spec or mount spec to the current metadata before a mount.
    void applySpecToMetadata(const std::string& mountPoint, bool unlock, bool replaceorrestore);
};
