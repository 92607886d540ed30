#pragma once
// The device manager's ASM work: one device node per appliance LUN in the agent's node
// folder (what ASM finds through its disk string), staging disk groups on those nodes,
// and releasing disk groups and nodes before their LUNs are removed. The ASM side of
// each step goes through the process-wide ASMInstance.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/VdsTypes.h"
#include "qrn/common/config/SanPortDetails.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

class ASMService {
public:
    static const char* const KDR_ASM_DEVPATH;     // "/dev/keldora/asm/"
    static const char* const KDR_ASMTMP_DEVPATH;  // "/dev/keldora/asm_tmp/"

    static constexpr int NO_USER_PARTITION = 5166;
    static constexpr int NO_LUN_ID = 5167;
    static constexpr int NO_NODE = 5169;
    static constexpr int CREATE_FAILED = 5170;
    static constexpr int NO_MEMBERS = 5171;
    static constexpr int EXTEND_FAILED = 5172;
    static constexpr int NO_OWNER = 5173;
    static constexpr int DISKSTRING_FAILED = 5175;
    static constexpr int NO_DISKGROUP = 5176;
    static constexpr int MOUNT_FAILED = 5177;
    static constexpr int NAME_TAKEN = 5180;
    static constexpr int NODE_FAILED = 5413;
    static constexpr int SWITCH_FORBIDS = 5415;
    static constexpr int FOREIGN_DISKS = 5416;
    static constexpr int OWNERSHIP_FAILED = 5417;
    static constexpr int NO_VOLUME_ON_STAGING = 5578;
    static constexpr int NOT_XML = 5001;
    static constexpr int XML_CONTENT_MISSING = 5189;
    static constexpr int NO_UNIQUE_NAME = 5641;
    static constexpr int REBALANCE_FAILED = 5151;

    static ASMService& instance();
    virtual ~ASMService() = default;

    // Nodes.
    virtual int prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, std::string& outDgName,
                               bool doMount);
    virtual int prepareVolume(const std::string& devPath, LunDesc lundesc, uid_t user, gid_t group, bool reinit,
                              std::set<std::string>& dgList, const std::map<std::string, LunDesc>& blockDevMap);
    virtual int getOsDevices(const std::list<std::string>& kdrdevs, std::list<std::string>& osdevs);
    virtual int getOsDevice(const std::string& kdrdev, std::string& osdev);
    virtual int getKdrBlockDevice(const std::string& osdev, const std::string& lunUuid, std::string& kdrdev,
                                  std::map<std::string, LunDesc> blockDevMap);
    virtual int prepareVolumes(const std::vector<std::string>& devList, std::string& outDgName, bool doMount);
    virtual int getKdrDiskList(const std::map<std::string, LunDesc>& lunDescMap, std::list<std::string>& kdrDiskList);
    virtual int createASMTMPNode(const std::string& devPath, std::list<std::string>& asmtmpdevList, uid_t user,
                                 gid_t group);
    virtual int deleteASMTMPNodes(const std::list<std::string>& devList);
    virtual void cleanStaleAsmLinks(const struct stat& devstatbuf, const std::string& lunid);

    // Staging disk groups.
    virtual int fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool unmap);
    // auSize: the job's allocation unit in MB, 0 for the default.
    virtual int createStagingVolume(const std::map<std::string, LunDesc>& lunDescMap, const std::string& compName,
                                    std::string& dgName, const std::string& dbCompat, const std::string& asmCompat,
                                    int auSize = 0);
    virtual int findStagingVolume(const std::map<std::string, LunDesc>& lunDescMap, std::string& dgName);
    virtual int extendAndReuseStagingVolume(const std::map<std::string, LunDesc>& lunDescMap,
                                            const std::string& dgName, bool unmap);
    // "KDR" and the uuid with '/', ':', '.' and ' ' as '_', upper-cased.
    static std::string stagingDiskgroupName(const std::string& uuid);

    // Disk groups of restored images.
    virtual int initialize() { return 0; }
    // The disks of disk group vmDev (appended to pvList as ASM lists them), their LUN
    // extents and the LUN descriptors of virtual disks.
    virtual int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                                  std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks);
    // The disk group volPath on the "logicalVolume" element: its attributes and one
    // "hostObject" per extent, those of a later extent first. A descriptor of
    // lunDescList equal to an extent's stands for it.
    virtual int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                               const std::vector<LunDesc>& lunDescList, std::string& catalogString);
    // Brings an image's disk group up on its mapped LUNs under a name free on this host
    // (adding the LUNs marked "newpv" to it) and writes that name into the metadata.
    virtual int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                            std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                            const std::vector<SanPortDetails>& zjmSanPorts,
                                            const std::vector<SanPortDetails>& hostSanPorts,
                                            const std::string& restoreOptions, const std::vector<std::string>& volMap);
    virtual int exportVolume(const std::string& /*dev*/) { return 0; }
    // Mounts the disk group the metadata names.
    virtual int importVolume(const std::string& volMeta);
    virtual bool multiDiskVolumeSupported();
    // Chooses the target disk-group name for the image's LUNs (devList), renames the disk
    // group on them and mounts it; newVg out. addedDevices: the LUNs the appliance added to
    // the image, which a disk group found already may hold too.
    virtual int discoverVolumeManager(std::vector<std::string> devList, const std::string& vgName,
                                      const std::string& vgUuid, const std::string& useVgname, std::string& newVg,
                                      const std::vector<std::string>& addedDevices = {});
    // The target name a restore asks for: from the mounted-volume map (an entry whose
    // mounted or backed-up name is vgName), else the "volgroupname" restore option;
    // empty when neither names one. 0, or 5189 for restore options that do not parse.
    static int preferredDiskgroupName(const std::string& vgName, const std::string& restoreOptions,
                                      const std::vector<std::string>& volMap, std::string& preferred);
    bool isASMDiskgroup(const std::string& diskgroup);
    bool isASMDisk(const std::string& disk, std::string& dgname);
    bool isASMDisk(const std::string& disk);

    // Release before LUN removal.
    virtual int deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                                  bool ignoreDeps);
    virtual int postDeactivateVolumes(const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns);
    virtual int cleanupDiskgroup(const std::string& dgname, bool permanentUnmap, bool ignoreDeps);

    // Makes the node folder (and "/dev/keldora") root's with mode 0755 when missing, and
    // accepts an existing one only when it is a real directory of root's that no one
    // else may write; 0 or 5413.
    static int makeNodeFolder(const std::string& folder);
    // The node of a device and LUN id in folder, the id as the host reads it (upper case);
    // empty for an id that is not one plain file name.
    static std::string nodePath(const char* folder, const std::string& device, const std::string& lunUuid);

private:
    // What a LUN removal may do with one disk group whose disks it takes.
    enum class Release { CleanUp, KeepForSwitch, Keep };
    // The one-group checks (switch file, foreign disks) against the removal's nodes; 0
    // with what to do, or the refusal. Nothing is changed.
    int releaseCheck(const char* fn, const std::string& dg, std::vector<std::string> nodes, Release& what);

    // Whether dg, as ASM lists it, is made of the image's disks: all of devices, and
    // nothing but those and added.
    bool holdsDevices(const std::string& dg, const std::vector<std::string>& devices,
                      const std::vector<std::string>& added);

    // Labels the LUNs the appliance added to an image, gives them nodes and adds them to
    // disk group target, rebalanced.
    int addNewDisks(const std::vector<std::string>& newDisks, const std::map<std::string, LunDesc>& newLuns,
                    const std::string& target);

    // Serialises the choice and renaming of target disk-group names.
    std::shared_timed_mutex MntVolgroupNameMutex;
};
