#include "providers/oracle/backup/OracleBackupService.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogBackupMgr.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/backup/OracleQuorvaneProcessor.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/backup/OracleVolumeSyncer.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// Unsigned decimal by stream extraction; 0 when the text does not start with a number.
// The stream takes "-5" for 2^64 - 5: a sign is no digit here.
uint64_t extractedSize(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[first]))) return 0;
    std::istringstream in(text);
    uint64_t v = 0;
    in >> v;
    return in.fail() ? 0 : v;
}

// Decimal, "0x" hexadecimal or leading-0 octal, up to the first character that does not fit;
// 0 without digits. strtoull would take "-1" for 2^64 - 1 and cut a longer number to it.
uint64_t unsignedAnyBase(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[first]))) return 0;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + first, nullptr, 0);
    return errno == ERANGE ? 0 : v;
}

// The code of a phase run for several databases. A later database's success must not hide an
// earlier one's failure, and a copy that ended with a warning gives way to one that failed.
class PhaseCode {
public:
    explicit PhaseCode(int start) : code_(start) {}
    void add(int rc)
    {
        if (!called_ || code_ == 0 || (code_ == kPartialCopy && rc != 0)) code_ = rc;
        called_ = true;
    }
    int code() const { return code_; }

private:
    static constexpr int kPartialCopy = 5282;
    int code_;
    bool called_ = false;
};

}  // namespace

OracleBackupService::~OracleBackupService() = default;

std::shared_ptr<OracleBackupMgr> OracleBackupService::getOracleBackupMgr(const std::string& key) const
{
    const auto it = backupMgrMap_.find(key);
    return it == backupMgrMap_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::shared_ptr<OracleInstance>, std::shared_ptr<OracleBackupMgr>>> OracleBackupService::managed()
    const
{
    std::vector<std::pair<std::shared_ptr<OracleInstance>, std::shared_ptr<OracleBackupMgr>>> out;
    for (const auto& app : applications_) {
        auto instance = std::dynamic_pointer_cast<OracleInstance>(app);
        if (!instance) continue;
        if (auto mgr = getOracleBackupMgr(instance->getName())) out.emplace_back(instance, mgr);
    }
    return out;
}

int OracleBackupService::isAppSupported_Impl(BackupItem& item)
{
    const std::string name = item.getName();
    const std::string options = item.getOptions();
    if (item.getType() != "Oracle") return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: check application supportability of %s with options %s \n",
            name, EscapeHelper::maskSecrets(options));
    std::string user, password;
    OracleUtil::getCredentials(options, user, password);
    auto instance = std::make_shared<OracleInstance>(name, user, password, OracleUtil::getUserRole(options),
                                                     OracleUtil::getNamedListener(options));
    instance->processEnv();
    auto processor = std::make_shared<OracleQuorvaneProcessor>(options);
    processor->init();
    processor->setQuorvaneGeneration(getQuorvaneGeneration());
    std::shared_ptr<OracleBackupMgr> mgr;
    if (processor->getBackupType() == QUORVANE_BACKUP_TYPE_LOG) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: logbackupMgr\n");
        mgr = std::make_shared<OracleLogBackupMgr>(instance, this, processor);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: dbbackupMgr\n");
        mgr = std::make_shared<OracleDbBackupMgr>(instance, this, processor);
    }
    const int rc = mgr->init(name, options);
    if (rc != 0) {
        setErrorMsg(mgr->getErrorMsg());
        return rc;
    }
    mgr->setBackupService(this);
    // A second item of the same name keeps the first manager; the secret files it laid
    // down are the first manager's too and stay.
    if (!backupMgrMap_.emplace(name, mgr).second) mgr->leaveSecrets();
    auto found = getOracleBackupMgr(name);
    if (!found) {
        const std::string msg = "OracleBackupMgr not properly reset.";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to protect Oracle due to %s error Code %d\n", msg, 5564);
        setErrorMsg(msg);
        return 5564;
    }
    const int answer = found->isAppSupported(name, item.getType(), options);
    if (answer == 1) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Check Oracle Supportability succeeded on %s \n", name);
    } else {
        setErrorMsg(found->getErrorMsg());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not able to protect Oracle due to %s error Code %d\n",
                found->getErrorMsg(), answer);
    }
    return answer;
}

int OracleBackupService::addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>&)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: adding instance %s \n", item.getName());
    auto mgr = getOracleBackupMgr(item.getName());
    if (!mgr || !mgr->getOracleInstance()) return 1;
    // A second item of the same name has the first one's manager: adding its instance again
    // would run every phase twice for the database (two staging disks, doubled ranges).
    for (const auto& app : applications_)
        if (app == mgr->getOracleInstance()) return 0;
    applications_.push_back(mgr->getOracleInstance());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: added instance %s \n", item.getName());
    return 0;
}

int OracleBackupService::identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult> result,
                                                    std::map<std::string, FILE*> configFiles)
{
    if (applications_.empty()) return 0;
    PhaseCode rc(1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: adding staging volume \n");
    for (const auto& [instance, mgr] : managed()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: setting datamovement mode=%s\n",
                dataMovementModeName(getDataMovementMode()));
        mgr->setDatamovementMode(getDataMovementMode());
        if (auto processor = mgr->getQuorvaneProcessor()) {
            processor->setOptions(getDataMovementOptions());
            processor->init();
            processor->setPrevDBBeginPit(getPrevDBBeginPit());
            processor->setPrevDBEndPit(getPrevDBEndPit());
            processor->setPrevLogBeginPit(getPrevLogBeginPit());
            processor->setPrevLogEndPit(getPrevLogEndPit());
        }
        rc.add(mgr->identifyBackupTargets(result, configFiles));
        for (const auto& set : mgr->getBackupTargets()) backupTargets_.push_back(set);
        readBackPreviousMetadata(instance, mgr, configFiles);
    }
    return rc.code();
}

void OracleBackupService::readBackPreviousMetadata(const std::shared_ptr<OracleInstance>& instance,
                                                   const std::shared_ptr<OracleBackupMgr>& mgr,
                                                   const std::map<std::string, FILE*>& configFiles)
{
    const char* const fn = "BackupService.Oracle:identifyBackupTargets_Impl";
    for (const auto& [fileName, file] : configFiles) {
        if (fileName.find("__rman.conf") == std::string::npos || file == nullptr) continue;
        std::string content;
        OracleUtil::getConfigFileContent(file, content);
        if (content.empty()) continue;
        const XmlCommandPtr root(XmlCommand::deserialize(content));
        if (!root) continue;
        std::string v;
        // Another database's metadata must not steer this one's backup.
        if (OracleUtil::findValue(*root, "sid", v) == 0 && v != instance->getName()) continue;
        if (OracleUtil::findValue(*root, "incarnation", v) == 0) {
            const long incarnation = std::strtol(v.c_str(), nullptr, 0);
            if (incarnation > 0 && incarnation <= INT32_MAX) instance->setPreviousIncarnation(static_cast<int>(incarnation));
        }
        if (OracleUtil::findValue(*root, "archivecompletiontime", v) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s archiveTime=%s \n", fn, v);
            const uint64_t t = unsignedAnyBase(v);
            instance->setArchiveTime(t);
            mgr->setArchiveTime(t);
        }
        auto piece = mgr->getBackupPiece();
        if (!piece) continue;
        if (OracleUtil::findValue(*root, "ischild", v) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s ischild=%s \n", fn, v);
            piece->setIsChild(strcasecmp(v.c_str(), "true") == 0);
        }
        if (OracleUtil::findValue(*root, "DBID", v) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s DBID=%s \n", fn, v);
            piece->setDBID(v);
        }
        const struct {
            const char* name;
            void (OracleBackupPiece::*set)(const uint64_t&);
        } sizes[] = {{"existinglogstatingsize", &OracleBackupPiece::setExistingLogStagingSize},
                     {"availablelogstatingsize", &OracleBackupPiece::setAvailableLogStagingSize},
                     {"freelogstatingsize", &OracleBackupPiece::setFreeLogStagingSize}};
        for (const auto& s : sizes) {
            if (OracleUtil::findValue(*root, s.name, v) != 0) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s %s=%s \n", fn, s.name, v);
            const uint64_t n = extractedSize(v);
            if (n == 0 && v.size() > 1)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleBackupService : failed to get %s\n", s.name);
            ((*piece).*s.set)(n);
        }
        if (OracleUtil::findValue(*root, "archivenextfromtime", v) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, next from time, %s\n", "identifyBackupTargets_Impl", v);
            piece->setNextFromTime(v);
        }
        if (XmlCommand* seqs = root->findChild(QUORVANE_LOG_SEQUENCES)) {
            for (XmlCommand* r = seqs->findChild(QUORVANE_LOG_SEQUENCE); r != nullptr; r = seqs->findNext()) {
                const std::string thread = r->findValue(QUORVANE_LOG_THREAD, "");
                const std::string end = r->findValue(QUORVANE_END_LSN, "");
                if (OracleUtil::isNumberStr(thread) && OracleUtil::isNumberStr(end))
                    piece->setPrevEndSequence(thread, end);
            }
        }
    }
}

int OracleBackupService::prepareApplications_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (applications_.empty()) return 0;
    PhaseCode rc(-1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: preparing application for backup \n");
    for (const auto& entry : managed()) {
        entry.second->setDatamovementMode(getDataMovementMode());
        rc.add(entry.second->prepareApplications(result));
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: preparing application for backup completed \n");
    return rc.code();
}

int OracleBackupService::freezeApplications_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (applications_.empty()) return 0;
    PhaseCode rc(0);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: freezing application for backup \n");
    if (getDataMovementMode() == INBAND) {
        // A failed freeze gets no unfreeze: the databases frozen before it leave hot backup
        // mode here, and the ones after it are not frozen at all.
        std::vector<std::shared_ptr<OracleBackupMgr>> frozen;
        for (const auto& [instance, mgr] : managed()) {
            mgr->setDatamovementMode(getDataMovementMode());
            const int code = mgr->freezeApplications(result);
            rc.add(code);
            if (code != 0) {
                for (const auto& done : frozen) done->endHotBackupMode();
                return rc.code();
            }
            frozen.push_back(mgr);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: instance %s now is in hot backup mode \n",
                    instance->getName());
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: freezing application for backup completed \n");
    return rc.code();
}

int OracleBackupService::doSnapshot_Impl(std::shared_ptr<ExecutionResult>)
{
    if (applications_.empty()) return 0;
    if (getDataMovementMode() == INBAND)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: performing snapshot for INBAND \n");
    return 0;
}

int OracleBackupService::syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (applications_.empty()) return 0;
    PhaseCode rc(-1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: synchronizing staging volume \n");
    if (getDataMovementMode() == INBAND)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "syncStagingVolumes in INBAND configuration\n");
    for (const auto& [instance, mgr] : managed()) {
        bool unmap = false;
        rc.add(mgr->syncStagingVolumes(result, unmap));
        if (unmap && getNoUnMap()) setUnMapOnFail(true);
        std::string truncate;
        if (OracleUtil::findValue(instance->getOptions(), "truncatelog", truncate) == 0 &&
            strcasecmp(truncate.c_str(), "yes") == 0)
            setLogTruncated(true);
        // Only the last copy task the manager made carries figures; in band it was never run.
        if (std::shared_ptr<OracleVolumeSyncer> syncer = mgr->getVolumeSyncer()) {
            stats[STATCOL_APPLICATION_SIZE] += syncer->getMdlApplicationSize();
            stats[STATCOL_APPLICATION_RESERVED_SIZE] += syncer->getMdlApplicationReservedSpace();
            stats[STATCOL_BYTES_COPIED] += syncer->getMdlBytesCopied();
        }
    }
    stats[STATCOL_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    stats[STATCOL_ALLOCATED_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: synchronized staging volume \n");
    return rc.code();
}

int OracleBackupService::exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>)
{
    if (getDataMovementMode() != OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "exportStagingVolumes in INBAND configuration\n");
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "exportStagingVolumes in OUT-OF-BAND configuration\n");
    for (const auto& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Exporting staging volumes of volume set with uuid %s\n", set->getUuid());
        const int rc = set->exportMappedVolumes();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "exportStagingVolumes_Impl failed exporting volumes for volumeset %s, err %d\n", set->getUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int OracleBackupService::unfreezeApplications_Impl(std::shared_ptr<ExecutionResult> result)
{
    if (applications_.empty()) return 0;
    PhaseCode rc(0);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: unfreezing application for backup \n");
    for (const auto& app : applications_) {
        auto instance = std::dynamic_pointer_cast<OracleInstance>(app);
        if (!instance) continue;
        if (auto mgr = getOracleBackupMgr(instance->getName())) rc.add(mgr->unfreezeApplications(result));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: instance %s now is out of hot backup mode \n",
                instance->getName());
    }
    return rc.code();
}

int OracleBackupService::cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> result, bool err_path)
{
    BackupService::cleanupPostSnapshot_Impl(result, err_path);
    // In band too: the cleanup stamps the backup's completion time into its metadata.
    const DATA_MOVEMENT_MODE mode = getDataMovementMode();
    if ((mode != OUTOFBAND && mode != INBAND) || applications_.empty()) return 0;
    PhaseCode rc(1);
    for (const auto& entry : managed()) rc.add(entry.second->cleanupPostSnapshot(result));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupService.Oracle: cleanup snapshot. \n");
    return rc.code();
}

int OracleBackupService::getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult> result,
                                                   std::multimap<std::string, FILE*>& configFiles)
{
    PhaseCode rc(0);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleBackupService: getBackupConfigFiles_Impl: generating Oracle backup configuration files \n");
    for (const auto& entry : managed()) rc.add(entry.second->getBackupConfigFiles(result, configFiles));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleBackupService: getBackupConfigFiles_Impl: generating Oracle backup configuration files completed.\n");
    return rc.code();
}

int OracleBackupService::getBackupTag(const std::string& path, std::string& tag)
{
    tag = OracleBackupPiece::tagOfMetadataFile(path);
    return 0;
}

std::shared_ptr<OracleInstance> OracleBackupService::getOracleInstance(std::shared_ptr<BackupVolumeSet> volumeSet) const
{
    for (const auto& app : applications_) {
        auto instance = std::dynamic_pointer_cast<OracleInstance>(app);
        if (instance && volumeSet && instance->getName() == volumeSet->getUuid()) return instance;
    }
    return nullptr;
}

std::string OracleBackupService::getLocalDrive() const { return oracle_paths::installDir(); }
