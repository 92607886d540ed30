// LUN replacement: the file system of the source LUN is copied, with the backup volume
// syncer, onto the target LUN prepared as a backup staging volume.

#include <algorithm>
#include <mutex>

#include "framework/src/JobSession.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/storagemgmt/ReplaceLunSyncer.h"
#include "providers/storagemgmt/StorageMgmtService.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {
const int kErrNotMounted = 5382;
const int kErrCanceled = 5140;
const int kErrBadRequest = 5001;
const int kErrNoSyncer = 5018;
const int kRescanRetries = 50;

std::mutex gFactoryMutex;
ReplaceLunSyncerFactory& factorySlot() {
    static ReplaceLunSyncerFactory* f = new ReplaceLunSyncerFactory();
    return *f;
}
}  // namespace

void setReplaceLunSyncerFactory(ReplaceLunSyncerFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factorySlot() = std::move(factory);
}

std::unique_ptr<ReplaceLunSyncer> makeReplaceLunSyncer(const ReplaceLunSyncerRequest& request) {
    ReplaceLunSyncerFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = factorySlot();
    }
    return factory ? factory(request) : nullptr;
}

int StorageMgmtService::buildReplaceTarget(const std::string& mountPoint, const std::string& tgtLun,
                                           std::shared_ptr<Application>& app, std::shared_ptr<BackupVolumeSet>& set) {
    app = std::make_shared<Application>(mountPoint, "", "FileSystem", "FileSystem", "");
    auto fileset = std::make_shared<FilesetDesc>(mountPoint, "*", true, true);
    auto pc = std::make_shared<PhysicalComponent>(mountPoint, mountPoint, "Mountpoint", "Filesystem Mountpoint", 0, 0,
                                                  fileset, false);
    int rc = pc->initialize();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - pc->initialize() failed %d", rc);
        return rc;
    }
    app->addPhysicalComponent(pc);

    auto staging = std::make_shared<BackupStagingVolume>();
    staging->addAffectedProtectableEntity(app);
    rc = staging->initialize(0);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "ReplaceLun - Failed initializing backup staging volume object for %s, err %d ", mountPoint, rc);
        return rc;
    }
    set = std::make_shared<BackupVolumeSet>();
    set->addStagingVolume(staging);
    set->setUuid(mountPoint);
    rc = set->initializeFromStagingVolumes();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "ReplaceLun - Failed initializing backup staging volume set object for %s, err %d ", mountPoint, rc);
        return rc;
    }
    StagingDiskDetails disk;
    disk.setUuid(mountPoint);
    disk.setLunid(tgtLun);
    disk.setLunIdType(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER);
    disk.setDiskState(StagingDiskDetails::UNFORMATTED);
    std::vector<StagingVolumeDetails> details = set->getStagingVolumeDetails();
    if (details.empty()) details.push_back(StagingVolumeDetails());
    details.front().addStagingDisk(disk);
    return set->setStagingVolumeDetails(details);
}

int StorageMgmtService::replaceLun_Impl(std::shared_ptr<ExecutionResult>, const std::string& srcLun,
                                        const std::string& tgtLun) {
    // The target is given a new file system: named as the target, the source would lose the
    // very files it is to hand over. LUN ids are hexadecimal, of either case.
    if (strings::iequals(srcLun, tgtLun)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - the target lun %s is the source lun itself",
                tgtLun);
        return kErrBadRequest;
    }
    VdsManager& vds = vdsManager();
    // Both are the appliance's LUNs: another array's disk named as the target would be wiped,
    // and as the source its file systems would be taken from the host for good.
    for (const std::string* lun : {&tgtLun, &srcLun}) {
        if (vds.isApplianceLun(*lun)) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - lun %s is not one of the appliance's", *lun);
        return kErrBadRequest;
    }
    JobSession* session = getSessionContext();
    const std::string jobName = session ? session->getJobName() : std::string();

    LunDesc source;
    source.lunUuid = srcLun;
    source.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    std::vector<LunDesc> sourceList(1, source);
    const std::vector<SourceMount> mounted = sourceMounts(sourceList);
    std::vector<std::string> devices;
    int rc = vds.unmountLun(sourceList, devices);
    if (rc != 0 && rc != kErrNotMounted) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - Failed to unmount the source lun %s, error %d",
                srcLun, rc);
        remountSource(mounted, jobName);  // what did unmount is mounted again
        return rc;
    }
    rc = copySourceOntoTarget(source, tgtLun, jobName, session);
    // Unmounted for the copy only: a replacement that did not happen leaves the host's
    // mounts of the source as they were.
    if (rc != 0) remountSource(mounted, jobName);
    return rc;
}

std::vector<StorageMgmtService::SourceMount> StorageMgmtService::sourceMounts(std::vector<LunDesc>& sourceList) {
    VdsManager& vds = vdsManager();
    std::vector<std::string> mountPoints, devices;
    std::vector<SourceMount> out;
    if (vds.findLunMountpoints(sourceList, mountPoints, devices) != 0) return out;
    for (const std::string& mp : mountPoints) {
        SourceMount m;
        std::string dir, type, options;
        bool network = false;
        if (vds.getMountProp(mp, dir, m.device, type, options, network) != 0 || dir != mp || m.device.empty() ||
            network)
            continue;
        // The table's own "dev=" field is no mount option.
        std::string kept;
        std::vector<std::string> items;
        StringUtils::split(items, options, ",", false);
        for (const std::string& o : items) {
            if (o.empty() || o.compare(0, 4, "dev=") == 0) continue;
            kept += (kept.empty() ? "" : ",") + o;
        }
        m.mountPoint = mp;
        m.fs.setDisplayName(type);
        m.fs.setMountOptions(kept);
        out.push_back(m);
    }
    // A mount point before the ones below it.
    std::stable_sort(out.begin(), out.end(), [](const SourceMount& a, const SourceMount& b) {
        return a.mountPoint.size() < b.mountPoint.size();
    });
    return out;
}

void StorageMgmtService::remountSource(const std::vector<SourceMount>& mounts, const std::string& jobName) {
    VdsManager& vds = vdsManager();
    for (const SourceMount& m : mounts) {
        std::string dir, device, type, options;
        bool network = false;
        // One the unmount left in place needs nothing.
        if (vds.getMountProp(m.mountPoint, dir, device, type, options, network) == 0 && dir == m.mountPoint &&
            device == m.device)
            continue;
        std::vector<std::string> at(1, m.mountPoint);
        const int rc = vds.mountDev(m.device, at, "", jobName, m.fs, false);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, rc == 0 ? KELDORA_INFO : KELDORA_WARN,
                "ReplaceLun - mounting %s of the source lun at %s again, err %d", m.device, m.mountPoint, rc);
    }
}

int StorageMgmtService::copySourceOntoTarget(const LunDesc& sourceLun, const std::string& tgtLun,
                                             const std::string& jobName, JobSession* session) {
    VdsManager& vds = vdsManager();
    LunDesc source = sourceLun;
    const std::string& srcLun = source.lunUuid;
    int rc = 0;

    PartitionProp partition(0, false, 0, 1, -1, -1);
    std::string device;
    bool avoidRescan = true;
    rc = vds.scanLun(source, device, avoidRescan, {}, {}, &partition, true, true, kRescanRetries);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - scanLun failed for source lun %s, error %d",
                srcLun, rc);
        return rc;
    }

    std::string mountPoint;
    rc = vds.getNextFreeMountPoint(jobName, mountPoint);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - failed to find free mountpoint, %d", rc);
        return rc;
    }
    std::vector<std::string> mountPoints(1, mountPoint);
    rc = vds.mountDev(device, mountPoints, "", jobName, FileSystemProp(), false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - failed to mount volume %s of source lun, %d",
                device, rc);
        vds.releaseMountPoint(mountPoint, true, "", "");
        return rc;
    }

    std::shared_ptr<Application> app;
    std::shared_ptr<BackupVolumeSet> set;
    std::unique_ptr<ReplaceLunSyncer> syncer;
    std::vector<SyncerVolumeMetadataMap> metaMaps;

    // From here on a failure leaves nothing mounted: source, target and the job's mount
    // point are given back before returning.
    rc = buildReplaceTarget(mountPoint, tgtLun, app, set);
    if (rc == 0) {
        bool removeLuns = true;
        bool avoid = false;
        rc = set->scanMappedVolumes(removeLuns, avoid);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - Failed scanning target lun %s, err %d\n",
                    tgtLun, rc);
    }
    if (rc == 0) {
        rc = set->prepareMappedVolumes(true);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "ReplaceLun - Failed preparing volumes for target lun %s, err %d\n", tgtLun, rc);
    }
    if (rc == 0) {
        rc = set->mountMappedVolumes();
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "ReplaceLun - Failed mounting volumes for target lun %s, err %d\n", tgtLun, rc);
    }
    if (rc == 0) {
        rc = set->fetchSyncerVolumeMetadataMaps(metaMaps);
        if (rc != 0 || metaMaps.size() != 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "ReplaceLun - Failed fetching syncer volume metadata maps err %d ", rc);
            if (rc == 0) rc = 1;
        }
    }
    if (rc != 0) {
        if (set) set->unmountMappedVolumes(false);
        vds.unmountMntpt(mountPoint, true, false);
        vds.releaseMountPoint(mountPoint, true, "", "");
        return rc;
    }

    ReplaceLunSyncerRequest request;
    request.volumeSet = set;
    request.metadataMap = metaMaps.front();
    request.applications.push_back(app);
    request.session = session;
    syncer = makeReplaceLunSyncer(request);
    if (!syncer) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - no volume syncer is available to copy %s",
                mountPoint);
        rc = kErrNoSyncer;
    } else {
        rc = syncer->open();
    }
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - Failed syncing volumes, err %d ", rc);
    } else {
        bool running = true;
        while (rc == 0 && running) {
            Clock::sleepSeconds(1);
            ExecutionResult current;
            syncer->getExecutionResult(current);
            if (current.isFailed()) {
                rc = current.getErrorCode();
                break;
            }
            running = current.isRunning();
            if (session && session->isCancelRequested()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - cancel requested");
                rc = kErrCanceled;
                break;
            }
        }
    }
    // The syncer is released only once its thread has ended.
    if (syncer) syncer->stop();
    syncer.reset();

    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ReplaceLun - Failed syncing volume, err %d\n", rc);
    } else {
        std::string label;
        rc = vds.getVolumeLabel(mountPoint, label);
        if (!label.empty()) {
            std::shared_ptr<MountableVolume> staging = set->getStagingVolume(metaMaps.front().getVolDetails().getVolUuid());
            if (!staging) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ReplaceLun - Failed to find staging volume with uuid %s",
                        metaMaps.front().getVolDetails().getVolUuid());
            } else if (!staging->getPrimaryMountPoint().empty()) {
                std::string path = staging->getPrimaryMountPoint();
                if (path.back() != '\\') path += "\\";
                rc = vds.setVolumeLabel(path, label);
                if (rc != 0)
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "ReplaceLun - failed to set label %s on staging volume %s: %d", label, path, rc);
            }
        }
    }

    int unmountRc = vds.unmountMntpt(mountPoint, true, false);
    if (unmountRc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ReplaceLun - Failed unmounting volumes %s of source lun, err %d\n",
                mountPoint, unmountRc);
    else
        vds.releaseMountPoint(mountPoint, true, "", "");  // the folder was made for this step alone
    unmountRc = set->unmountMappedVolumes(false);
    if (unmountRc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ReplaceLun - Failed unmounting volumes of target lun, err %d\n",
                unmountRc);
    return rc;
}
