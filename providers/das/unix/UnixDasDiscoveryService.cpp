/*
 * Walks the host's mount table and turns each mount that passes the filters into an application,
 * NFS for network mounts and FileSystem for the rest. The applications collect in applications_,
 * and a last pass gives them backup targets, each set built from one staging volume. A target that
 * cannot be built is logged and left out, so discovery still returns 0 and a caller may meet an
 * application without one.
 */
#include "providers/das/unix/UnixDasDiscoveryService.h"

#include <unordered_set>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/FileSystem.h"
#include "providers/MountTable.h"
#include "providers/das/DasServiceProvider.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

int UnixDasDiscoveryService::discoverAppInstances(const char* instanceType, const char*, const char*,
                                                  DISCOVERY_LEVEL level, const char*) {
    if (level == APPVOLs) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "UnixDasDiscoveryService::discoverAppInstances: Requested app vol discovery, which is not supported by "
                "this service provider.");
        return 0;
    }
    VdsManager& vds = vdsManager();
    std::unordered_set<std::string> imageMounts;
    // With the option off the set stays empty, and the image-mount test in the loop then lets
    // every mount through.
    if (KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::SKIP_DISCOVERING_MOUNTED_BACKUP_VOLUMES))
        vds.readMountedImageMnts(imageMounts);

    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device, fsType, mountOptions;
    bool network = false;
    while (table->nextMntEnt(mountPoint, device, fsType, mountOptions, network)) {
        // A network mount is named by its device, a local one by its mount point: host:/vol on
        // /mnt/a becomes host:/vol, while /dev/sda1 on /data becomes /data.
        const std::string name = network ? device : mountPoint;
        // A null type accepts both kinds. Any type other than NFS or FileSystem matches no mount
        // and yields no applications.
        if (instanceType && std::string(instanceType) != (network ? "NFS" : "FileSystem")) continue;
        // This filter and the next test the local mount point, not the name, because the name of a
        // network mount is its remote device.
        if (vds.isBackupStagingMountpoint(mountPoint)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s, %s is intermittent mount point created during snapshot job. Skipping it",
                    "discoverAppInstances", name);
            continue;
        }
        if (!imageMounts.empty() && imageMounts.count(mountPoint) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, %s is backup image mount point Skipping it",
                    "discoverAppInstances", mountPoint);
            continue;
        }
        std::shared_ptr<FileSystem> app;
        if (network) {
            app = std::make_shared<NFS>(device, nullptr, nullptr);
        } else {
            app = std::make_shared<FileSystem>(mountPoint, nullptr, nullptr);
        }
        app->addAffectedVolume(device);
        // The prefix comparison also covers mounts below /boot, such as /boot/efi.
        if (name == "/" || name.compare(0, 5, "/boot") == 0) app->setBootVolume();
        applications_.push_back(app);
        addMountPointComponent(*app, mountPoint, name);
    }
    // Must follow the loop, since it works through the finished applications_ list.
    discoverBackupTargets();
    return 0;
}

void UnixDasDiscoveryService::discoverBackupTargets() {
    for (const auto& app : applications_) {
        auto staging = std::make_shared<BackupStagingVolume>();
        // The application owns this target: the target's reference back must not own the
        // application, or neither would ever be freed.
        staging->addAffectedProtectableEntity(std::shared_ptr<ProtectableEntity>(std::shared_ptr<void>(), app.get()));
        int rc = staging->initialize(app->getStagingDiskSize());
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed initializing backup staging volume object for %s, err %d ",
                    app->getName(), rc);
            continue;
        }
        auto set = std::make_shared<BackupVolumeSet>();
        set->addStagingVolume(staging);
        set->setUuid(app->getName());
        rc = set->initializeFromStagingVolumes();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Failed initializing backup staging volume set object for %s, err %d ", app->getName(), rc);
            continue;
        }
        // Reached only when both the staging volume and the set initialized, so no half-built
        // target is attached.
        app->getBackupTargets().push_back(set);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "discoverBackupTargets: stagingvolume uuid %s size %Q/%Q",
                staging->getUuid(), staging->getSize(), staging->getVolumeDetails().getDesiredSize());
    }
}
