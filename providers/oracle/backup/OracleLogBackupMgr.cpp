#include "providers/oracle/backup/OracleLogBackupMgr.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/utils/QuorvaneProcessor.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const uint64_t kGiB = 1ull << 30;
const uint64_t kTenGB = 10 * kGiB;
const uint64_t kRound256GB = 256 * kGiB;
const uint64_t kDefaultCapableGiB = 16384;
const int kLogStagingFull = 5519;

bool lookup(const std::string& options, const std::string& key, std::string& value)
{
    return OracleUtil::findValue(options, key, value) == 0;
}

std::string optionValue(const std::string& options, const std::string& key)
{
    std::string v;
    lookup(options, key, v);
    return v;
}

// Sizes saturate rather than wrap: a huge option asks for the largest size, never for 0.
uint64_t mulSat(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// floor(x / 10 GiB) + 1 steps: always above x, up to the largest step there is.
uint64_t nextTenGiBStep(uint64_t x)
{
    return x / kTenGB + 1 > UINT64_MAX / kTenGB ? UINT64_MAX / kTenGB * kTenGB : (x / kTenGB + 1) * kTenGB;
}

uint64_t roundUp(uint64_t x, uint64_t m) { return x > UINT64_MAX - (m - 1) ? UINT64_MAX / m * m : (x + m - 1) / m * m; }

// x * percent / 100 without wrapping.
uint64_t percentOf(uint64_t x, uint64_t percent)
{
    return addSat(mulSat(x / 100, percent), mulSat(x % 100, percent) / 100);
}

// A plain unsigned decimal number; anything else (and an overflow) is false.
bool plainUnsigned(const std::string& text, uint64_t& n)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    n = 0;
    for (char c : text) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
    }
    return true;
}

std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace

int OracleLogBackupMgr::isAppSupported(const std::string& appName, const std::string& appType,
                                       const std::string& options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr: check application supportability of %s with options %s \n",
            appName, EscapeHelper::maskSecrets(options));
    if (appType != "Oracle") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr.isAppSupported: %s is not supported.\n", appType);
        return 0;
    }
    std::shared_ptr<OracleQuorvaneProcessor> processor = getQuorvaneProcessor();
    const std::string alterloc = processor ? processor->getAlterLogLocation() : std::string();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr.isAppSupported: logstaging=%Q, alterloc=%s\n",
            getStagingdiskSize(), alterloc);
    if (getStagingdiskSize() == 0 && alterloc.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleLogBackupMgr.isAppSupported: quorvane can not proceed without log staging disk for %s.\n", appName);
        return 0;
    }
    OracleInstance& db = *oracleInstance_;
    std::string value;
    if (lookup(options, ORACLE_OPTION_ARCHIVE_TNS_SERVICE_NAME, value) && !value.empty()) {
        db.setServiceName(value);
        db.setLocalService(value);
    }
    if (rmanOptions_) {
        rmanOptions_->setCompressArchivelog(strcasecmp(optionValue(options, "compressdblog").c_str(), "true") == 0);
        rmanOptions_->setUseASM(false);
    }
    return checkInstanceSupport("OracleLogBackupMgr", 5557);
}

int OracleLogBackupMgr::identifyBackupTargets(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr.identifyBackupTargets: adding staging volume \n");
    OracleInstance& db = *oracleInstance_;
    std::shared_ptr<OracleQuorvaneProcessor> processor = getQuorvaneProcessor();
    const std::string alterloc = processor ? processor->getAlterLogLocation() : std::string();
    auto staging = std::make_shared<BackupStagingVolume>();
    std::shared_ptr<FilesetDesc> fileset;
    if (!alterloc.empty()) {
        fileset = std::make_shared<FilesetDesc>(alterloc, "*", true, true);
    } else {
        fileset = std::make_shared<FilesetDesc>(getLocalDrive(), "*", true, true);
        staging->setSize(getStagingdiskSize());
    }
    const std::string daily = optionValue(options_, ORACLE_BACKUP_CROSSCHECK_ARCHIVEBACKUP_DAILY);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogBackupMgr::identifyBackupTargets: staging crosscheck daily archivelog backup  %s\n", daily);
    rmanOptions_->setCrosscheckArchBackupDaily(daily == "true");
    if (processor) {
        rmanOptions_->setPrevDbEndPit(processor->getPrevDBEndPit());
        rmanOptions_->setPrevLogEndPit(processor->getPrevLogEndPit());
    }
    {
        RMANProxy rman(oracleInstance_, rmanOptions_);
        std::string due;
        rman.crosscheckArchiveBackup(due, true);
        if (due == "true") staging->setRunCrosscheck(true);
    }
    staging->setDesiredFsType(getStagingdiskFsType());

    const std::string name = db.getName() + "_archivelog";
    auto component = std::make_shared<PhysicalComponent>(name, "", "", "", 0, 0, fileset, false);
    component->initialize();
    db.addPhysicalComponent(component);

    // The instance owns its targets: the target's reference back must not own it.
    std::shared_ptr<ProtectableEntity> self(std::shared_ptr<void>(), oracleInstance_.get());
    staging->addAffectedProtectableEntity(self);
    staging->initUuid(self);
    staging->initFSProp(component);
    staging->initialize(getStagingdiskSize());
    if (getEnforceDiskSize()) staging->setEnforceDiskSize(true);
    if (newDiskUnit()) staging->setNewDiskUnit(true);
    staging->setPreferLVM(getBackupService() != nullptr && getBackupService()->isPreferLVM());
    staging->setUuid(name);
    staging->setSize(getStagingdiskSize());
    backupPiece_->setStagingVDiskSize(getStagingdiskSize());

    auto set = std::make_shared<BackupVolumeSet>();
    set->addStagingVolume(staging);
    set->setUuid(component->getName());
    const int rc = set->initializeFromStagingVolumes();
    backupTargets_.push_back(set);
    return rc;
}

int OracleLogBackupMgr::prepareApplications(std::shared_ptr<ExecutionResult>)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr.prepareApplications start\n");
    RMANProxy rman(oracleInstance_, rmanOptions_);
    std::string text;
    const int rc = rman.getLogSequenceNumber(text, true);
    if (rc == 0 && !text.empty()) {
        std::istringstream in(text);
        std::string thread;
        while (in >> thread && !in.eof()) {
            std::string start;
            in >> start;
            backupPiece_->addLogSeq(std::make_shared<LogSeq>(thread, start, "0", 0, 0));
        }
    } else {
        backupPiece_->addLogSeq(std::make_shared<LogSeq>("0", "0", "0", 0, 0));
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogBackupMgr.prepareApplications end\n");
    return rc;
}

int OracleLogBackupMgr::setCustomStagingdiskDetails(const std::string& options)
{
    const char* const fn = "setCustomStagingdiskDetails";
    std::string fsType;
    if (lookup(options, APPLICATION_BACKUP_OPTION_STAGINGDISK_FS_TYPE, fsType) && !fsType.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupService: staging disk fs type: %s\n", fsType);
        setStagingdiskFsType(fsType);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "OracleBackupService: no staging disk fs type set\n");
    }
    const int found = setStagingdiskSize(options, APPLICATION_BACKUP_OPTION_LOG_STAGINGDISK_SIZE);
    if (found != 0 || getStagingdiskSize() == 0) {
        uint64_t size = calculateStagingSize(options);
        if (needResize()) {
            size = recomputeLogStagingDiskSize();
        } else if (!isLogExpirationOff() || calculateShrinkNeed(size)) {
            setEnforceDiskSize(true);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: using shrink size %s\n", fn, dec(size));
        } else if (calculateSegmentNeed(size)) {
            setNewDiskUnit(true);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: using segment size %s\n", fn, dec(size));
        }
        setStagingdiskSize(size);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupService: setStagingdiskSize: using calculated size %s\n",
                dec(getStagingdiskSize()));
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupService: setStagingdiskSize: using user defined size %s\n",
                dec(getStagingdiskSize()));
    }
    return 0;
}

int OracleLogBackupMgr::unmountStagingDisks(int errorCode)
{
    OracleBackupService* service = getBackupService();
    if (service == nullptr) return 0;
    // Only this database's disks: the job's other databases have disks of their own.
    for (const std::shared_ptr<BackupVolumeSet>& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unmounting mapped volumes of volumeset with uuid %s \n", set->getUuid());
        uint64_t required = 0;
        if (errorCode == kLogStagingFull && service->getQuorvaneGeneration() > 1) {
            required = recomputeLogStagingDiskSize();
            service->addResizeApp(set->getUuid(), required);
            if (newDiskUnit()) service->addNewDiskUnit(set->getUuid());
        }
        if (set->prepareUnmountMappedVolumes(required) != 0 || set->unmountMappedVolumes(false) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount mapped volumes of volumeset with uuid %s\n",
                    set->getUuid());
    }
    return 0;
}

bool OracleLogBackupMgr::isLogExpirationOff()
{
    OracleBackupService* service = getBackupService();
    if (service == nullptr) return false;
    // Read as the purge reads it: switched off in the policy or in the application's own
    // options. A disk sized and enforced for a retention the purge never applies fills up.
    std::string value;
    if (PolicyOptionsParser(service->getDataMovementOptions()).findValue("logexpirationoff", value) &&
        strcasecmp(value.c_str(), "true") == 0)
        return true;
    return strcasecmp(optionValue(options_, "logexpirationoff").c_str(), "true") == 0;
}

uint64_t OracleLogBackupMgr::archiveHistoryDays() { return oracleInstance_->queryArchiveHistoryDays(); }

uint64_t OracleLogBackupMgr::archiveDailyAverage(int days) { return oracleInstance_->queryArchiveSize(days); }

uint64_t OracleLogBackupMgr::archiveSizeSince(const std::string& timeText)
{
    return oracleInstance_->queryArchiveSize(timeText);
}

uint64_t OracleLogBackupMgr::databaseSize() { return oracleInstance_->getTotalCurrentSize(); }

bool OracleLogBackupMgr::maxFsCapabilities(uint64_t& sizeGiB, uint64_t& granularityGiB)
{
    return vdsManager().getMaxFSLVMCapabilities(getStagingdiskFsType(), sizeGiB, granularityGiB);
}

uint64_t OracleLogBackupMgr::calculateStagingSize(const std::string&)
{
    const char* const fn = "calculateStagingSize";
    std::shared_ptr<OracleQuorvaneProcessor> processor = getQuorvaneProcessor();
    const uint64_t retention = processor ? processor->getLogBackupRetention() : 0;
    const uint64_t r = retention == 0 ? 7 : addSat(retention, 1);
    uint64_t b = processor ? processor->getLogBufferDay() : 0;
    const uint64_t h = archiveHistoryDays();
    const uint64_t changeRate = processor ? processor->getChangeRate() : 0;
    const uint64_t averagedOver = (h != 0 && h < r) ? h : r;
    uint64_t a = archiveDailyAverage(static_cast<int>(averagedOver > INT32_MAX ? INT32_MAX : averagedOver));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleBackupService:calculateStagingSize retention = %s, buffer = %s, history = %s, dailyAvg = %s, changeRate = %s\n",
            dec(r), dec(b), dec(h), dec(a), dec(changeRate));
    if (b == 0) b = 2;
    if (changeRate != 0) {
        const uint64_t byRate = percentOf(databaseSize(), changeRate);
        if (byRate > a) a = byRate;
    }
    uint64_t s = mulSat(addSat(r, b), a);
    if (h != 0 && h < r) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Adding 25 percent buffer over dailyAvg while extrapolating daily average for %d days with unavailable history\n",
                fn, static_cast<long long>(r - h));
        s = addSat(s, mulSat(r - h, a) / 4);
    }
    s = nextTenGiBStep(s);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupService:calculateStagingSize [roundup] logStagingSize = %s\n",
            dec(s));
    return s;
}

bool OracleLogBackupMgr::needResize()
{
    const char* const fn = "needResize";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", fn);
    OracleBackupService* service = getBackupService();
    if (service == nullptr) return false;
    const uint64_t prevLogEnd = service->getPrevLogEndPit();
    const uint64_t prevDBEnd = service->getPrevDBEndPit();
    if ((prevLogEnd == 0 && prevDBEnd == 0) || service->getPrevLogDiskSize() == 0) return false;
    const uint64_t available = service->getPrevLogFreeSpace();
    const uint64_t since = prevLogEnd != 0 ? prevLogEnd : prevDBEnd;
    const uint64_t expected = archiveSizeSince(OracleUtil::formatTimeString(std::to_string(since * 1000)));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s availableSpace-%llu, expectedArchive-%llu\n", fn,
            static_cast<unsigned long long>(available), static_cast<unsigned long long>(expected));
    return available < expected;
}

bool OracleLogBackupMgr::calculateShrinkNeed(uint64_t& size)
{
    const char* const fn = "calculateShrinkNeed";
    OracleBackupService* service = getBackupService();
    const uint64_t p = service ? service->getPrevLogDiskSize() : 0;
    const uint64_t f = service ? service->getPrevLogFreeSpace() : 0;
    const uint64_t begin = service ? service->getPrevLogBeginPit() : 0;
    const uint64_t end = service ? service->getPrevLogEndPit() : 0;
    const std::string retentionText = optionValue(options_, "logbackupretention");
    uint64_t capableGiB = 0, granularityGiB = 0;
    if (!maxFsCapabilities(capableGiB, granularityGiB)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get the MaxFileSystem size\n", fn);
        capableGiB = kDefaultCapableGiB;
    }
    const double capable = static_cast<double>(capableGiB) * static_cast<double>(kGiB);
    if (static_cast<double>(size) > 0.8 * capable) return false;
    uint64_t n = p;
    if (p != 0 && p > kRound256GB) {
        // Read as the purge reads it; a value it cannot read is no retention: any span covers it.
        uint64_t days = 0;
        if (!QuorvaneProcessor::readRetentionDays(retentionText, days))
            days = 0;
        const uint64_t retentionSecs = days > UINT64_MAX / 86400 ? UINT64_MAX : days * 86400;
        // A log end at or before its begin covers no span at all.
        const bool covered = end > begin && end - begin >= retentionSecs / 100 * 95;
        const uint64_t used = p > f ? p - f : 0;
        if (covered && used < p * 33 / 100) n = roundUp(2 * used, kTenGB);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: logBackupRetentionStr - %s, prevLogEndPIT - %llu, prevLogBeginPIT - %llu, prevLogStagingDiskSize - %llu, "
            "prevLogStagingFreeSpace - %llu, newLogDiskSize - %llu, stagingSize - %llu\n",
            fn, retentionText, static_cast<unsigned long long>(end), static_cast<unsigned long long>(begin),
            static_cast<unsigned long long>(p), static_cast<unsigned long long>(f), static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(size));
    if (n == p || n < size) return false;
    if (static_cast<double>(p) > 1.2 * static_cast<double>(n)) {
        size = n;
        return true;
    }
    return false;
}

bool OracleLogBackupMgr::calculateSegmentNeed(uint64_t& size)
{
    const char* const fn = "calculateSegmentNeed";
    uint64_t capableGiB = 0, granularityGiB = 0;
    if (!maxFsCapabilities(capableGiB, granularityGiB)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get the MaxFileSystem size\n", fn);
        return false;
    }
    const uint64_t m = capableGiB * kGiB;
    if (0.8 * static_cast<double>(m) >= static_cast<double>(size) || granularityGiB == 0) return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: stagingSize - %llu, capableStagingSize - %llu\n", fn,
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(m));
    if (size < m) {
        size = roundUp(size / 2, kRound256GB);
    } else {
        const double segments = std::ceil(static_cast<double>(size) / (0.75 * static_cast<double>(m)));
        size = roundUp(static_cast<uint64_t>(static_cast<double>(size) / segments), kRound256GB);
    }
    return true;
}

uint64_t OracleLogBackupMgr::recomputeLogStagingDiskSize()
{
    const char* const fn = "recomputeLogStagingDiskSize";
    uint64_t n = 0;
    uint64_t userGiB = 0;
    if (plainUnsigned(optionValue(options_, APPLICATION_BACKUP_OPTION_LOG_STAGINGDISK_SIZE), userGiB) && userGiB != 0 &&
        userGiB <= UINT64_MAX / kGiB) {
        n = userGiB * kGiB;
    } else {
        const uint64_t existing = backupPiece_ ? backupPiece_->getExistingLogStagingSize() : 0;
        OracleBackupService* service = getBackupService();
        const uint64_t previous = service ? service->getPrevLogDiskSize() : 0;
        const uint64_t computed = calculateStagingSize(std::string());
        uint64_t percent = 120;
        uint64_t extra = 0;
        if (plainUnsigned(optionValue(options_, "logresizepercent"), extra) && extra <= UINT64_MAX - 100)
            percent = extra + 100;
        const uint64_t base = previous > existing ? previous : existing;
        n = percentOf(base < computed ? computed : base, percent);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: computedLogStagingDiskSize=%Q logResizePercent=%Q prevLogStagingDiskSize=%Q existingLogStagingSize=%Q "
                "newLogDiskSize=%Q\n",
                fn, computed, percent, previous, existing, n);
        n = roundUp(n, isLogExpirationOff() ? kRound256GB : kTenGB);
    }
    if (calculateSegmentNeed(n)) {
        setNewDiskUnit(true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: use new segment size %llu\n", fn, static_cast<unsigned long long>(n));
    }
    return n;
}

uint64_t OracleLogBackupMgr::resizeStagingSize(const std::string& options)
{
    const uint64_t existing = backupPiece_ ? backupPiece_->getExistingLogStagingSize() : 0;
    return existing + calculateStagingSize(options);
}

void OracleLogBackupMgr::setLogSpaceParams(uint64_t freeSpace, uint64_t capacity, uint64_t dailyAvg)
{
    const char* const fn = "setLogSpaceParams";
    OracleBackupService* service = getBackupService();
    if (service == nullptr) return;
    // The figures are this database's: they land on its own log disks only.
    for (const std::shared_ptr<BackupVolumeSet>& set : backupTargets_) {
        std::vector<SyncerVolumeMetadataMap> maps;
        set->fetchSyncerVolumeMetadataMaps(maps);
        for (const SyncerVolumeMetadataMap& map : maps) {
            auto volume = std::dynamic_pointer_cast<BackupStagingVolume>(set->getStagingVolume(map.getVolDetails().getVolUuid()));
            if (!volume) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s: Staging mountpoint %s has total capacity of %lu and free capacity of %lu\n", fn,
                    volume->getPrimaryMountPoint(), static_cast<unsigned long>(capacity), static_cast<unsigned long>(freeSpace));
            volume->setDailyAverage(dailyAvg);
            volume->setUsedSpace(capacity > freeSpace ? capacity - freeSpace : 0);
            volume->setFreeSpace(freeSpace);
        }
    }
}
