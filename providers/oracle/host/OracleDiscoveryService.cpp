#include "providers/oracle/host/OracleDiscoveryService.h"

#include <map>

#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/unix/FSMntEnt.h"
#include "providers/MountTable.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/PSHelper.h"
#include "providers/oracle/host/unix/OracleDiscoveryMapUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const int kHostSpecificMessage = 5999;

// The discovery's hold of a database secret, released at the end of its checks; the file
// stays for the jobs that use the stored secret later.
class HeldSecret {
public:
    explicit HeldSecret(const std::string& db) : db_(db) {}
    ~HeldSecret() { OracleUtil::releaseSecret(db_, true); }
    HeldSecret(const HeldSecret&) = delete;
    HeldSecret& operator=(const HeldSecret&) = delete;

private:
    std::string db_;
};

std::shared_ptr<PhysicalComponent> component(const std::string& name, const char* type, const char* description)
{
    auto fileset = std::make_shared<FilesetDesc>(name, "*", true, true);
    return std::make_shared<PhysicalComponent>(name, name, type, description, 0, 0, fileset, false);
}

}  // namespace

std::string OracleDiscoveryService::maskedOptions(const char* options)
{
    return options ? EscapeHelper::maskSecrets(options) : "N/A";
}

int OracleDiscoveryService::doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL level,
                                             const char* options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDiscoveryService::doDiscovery_Impl: Begin processing: level %d options %s\n", static_cast<int>(level),
            maskedOptions(options));
    const int rc = level == WIDE ? discover() : 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleDiscoveryService::doDiscovery_Impl: End processing\n");
    return rc;
}

int OracleDiscoveryService::doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL level,
                                             const std::vector<std::string>& instanceName,
                                             const std::vector<std::string>& instanceType,
                                             const std::vector<std::string>&, const char* options)
{
    const char* const fn = "doDiscovery_Impl";
    const std::string name = instanceName.empty() ? std::string() : instanceName.front();
    const std::string type = instanceType.empty() ? std::string() : instanceType.front();
    const std::string opts = options ? options : "";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDiscoveryService::doDiscovery_Impl: Begin processing: level %d instanceName %s instanceType %s "
            "options %s\n",
            static_cast<int>(level), name, type, maskedOptions(options));
    int rc = 0;
    if (level == SIMPLE && type == "Oracle" && getProvider() && getProvider()->isInstanceSupported(type))
        doSimpleDiscovery();
    for (const std::string& dbname : instanceName) {
        if (type != "Oracle" || dbname.empty())
            continue;
        auto instance = std::make_shared<OracleInstance>(dbname);
        std::string authtype;
        std::unique_ptr<XmlCommand> xml(OracleUtil::optionsElement(opts));
        if (xml)
            OracleUtil::findValue(*xml, "authtype", authtype);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleDiscoveryService::doDiscovery_Impl authtype = %s\n",
                authtype);
        // The first failure of the request is its result: a later instance that passes
        // does not hide it.
        bool checkable = true;
        std::string unchecked;
        std::unique_ptr<HeldSecret> held;
        std::string password;
        if (strings::iequals(authtype, "DB")) {
            std::string user;
            const int found = OracleUtil::getCredentials(opts, user, password);
            if (rc == 0)
                rc = found;
            if (found == 0) {
                // The helper scripts read the one secret file of the database: a job
                // running on it with another password keeps its own, and one that ends
                // meanwhile leaves this one to the checks.
                switch (OracleUtil::holdUnheldSecret(password, dbname)) {
                case OracleUtil::SecretHold::Held:
                    held.reset(new HeldSecret(dbname));
                    break;
                case OracleUtil::SecretHold::HeldByAnother:
                    checkable = false;
                    unchecked = "not checked: a job of database " + dbname + " is running with other credentials";
                    break;
                case OracleUtil::SecretHold::NotStored:
                    checkable = false;
                    unchecked = !OracleUtil::isValidOracleName(dbname) ? "FAILED: not an Oracle database name"
                                : !OracleUtil::isStorableSecret(password)
                                    ? "FAILED: the password holds a double quote or a line end"
                                    : "FAILED: the password could not be stored";
                    break;
                }
                instance->setCredentials(user, password);
                instance->setUserRole(OracleUtil::getUserRole(opts));
                const std::string service = OracleUtil::getServiceName(opts);
                if (!service.empty())
                    instance->setServiceName(service);
                instance->setNamedListener(OracleUtil::getNamedListener(opts));
            }
        } else {
            instance->setCredentials("", "");
        }
        instance->setOptions(opts);
        instance->processEnv();
        instance->processInstanceName(true);
        if (level == DEEP) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleDiscoveryService::doDiscovery_Impl: No OP on loading tablespaces.\n");
        } else {
            std::string message;
            bool passed = checkable && instance->preProtectionCheck(message);
            // A job that laid down its own password meanwhile had the checks run with it.
            if (held && !OracleUtil::isStoredSecret(password, dbname)) {
                checkable = false;
                passed = false;
                unchecked = "not checked: a job of database " + dbname + " is running with other credentials";
            }
            if (!checkable) {
                message = "DB user Credentials Validation: " + unchecked;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s\n", fn, message);
                if (rc == 0)
                    rc = kHostSpecificMessage;
                if (errorMessage_.empty())
                    setErrorMessage(message);
            } else if (passed) {
                instance->updateProtectability();
                // As the wide path does: the storage described depends on whether the
                // files are in ASM.
                instance->checkDBFormat();
                if (discoverTargets(instance) != 0)
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s: Failed to discover target details for instance %s\n", fn, dbname);
            } else {
                if (rc == 0)
                    rc = kHostSpecificMessage;
                if (errorMessage_.empty())
                    setErrorMessage(message);
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleDiscoveryService::doDiscovery_Impl: Pre-Protection Check %s\n", message);
        }
        applications_.push_back(instance);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleDiscoveryService::doDiscovery_Impl: End processing\n");
    return rc;
}

int OracleDiscoveryService::discover()
{
    OracleDiscoveryMapUtil map;
    const int rc = map.populateDiscoverableInstancesMap();
    for (const auto& entry : map.getOratabInstanceInfoMap()) {
        auto instance = std::make_shared<OracleInstance>(entry.first);
        instance->setOSAuth(true);
        instance->processEnv();
        instance->processInstanceName(entry.second);
        std::string message;
        if (!instance->validateCredentials(message))
            continue;
        instance->updateProtectability(entry.second);
        if (discoverTargets(instance) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to discover target details for instance %s\n",
                    "discover", entry.first);
        applications_.push_back(instance);
    }
    return rc;
}

int OracleDiscoveryService::doSimpleDiscovery()
{
    OracleDiscoveryMapUtil map;
    const int rc = map.populateDiscoverableInstancesMap();
    OracleDiscover discover;
    for (const auto& entry : map.getOratabInstanceInfoMap()) {
        auto instance = std::make_shared<OracleInstance>(entry.first);
        instance->processInstanceName(entry.second);
        std::string version;
        if (discover.getSqlplusVersion(entry.first, "", version) == 0)
            instance->setVersion(version);
        instance->setOSAuth(true);
        applications_.push_back(instance);
    }
    return rc;
}

int OracleDiscoveryService::discoverTargets(const std::shared_ptr<OracleInstance>& instance)
{
    const char* const fn = "discoverTargets";
    auto set = std::make_shared<BackupVolumeSet>();
    set->setUuid(instance->getName());
    auto staging = std::make_shared<BackupStagingVolume>();
    // The instance owns its targets: the target's reference back must not own it.
    std::shared_ptr<ProtectableEntity> self(std::shared_ptr<void>(), instance.get());
    staging->addAffectedProtectableEntity(self);
    staging->initUuid(self);
    // Storage that could not be read is not described as none: a target without it would
    // be taken for the whole database.
    if (instance->isASMInstance()) {
        if (const int rc = instance->queryDiskgroups()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: disk groups of %s not found: %d\n", fn,
                    instance->getName(), rc);
            return rc;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: asm instance\n", fn);
        staging->setPrimaryMountPoint(instance->getName());
        staging->setUuid(instance->getName());
        staging->setAsmSrc(true);
        for (const std::string& dg : instance->getDiskgroups()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: asm instance, processing diskgroup details %s\n", fn, dg);
            auto pc = component(dg, "Oracle", "Diskgroup");
            if (pc->initialize() != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error initializing PC %s\n", fn, dg);
            staging->addAffectedProtectableEntity(pc);
            instance->addPhysicalComponent(pc);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: asm instance.end-- %s\n", fn,
                    staging->getCurrentVolMetadata());
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: asm instance.end\n", fn);
    } else {
        if (const int rc = instance->queryDevices(false)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: devices of %s not found: %d\n", fn,
                    instance->getName(), rc);
            return rc;
        }
        for (const std::string& volume : instance->getAffectedVolumes()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: affectedVolumeUuid : %s\n", fn, volume);
            std::string mntdir, mntdev, fstype, mntopts, logdev;
            bool network = false;
            if (vdsManager().getMountProp(volume, mntdir, mntdev, fstype, mntopts, network) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to fetch mount properties of %s\n", fn,
                        volume);
            } else {
                getMountpoint(mntdir, network, logdev);
            }
            auto pc = component(volume, "Oracle", "Volume Uuid");
            int rc = pc->initialize();
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s : error initializing PC\n", fn);
                return rc;
            }
            if (!logdev.empty()) {
                auto log = component(logdev, "Log Device", "Filesystem log device");
                rc = log->initialize();
                if (rc != 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                            "%s: Failed initializing log physical component object for %s, err %d \n", fn, volume, rc);
                    return rc;
                }
                staging->addAffectedProtectableEntity(log);
            }
            staging->addAffectedProtectableEntity(pc);
            instance->addPhysicalComponent(pc);
        }
    }
    set->addStagingVolume(staging);
    const int rc = set->initializeFromStagingVolumes();
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: error initializing bvset\n", fn);
        return rc;
    }
    instance->getBackupTargets().push_back(set);
    return 0;
}

std::string OracleDiscoveryService::getMountpoint(const std::string& appName, bool& isNetworkShare,
                                                  std::string& logdev)
{
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device;
    while (table->nextMntEnt(mountPoint, device, isNetworkShare, logdev)) {
        if ((isNetworkShare ? device : mountPoint) == appName)
            return mountPoint;
    }
    return std::string();
}
