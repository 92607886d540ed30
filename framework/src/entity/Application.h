#pragma once
// One application on the host (a mounted file system or share, a database instance)
// with what jobs hang on it: backup item, components, backup targets, scripts and
// flags. saveAsXml gives the "application" element of discovery and backup replies.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "framework/src/entity/Cluster.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/managedservices/BackupItem.h"

class BackupVolumeSet;
// Virtual-machine descriptions; nothing on this platform attaches them.
class Hypervisor;
class VirtualMachine;
class VirtualDisk;

class Application : public ProtectableEntity {
public:
    using LogicalList = std::list<std::shared_ptr<LogicalComponent>>;
    using PhysicalList = std::list<std::shared_ptr<PhysicalComponent>>;
    using ApplicationList = std::list<std::shared_ptr<Application>>;
    using VolumeSetList = std::list<std::shared_ptr<BackupVolumeSet>>;
    using VirtualDiskList = std::list<std::shared_ptr<VirtualDisk>>;

    Application() = default;
    Application(const std::string& name, const std::string& displayName, const std::string& type,
                const std::string& displayType, const std::string& desc);

    std::string getEntityXml() const override;

    virtual std::string getDisplayType() const { return displayType_; }
    virtual int setDisplayType(const std::string& displayType);
    virtual int getCapabilities(uint32_t& caps) const;
    virtual int setCapabilities(const uint32_t& caps);
    virtual int addLogicalComponent(std::shared_ptr<LogicalComponent> c);
    virtual int removeLogicalComponent(std::shared_ptr<LogicalComponent> c);
    virtual int addPhysicalComponent(std::shared_ptr<PhysicalComponent> c);
    virtual int removePhysicalComponent(std::shared_ptr<PhysicalComponent> c);
    virtual int addMemberApplication(std::shared_ptr<Application> a);
    virtual int removeMemberApplication(std::shared_ptr<Application> a);
    virtual bool hasDiscoveredDeep() const { return discoveredDeep_; }
    virtual void setDiscoveredDeep(bool d) { discoveredDeep_ = d; }
    virtual LogicalList& getLogicalComponents() { return logicalComponents_; }
    virtual PhysicalList& getPhysicalComponents() { return physicalComponents_; }
    virtual ApplicationList& getMemberApplications() { return memberApplications_; }
    // The "application" element; 0.
    virtual int saveAsXml(std::string& out);
    // Reads nothing; 0.
    virtual int loadFromXml(const std::string& xml);
    // Appends a non-empty volume not yet listed.
    virtual void addAffectedVolume(const std::string& volume);
    virtual std::list<std::string>& getAffectedVolumes() { return volumes_; }
    virtual std::shared_ptr<Cluster> getClusterDetails() const { return clusterDetails_; }
    virtual void setClusterDetails(std::shared_ptr<Cluster> c) { clusterDetails_ = std::move(c); }
    virtual std::shared_ptr<Cluster::HostedApplication> getClusterApp() const { return clusterApp_; }
    virtual void setClusterDetails(std::shared_ptr<Cluster> c, std::shared_ptr<Cluster::HostedApplication> app);
    virtual std::shared_ptr<Hypervisor>& getHypervDetails() { return hypervisor_; }
    virtual void setHypervDetails(std::shared_ptr<Hypervisor>& h) { hypervisor_ = h; }
    virtual std::shared_ptr<VirtualMachine> getVMDetails() const { return virtualmachine_; }
    virtual void setVMDetails(const std::shared_ptr<VirtualMachine>& vm) { virtualmachine_ = vm; }
    virtual const std::string& getFullPath() const { return fullpath_; }
    virtual void setFullPath(const std::string& p) { fullpath_ = p; }
    virtual void setBackupItem(const BackupItem& item) { bitem = item; }
    virtual const BackupItem& getBackupItem() const { return bitem; }
    virtual void setStagingDiskSize(uint64_t s) { stagingdiskSize_ = s; }
    virtual uint64_t getStagingDiskSize() const { return stagingdiskSize_; }
    virtual void setBootVolumeSnapshot(const std::string& s) { bootvolumesnapshot_ = s; }
    virtual std::string getBootVolumeSnapshot() const { return bootvolumesnapshot_; }
    virtual void setUseLvmCbt(bool b) { bUseLvmCbt_ = b; }
    virtual bool useLvmCbt() const { return bUseLvmCbt_; }
    virtual void setCustomApp(bool b) { bCustomApp_ = b; }
    virtual bool isCustomApp() const { return bCustomApp_; }
    virtual void setAppConsistency(const std::string& s) { appconsistency_ = s; }
    virtual std::string getAppConsistency() const { return appconsistency_; }
    virtual VolumeSetList& getBackupTargets() { return backupTargets_; }
    virtual bool isSystemApplication() const { return systemApplication_; }
    virtual void setAsSystemApplication() { systemApplication_ = true; }
    virtual bool isBootVolume() const { return bootVolume_; }
    virtual void setBootVolume() { bootVolume_ = true; }
    virtual bool isVM() const { return false; }
    virtual bool isGenericLvmApp() const { return false; }
    virtual VirtualDiskList getVMDisks(bool /*getPassThrough*/) { return {}; }
    virtual void setBackedUpVmDisks(const VirtualDiskList& l) { backedupVmDisks_ = l; }
    virtual VirtualDiskList& getBackedUpVmDisks() { return backedupVmDisks_; }
    // Writes nothing; -1 for a virtual-machine writer, which has no description here.
    virtual int generateDeviceBlob(FILE* file);
    // Appends a child component not yet listed (an empty one too).
    virtual void addChldComp(const std::string& comp);
    virtual std::list<std::string>& getChldComp() { return chldcomp_; }
    virtual void setOriginalApp(std::shared_ptr<Application> app) { originalApp_ = std::move(app); }
    virtual std::shared_ptr<Application> getOriginalApp() const { return originalApp_; }
    virtual std::string getLvmGuid() const { return std::string(); }
    virtual uint32_t getVgReserve() const { return vgReserve_; }
    virtual void setVgReserve(uint32_t r) { vgReserve_ = r; }
    virtual void setScripts(const std::map<std::string, std::string>& m) { mapScripts_ = m; }
    virtual std::map<std::string, std::string>& getScripts() { return mapScripts_; }
    virtual void setScript(const std::string& phase, const std::string& name) { mapScripts_[phase] = name; }
    virtual std::string getScript(const std::string& phase) const;
    virtual void setScriptsTimeout(const std::map<std::string, int32_t>& m) { mapScriptTimeout_ = m; }
    virtual void setScriptTimeout(const std::string& phase, const int32_t& timeout) { mapScriptTimeout_[phase] = timeout; }
    virtual std::map<std::string, int32_t>& getScriptsTimeout() { return mapScriptTimeout_; }
    virtual int32_t getScriptTimeout(const std::string& phase) const;
    virtual void setComponentName(const std::string& n) { componentName_ = n; }
    virtual std::string getComponentName() const { return componentName_; }
    virtual void setAppCompUuid(const std::string& u) { appCompUuid_ = u; }
    virtual std::string getAppCompUuid() const { return appCompUuid_; }

private:
    bool discoveredDeep_ = false;
    uint32_t capabilities_ = 0;
    std::string displayType_;
    std::string fullpath_;
    LogicalList logicalComponents_;
    PhysicalList physicalComponents_;
    BackupItem bitem;
    ApplicationList memberApplications_;
    std::list<std::string> volumes_;
    std::shared_ptr<Cluster> clusterDetails_;
    std::shared_ptr<Cluster::HostedApplication> clusterApp_;
    std::shared_ptr<Hypervisor> hypervisor_;
    std::shared_ptr<VirtualMachine> virtualmachine_;
    VirtualDiskList backedupVmDisks_;
    VolumeSetList backupTargets_;
    uint64_t stagingdiskSize_ = 0;
    std::string bootvolumesnapshot_;
    std::string appconsistency_;
    std::list<std::string> chldcomp_;
    std::shared_ptr<Application> originalApp_;
    uint32_t vgReserve_ = 0;
    bool bUseLvmCbt_ = false;
    bool bCustomApp_ = false;
    std::map<std::string, std::string> mapScripts_;
    std::map<std::string, int32_t> mapScriptTimeout_;
    bool systemApplication_ = false;
    bool bootVolume_ = false;
    std::string componentName_;
    std::string appCompUuid_;
};
