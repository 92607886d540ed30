#include "agentutils/ConnectorConfig.h"

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/WithheldLogLines.h"
#include "qrn/common/utils/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kSpace = " \t\r\n\v\f";

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Splits a line into key and value; false for comments and lines without "=".
bool parseLine(const std::string& line, std::string& key, std::string& value) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') return false;
    const auto eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    return true;
}

bool hasLineBreakOrNul(const std::string& s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// One lock for every change of the file in this process.
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

// Holds "<file>.lock" while a change runs, so that a change made by another process
// (the upgrade step, the secret reset) never rewrites the file from a copy read before
// this one's rename. The lock file is removed on release; a waiter that then holds the
// lock of a removed file takes the new one.
class ChangeLock {
public:
    explicit ChangeLock(const std::string& path) : path_(path + ".lock") {
        for (;;) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) return;
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            int rc;
            while ((rc = ::fcntl(fd_, F_SETLKW, &fl)) != 0 && errno == EINTR) {
            }
            struct stat held, named;
            if (rc == 0 && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return;
            const int saved = errno;
            ::close(fd_);
            fd_ = -1;
            if (rc != 0) {
                errno = saved;
                return;
            }
        }
    }
    ~ChangeLock() {
        if (fd_ < 0) return;
        const int saved = errno;
        ::unlink(path_.c_str());
        ::close(fd_);
        errno = saved;
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
};

std::string dirOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void syncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes `data` to a new 0600 file beside `path` and returns its name, or "" on failure.
std::string writeTemp(const std::string& path, const std::string& data) {
    std::string tmpl = path + ".tmpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return std::string();
    const std::string tmp(buf.data());
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return std::string();
    }
    return tmp;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

const std::vector<ParamInfo>& paramTable() {
    static const std::vector<ParamInfo> table = {
    {ConnectorConfig::LISTEN_IP, "ip", ""},
    {ConnectorConfig::PORT, "port", "5106"},
    {ConnectorConfig::LOG_COUNT, "LogCount", "20"},
    {ConnectorConfig::LOG_SIZE, "LogSize", "25"},
    {ConnectorConfig::LOG_PERMISSIONS, "LogPermissions", "644"},
    {ConnectorConfig::HOSTID, "HostId", ""},
    {ConnectorConfig::CHALLENGE_CLIENT, "ChallengeClient", "true"},
    {ConnectorConfig::LVM_SNAP_PERCENT_LV_SIZE, "LVMSnapPercentLVSize", "20"},
    {ConnectorConfig::LVM_SNAP_CHUNK_SIZE, "LVMSnapChunkSize", "4"},
    {ConnectorConfig::SQL_LOG_BACKUP_TIMEOUT, "SqlLogBackupTimeout", "21600"},
    {ConnectorConfig::CURRENT_VERSION, "CurrentVersion", ""},
    {ConnectorConfig::UPGRADE_VERSION, "UpgradeVersion", ""},
    {ConnectorConfig::UPGRADE_CODE, "UpgradeCode", "-1"},
    {ConnectorConfig::UPGRADE_ERROR, "UpgradeError", ""},
    {ConnectorConfig::UPGRADE_DATE, "UpgradeDate", "0"},
    {ConnectorConfig::DRIVER_CHANGE_TRACKING_THRESHOLD, "DriverChangeTrackingThreshold", "1024"},
    {ConnectorConfig::BLOCK_SIZES_FOR_CBT, "BlockSizesForCBT", "64:8|128:16|256:32|512:64|1024:128|:256"},
    {ConnectorConfig::RMAN_LOG_SIZE, "rmanLogSize", "5"},
    {ConnectorConfig::RMAN_LOG_NUMBER, "rmanLogNumber", "5"},
    {ConnectorConfig::LISTEN_SSL, "LinkMode", "ssl"},
    {ConnectorConfig::CERTIFICATES_PATH, "CertificateFile", ""},
    {ConnectorConfig::SSL_BLOCK_SIZE, "SSLBlockSize", "65536"},
    {ConnectorConfig::SMART_COPY_DEBUG, "ZadozIradDebug", "false"},
    {ConnectorConfig::SMART_COPY_TRACE, "ZadozIradTrace", "false"},
    {ConnectorConfig::SMART_COPY_VERIFY, "ZadozIradVerify", "false"},
    {ConnectorConfig::SMART_COPY_THREAD_COUNT, "ZadozIradThreadCount", ""},
    {ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "ZadozIradDirectIOThreshold", ""},
    {ConnectorConfig::SSL_IO_TIMEOUT, "LinkIoTimeout", "600"},
    {ConnectorConfig::SSL_CIPHER_LIST, "SSLCipherList", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256"},
    {ConnectorConfig::MULTI_STAGINGDISK, "multiStagingDisk", "true"},
    {ConnectorConfig::PREFER_LVM_SINGLEDISK, "preferLVMOnSingleDisk", "false"},
    {ConnectorConfig::SAP_EXCLUSION_FILE, "SAPExcludes", "sapexcludes"},
    {ConnectorConfig::DISCOVER_STANDALONE_CLUSTERHOST, "DiscoverStandaloneClusterHost", "false"},
    {ConnectorConfig::DISABLE_MPATH_CHECK, "DisableMultipathCheck", "false"},
    {ConnectorConfig::CREATE_MULTIPATH_DEVICE, "CreateMultipathDevice", "false"},
    {ConnectorConfig::ZVOL_BLOCK_SIZE, "ZvolBlockSize", "0"},
    {ConnectorConfig::RETAIN_VGNAME, "RetainVGName", "false"},
    {ConnectorConfig::RETAIN_LVNAME, "RetainLVName", "true"},
    {ConnectorConfig::VSS_RETRY_TIMEOUT, "VssRetry", "300"},
    {ConnectorConfig::CHECK_DISK, "ChkDsk", "auto"},
    {ConnectorConfig::CHECK_DISK_TIMEOUT, "CheckDiskTimeout", "180"},
    {ConnectorConfig::FORCE_VDS, "ForceVDS", "false"},
    {ConnectorConfig::DAGINFOTIMEOUT, "DAGInfoTimeout", "5"},
    {ConnectorConfig::VMMINFOTIMEOUT, "VMMInfoTimeout", "15"},
    {ConnectorConfig::ENABLE_CORE, "EnableCore", "false"},
    {ConnectorConfig::IGNORE_PROCESS, "IgnoreProcess", ""},
    {ConnectorConfig::IGNORE_OPENFILES_FAIL, "IgnoreOpenFilesFail", "false"},
    {ConnectorConfig::SQL_LOG_BACKUP_THREAD_COUNT, "SqlLogBackupThreadCount", "4"},
    {ConnectorConfig::ORACLE_ARCHIVELOG_CHECK, "OracleArchivelogCheck", "false"},
    {ConnectorConfig::PREFERRED_IP, "PreferredIp", ""},
    {ConnectorConfig::STALE_CHECK_INTERVAL, "StaleCheckInterval", "24"},
    {ConnectorConfig::STALE_CHECK_TYPE, "StaleCheckType", "cleanIfZephra"},
    {ConnectorConfig::UNMOUNT_RETRY_DURATION, "UnmountRetryDuration", "1"},
    {ConnectorConfig::REBOOT_REMOUNT, "RebootRemount", "true"},
    {ConnectorConfig::DELETE_ORACLE_OBSOLETE, "DeleteOracleObsolete", "true"},
    {ConnectorConfig::ORACLE_GROUP_NAME, "OracleGroupName", ""},
    {ConnectorConfig::SELECTIVE_LUN_RESCAN, "SelectiveLunRescan", "false"},
    {ConnectorConfig::DISK_SCAN_TIMEOUT, "DiskScanTimeout", "600"},
    {ConnectorConfig::GPT_METHOD, "GptMethod", "IOCTL"},
    {ConnectorConfig::PARTITION_METHOD, "PartitionMethod", "IOCTL"},
    {ConnectorConfig::CONCURRENT_HYPERV_JOBS, "ConcurrentHyperVJobs", "0"},
    {ConnectorConfig::CSV_MAX_SLOTS, "CsvMaxSlots", "100"},
    {ConnectorConfig::CSV_INCREMENTAL_SLOTS, "CsvIncrementalSlots", "4"},
    {ConnectorConfig::CSV_FULL_SLOTS, "CsvFullSlots", "1"},
    {ConnectorConfig::CIFS_SHARES, "CifsShares", ""},
    {ConnectorConfig::SMB_VERSION, "SmbVersion", "2.0"},
    {ConnectorConfig::HEARTBEAT_INTERVAL, "HeartbeatInterval", "300"},
    {ConnectorConfig::MAX_SMART_COPY_PROCESS_COUNT, "MaxZadozIradProcessCount", "0"},
    {ConnectorConfig::HYPERV_RCT, "HyperVRCT", "auto"},
    {ConnectorConfig::REBOOT_AMAZON_CLEANUPDISKS, "RebootAamzonCleanupDisks", "true"},
    {ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "UnmountNestedVolumesForRestore", "false"},
    {ConnectorConfig::ORATAB_HINTFILE, "OratabHintFile", "/kdr/config/kdroratabhint"},
    {ConnectorConfig::ASM_UNMOUNT_TERMINATE_PROCESSES, "asmDismountTerminateProcesses", ""},
    {ConnectorConfig::DISABLE_KDR_VSS_PROV, "DisableKdrVssProv", "true"},
    {ConnectorConfig::RESET_DISK_SIGNATURE, "ResetDiskSignature", "false"},
    {ConnectorConfig::DG_LOG_WAIT_TIMEOUT, "DataguardLogWaitTimeout", "900"},
    {ConnectorConfig::LVM_COMMAND_TIMEOUT, "LVMCommandTimeout", "3600"},
    {ConnectorConfig::LVM_COMMAND_FAIL_AFTER_ALERT_TIMEOUT, "LVMCommandFailAfterAlertTimeout", "0"},
    {ConnectorConfig::MULTIPATH_COMMAND_TIMEOUT, "MultipathCommandTimeout", "3600"},
    {ConnectorConfig::ASM_INITIALIZE_TIMEOUT, "AsmInitializeTimeout", "14400"},
    {ConnectorConfig::ISCSI_IFACE, "IscsiIface", ""},
    {ConnectorConfig::MAX_AUTO_STAGING_DISK, "MaxAutoStagingDiskTB", "128"},
    {ConnectorConfig::NO_RMAN_SKIP, "NoRMANSkip", "false"},
    {ConnectorConfig::ARCHIVELOG_RMAN_OFFSET, "ArchivelogFromTimeOffset", "0"},
    {ConnectorConfig::QRN_HEARTBEAT_TIMEOUT_MINS, "QrnHeartbeatTimeoutMins", "60"},
    {ConnectorConfig::MAX_SCAN_MULTIPATH_RETRIES, "MaxScanMultipathRetries", "5"},
    {ConnectorConfig::EPIC_MODE, "EpicMode", "false"},
    {ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "NtfsCompressionThreshold", "50"},
    {ConnectorConfig::OBSOLETE_PROCESSING_RETRY_INCREMENTAL, "processObsRetryIncremental", "true"},
    {ConnectorConfig::SKIP_DISCOVERING_MOUNTED_BACKUP_VOLUMES, "SkipDiscoverMountedBackupVolumes", "false"},
    {ConnectorConfig::INITIALIZE_CONTROLDEVICE, "InitializeControlDevice", "false"},
    {ConnectorConfig::UPGRADE_PKI, "UpgradePKI", "false"},
    {ConnectorConfig::PREVIOUS_CERTIFICATES_PATH, "PreviousCertificatesPath", ""},
    {ConnectorConfig::CURRENT_CERTIFICATES_PATH, "CurrentCertificatesPath", ""},
    {ConnectorConfig::NEW_CERTIFICATES_PATH, "NewCertificatesPath", ""},
    {ConnectorConfig::SHARED_SECRET, "SharedSecret", ""},
    {ConnectorConfig::TOTPB, "totpb", ""},
    {ConnectorConfig::ENABLE_CRL_CHECK, "EnableCrlCheck", "false"},
    {ConnectorConfig::IGNORED_FILES, "IgnoredFiles", ""},
    {ConnectorConfig::XFS_BACKWARD_COMPATIBLE, "XfsV4Compatible", "false"},
    {ConnectorConfig::SQLCMD_LOGIN_TIMEOUT, "SqlcmdLoginTimeout", "-1"},
    };
    return table;
}

}  // namespace

const char* const ConnectorConfig::CONFIG_FILE_NAME = "connector.conf";
const char* const ConnectorConfig::MASKED_VALUE = "********";

const ParamInfo& getParam(ConnectorConfig::ConfigParam param) {
    for (const auto& p : paramTable()) {
        if (p.param == param) return p;
    }
    static const ParamInfo reserved = {ConnectorConfig::DISK_RW_TIMEOUT, "", ""};
    return reserved;
}

const std::vector<std::string>& ConnectorConfig::headerLines() {
    static const std::vector<std::string> lines = {
    "# Connector configuration file",
    "# Lines starting with # are comments",
    "# This file consists of key/value pairs, such as:",
    "#key=value",
    "# The key names are case-insensitive and whitespace around the = is optional",
    "# Note that these options can potentially do real harm if improperly configured",
    "# User-modifiable keys are the following:",
    "# - port: the TCP port to listen on, if not specified then port 5106 is used",
    "# - ip: the IP address for the connector to listen on",
    "# - ChallengeClient: boolean that makes the appliance prove the shared key before any job runs (default: true)",
    "# - LVMSnapPercentLVSize: Amount of space to hold the snapshot data in the Volume Group as a percentage of logical volume size",
    "# - LVMSnapChunkSize: When taking an LVM Snapshot, the chunk size to specify in Kilobytes (default 4K)",
    "# - SqlLogBackupTimeout: the timeout value (in seconds) for SQL transaction log backup, default is 3600",
    "# - DriverChangeTrackingThreshold: the file size threshold in MB for change tracking, default 1024 MB",
    "# - BlockSizesForCBT: the ranges for block size selection for change tracking.",
    "#       Format FileSizeHighInGB:BlockSizeKB|FileSizeHighInGB:BlockSizeKB|:BlockSizeKB",
    "#       The default is \"64:8|128:16|256:32|512:64|1024:128|:256\"",
    "# - rmanLogSize: RMAN log size in MB",
    "# - rmanLogNumber: Number of RMAN log rotation to be kept",
    "# - ZadozIradThreadCount: the number of ZadozIrad thread to use, default is 4",
    "# - ZadozIradDirectIOThreshold: Threshold, in MB, above which files use Direct I/O",
    "# - preferLVMOnSingleDisk: if set to false will disable LVM on the single staging disk during backup",
    "#   This applies to the newly protected applications/reconfigured applications.",
    "#   By default preferLVMOnSingleDisk is true for AIX and false for all other unix connectors.",
    "# - SAPExcludes: Filename that specifies filesystems to exclude from discovery.",
    "# - DiscoverStandaloneClusterHost: boolean that enables a replication-cluster host to be discovered stand-alone (default: false, SAP only)",
    "# - DisableMultipathCheck: boolean that disables the multipath probe (default: false, SAP only)",
    "# - CreateMultipathDevice: boolean that enables explicit creation of multipath device (default: false)",
    "# - ZvolBlockSize: for zvol block size in bytes (Only BDD)",
    "# - VssRetry: time in seconds to retry VSS operations when VSS is busy",
    "# - CheckDiskTimeout: how many minutes to allow chkdsk/fsck to run before killing it",
    "# - ForceVDS: Force VDS to be used even if no dynamic disks are detected (default: false)",
    "# - SSLCipherList: the list of ciphers to allow SSL to accept",
    "# - SqlLogBackupThreadCount: the maximum number of SQL transaction log backup threads to use, default is 4",
    "# - ZadozIradVerify: boolean that enables ZadozIrad verification (default: false)",
    "# - ZadozIradTrace: boolean that enables ZadozIrad trace (default: false)",
    "# - ZadozIradDebug: boolean that enables ZadozIrad debug (default: false)",
    "# - OracleArchivelogCheck: boolean that enables verification of log file backup when set to true",
    "# - IgnoreProcess: comma separate list of process executables to skip when searching for open files",
    "# - IgnoreOpenFilesFail: boolean that allows ignoring open file detection failure (default: false)",
    "# - EnableCore: boolean to enable core file generation on crash",
    "# - VMMInfoTimeout: timeout in minutes for executing power powershell commands in Hyper-V",
    "# - DAGInfoTimeout: timeout in minutes for running Exchange commands",
    "# - ChkDsk: run chkdsk on staging disks, \"auto\" = if dirty bit set (default), \"off\" = never, \"on\" = always",
    "# - RetainLVName: boolean to retain Logical Volume name when importing (default: true)",
    "# - RetainVGName: boolean to retain Volume Group name when importing (default: false) ",
    "# - SqlServerNamespaces: list of SQL Server WMI namespaces delimited by \";\"",
    "# - multiStagingDisk: boolean that enables multiple staging disks (default: true)",
    "# - LinkIoTimeout: SSL timeout in seconds (default: 600)",
    "# - SSLBlockSize: SSL block size in bytes (default: 4096)",
    "# - CertificateFile: path for SSL certificate file",
    "# - CurrentVersion: used for internal purposes while upgrading ",
    "# - UpgradeVersion: used for internal purposes while upgrading",
    "# - UpgradeCode: used for internal purposes while upgrading",
    "# - UpgradeDate: used for internal purposes while upgrading",
    "# - HostId: override this Connectors HostId value",
    "# - LogCount: maximum number of Connector log files (default: 20)",
    "# - LogSize: size in megabytes for each log file (default: 25)",
    "# - LogPermissions: Unix permissions for log files (default: 644)",
    "# - StaleCheckInterval: How often, in hours to check for stale devices on Windows",
    "# - StaleCheckType: cleanIfZephra, clean, cleanAll, detail, or summary - detail and summary merely report, defaults to cleanIfZephra",
    "# - RebootRemount: Remount keldora created mounts upon reboot (default: true)",
    "# - DeleteOracleObsolete: Delete Obsolete and Duplicate Oracle datafiles on staging disk (default: true)",
    "# - OracleGroupName : Oracle group owner name",
    "# - SelectiveLunRescan : boolean that enables selective lun rescan on Linux (default: false)",
    "# - DiskScanTimeout: number of seconds to search for mapped disks and partitions (default: 600)",
    "# - GptMethod: how to create a GPT partition - ioctl, diskpart (default: ioctl)",
    "# - PartitionMethod: how to create a partition - ioctl, diskpart (default: ioctl)",
    "# - ConcurrentHyperVJobs: maximum number of concurrent Hyper-V jobs on this host, 0 is unlimited (default: 0)",
    "# - CsvIncrementalSlots: number of incremental slots per CSV for Hyper-V VM snapshots (default: 4)",
    "# - CsvFullSlots: number of full backup slots per CSV for Hyper-V VM snapshots (default: 1)",
    "# - CifsShares: CIFS shares to return during discovery, use pipes to separate shares, such as \\\\SERVER1\\SHARE2|\\\\SERVER2\\SHARE3\\DIR1",
    "# - SmbVersion: SMB version used by Ferrow when mounting CIFS shares: 1.0, 2.0, 2.1, 3.0 (default: 2.0)",
    "# - HeartbeatInterval: heartbeat interval, in seconds (default: 300)",
    "# - MaxZadozIradProcessCount: maximum number of simultaneous zadozirad processes for Orlith (default: 0 [unlimited])",
    "# - HyperVRCT: auto, always, never - When to use RCT for compatible VMs (default: auto)",
    "# - RebootAamzonCleanupDisks: boolean to enable stale device cleanup on Amazon Linux reboot (default: true)",
    "# - OratabHintFile: hint file location to keep db entries in dbname:instance:oraclehome format(default:/kdr/config/kdroratabhint)",
    "# - asmDismountTerminateProcesses: Terminate processes with this substring during unmount job if they are holding on to Keldora diskgroups even after dismounting the diskgroup",
    "# - UnmountNestedVolumesForRestore : Unmount and remount any nested volumes underneath production volumes being restored even if the volumes are not part of the restore operation",
    "# - DisableKdrVssProv: true, false - To use Microsoft VSS provider for InBand application backup (default: false)",
    "# - ResetDiskSignature: true, false - To Change disk signature during mount (default: false)",
    "# - DiskTimeout: Disk timeout value",
    "# - IscsiIface: Specify the iface when configuring the iSCSI target",
    "# - MaxAutoStagingDiskTB: Maximum size in terabytes of a protected disk that does not require an explicit staging disk size to be set (default: 128)",
    "# - AsmInitializeTimeout: Timeout (in seconds) waiting for ASM processes to start, during connector initialization (default: 14400)",
    "# - NoRMANSkip: Do not skip OFFLINE during backup on primary (default: false)",
    "# - QrnHeartbeatTimeoutMins: Heartbeat timeout value in minutes (default: 60)",
    "# - MaxScanMultipathRetries: Maximum number of retries allowed while scanning for multipath devices. For value n, timeout value is calculated as n*(n-1)/2 (default: 5 i.e., timeout value 10 seconds)",
    "# - EpicMode: true, false - When mounting Epic application backup image, generate mountpoints based on the production mountpoints by replacing \"prod\" word in the production mountpoint with the user provided mountpointperimage. For ex: Backup image with production logical volumes \"/epic/prod01\", \"/etc/prod02\" with mountpointperimage \"/etc/sup\", would result in using \"/epic/sup01\" and \"/epic/sup02\" mountpoints(default: false)",
    "# - NtfsCompressionThreshold: never use NTFS compression on files larger than this value in GiB (default: 50)",
    "# - SkipDiscoverMountedBackupVolumes: Skip mounted images mountpoints from application discovery (default: false)",
    "# - InitializeControlDevice : boolean that enables initializing ZEPHRA control device on Windows (default: false)",
    "# - IgnoredFiles: additional file names separated by a | (pipe) at the root of a volume to ignore (default: empty)",
    "# - XfsV4Compatible: false, true - To Create XFS filesystem backups that are compatible with Version 4 (default: false)",
    "# - SqlcmdLoginTimeout: Specifies the number of seconds before a sqlcmd login to the ODBC driver times out when you try to connect to a server. Login time-out must be a number between 0 and 65534. A value of 0 specifies time-out to be infinite. Default value will be as defined by sqlcmd",
    };
    return lines;
}

ConnectorConfig::ConnectorConfig() : bAllowWrite_(false) {}

ConnectorConfig::~ConnectorConfig() = default;

void ConnectorConfig::init(const std::string& dir, bool bAllowWrite) {
    conf_file_path_ = dir + "/" + CONFIG_FILE_NAME;
    bAllowWrite_ = bAllowWrite;
}

ConnectorConfig::ReadState ConnectorConfig::readLines(std::vector<std::string>& lines) const {
    lines.clear();
    if (conf_file_path_.empty()) return ReadState::MISSING;
    const int fd = ::open(conf_file_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadState::MISSING : ReadState::UNREADABLE;
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadState::UNREADABLE;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    while (start < data.size()) {
        const auto nl = data.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return ReadState::OK;
}

bool ConnectorConfig::createWithHeaderLocked() const {
    const std::string tmp = writeTemp(conf_file_path_, joinLines(headerLines()));
    if (tmp.empty()) return false;
    // link() never replaces a file that appeared meanwhile (another process).
    const bool ok = ::link(tmp.c_str(), conf_file_path_.c_str()) == 0 || errno == EEXIST;
    ::unlink(tmp.c_str());
    if (ok) syncDir(dirOf(conf_file_path_));
    return ok;
}

std::vector<std::string> ConnectorConfig::loadLines(ReadState* state) const {
    std::vector<std::string> lines;
    ReadState st = readLines(lines);
    if (st == ReadState::MISSING && bAllowWrite_ && !conf_file_path_.empty()) {
        std::lock_guard<std::mutex> lock(fileMutex());
        st = readLines(lines);
        if (st == ReadState::MISSING && createWithHeaderLocked()) st = readLines(lines);
    }
    if (state) *state = st;
    return lines;
}

bool ConnectorConfig::getValue(ConfigParam param, std::string& value) const {
    const ParamInfo& info = getParam(param);
    if (!info.keyName.empty()) {
        std::string key, val;
        for (const auto& line : loadLines()) {
            if (!parseLine(line, key, val) || !iequals(key, info.keyName)) continue;
            if (val.empty() && (param == LVM_COMMAND_TIMEOUT || param == MULTIPATH_COMMAND_TIMEOUT))
                val = info.defaultValue;
            value = val;
            return true;
        }
    }
    value = info.defaultValue;
    return false;
}

std::string ConnectorConfig::getValue(ConfigParam param) const {
    std::string value;
    getValue(param, value);
    return value;
}

std::string ConnectorConfig::listenAddress(const std::string& ipWhenUnset) const {
  std::string ip;
  get(LISTEN_IP, ip);
  if (ip.empty()) ip = ipWhenUnset;
  const std::string port = std::to_string(get<unsigned short>(PORT));
  return ip.empty() ? port : ip + ":" + port;
}

bool ConnectorConfig::isEnabled(ConfigParam param) const {
    const std::string v = getValue(param);
    return iequals(v, "true") || iequals(v, "yes") || iequals(v, "on") || v == "1";
}

bool ConnectorConfig::isSet(ConfigParam param) const {
    std::string ignored;
    return getValue(param, ignored);
}

bool ConnectorConfig::set(ConfigParam param, const std::string& value) {
    const ParamInfo& info = getParam(param);
    if (info.keyName.empty()) return false;
    return setValue(info.keyName, value, false);
}

bool ConnectorConfig::remove(ConfigParam param) {
    const ParamInfo& info = getParam(param);
    if (info.keyName.empty()) return true;
    ReadState st = ReadState::OK;
    const std::vector<std::string> lines = loadLines(&st);
    // A file that cannot be read may still hold the key.
    if (st == ReadState::UNREADABLE) return false;
    std::string key, value;
    for (const auto& line : lines) {
        if (parseLine(line, key, value) && iequals(key, info.keyName))
            return setValue(info.keyName, std::string(), true);
    }
    return true;
}

bool ConnectorConfig::setValue(const std::string& key, const std::string& value, bool remove) {
    if (!bAllowWrite_ || conf_file_path_.empty()) return false;
    if (key.empty() || hasLineBreakOrNul(key) || hasLineBreakOrNul(value)) return false;

    std::lock_guard<std::mutex> lock(fileMutex());
    const ChangeLock changeLock(conf_file_path_);
    if (!changeLock.held()) return false;
    std::vector<std::string> lines;
    ReadState st = readLines(lines);
    if (st == ReadState::MISSING) {
        if (!createWithHeaderLocked()) return false;
        st = readLines(lines);
    }
    if (st != ReadState::OK) return false;

    std::vector<std::string> out;
    out.reserve(lines.size() + 1);
    bool replaced = false;
    std::string k, v;
    for (const auto& line : lines) {
        if (parseLine(line, k, v) && iequals(k, key)) {
            if (!remove && !replaced) {
                out.push_back(key + " = " + value);
                replaced = true;
            }
            continue;
        }
        out.push_back(line);
    }
    if (!remove && !replaced) out.push_back(key + " = " + value);

    const std::string tmp = writeTemp(conf_file_path_, joinLines(out));
    if (tmp.empty()) return false;
    if (::rename(tmp.c_str(), conf_file_path_.c_str()) != 0) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    syncDir(dirOf(conf_file_path_));
    return true;
}

bool ConnectorConfig::getConfigParam(const std::string& keyName, ConfigParam& param) {
    for (const auto& p : paramTable()) {
        if (iequals(p.keyName, keyName)) {
            param = p.param;
            return true;
        }
    }
    return false;
}

namespace {

struct RuleEntry {
    ConnectorConfig::ConfigParam param;
    SettingRule rule;
};

// Numeric settings with a range. Times are seconds (minutes where the key says so) that
// every reader multiplies in 64 bits; the upper bounds keep each within the narrowest
// type a reader holds it in.
const std::vector<RuleEntry>& ruleTable() {
    typedef ConnectorConfig C;
    const int64_t i32 = INT32_MAX;
    static const std::vector<RuleEntry> rules = {
        {C::PORT, {SettingRule::WHOLE, 1, 65535, 5106}},
        {C::LOG_COUNT, log_setting_rules::COUNT},
        {C::LOG_SIZE, log_setting_rules::SIZE_MB},
        {C::LOG_PERMISSIONS, log_setting_rules::PERMISSIONS},
        {C::SQL_LOG_BACKUP_TIMEOUT, {SettingRule::WHOLE, 1, i32, 21600}},
        {C::RMAN_LOG_SIZE, {SettingRule::WHOLE, 1, i32, 5}},
        {C::RMAN_LOG_NUMBER, {SettingRule::WHOLE, 1, i32, 5}},
        // No larger than the largest piece of a file the framing hands to one send.
        {C::SSL_BLOCK_SIZE, {SettingRule::WHOLE, 1, 268435456, 65536}},
        {C::SSL_IO_TIMEOUT, {SettingRule::WHOLE, 1, i32, 600}},
        {C::DAGINFOTIMEOUT, {SettingRule::WHOLE, 1, i32, 5}},
        {C::UNMOUNT_RETRY_DURATION, {SettingRule::WHOLE, 0, i32, 1}},
        {C::HEARTBEAT_INTERVAL, {SettingRule::WHOLE, 1, i32, 300}},
        {C::DG_LOG_WAIT_TIMEOUT, {SettingRule::WHOLE, 0, i32, 900}},
        {C::LVM_COMMAND_TIMEOUT, {SettingRule::WHOLE, 1, i32, 3600}},
        {C::ASM_INITIALIZE_TIMEOUT, {SettingRule::WHOLE, 0, i32, 14400}},
        {C::QRN_HEARTBEAT_TIMEOUT_MINS, {SettingRule::WHOLE, 1, i32, 60}},
        {C::SQLCMD_LOGIN_TIMEOUT, {SettingRule::WHOLE, -1, 65534, -1}},
        // Handed to the copy engine as they stand, so only what its options take: a thread
        // count of 1 to 64, sizes in MB and GiB.
        {C::SMART_COPY_THREAD_COUNT, {SettingRule::WHOLE, 1, 64, 4}},
        {C::SMART_COPY_DIRECT_IO_THRESHOLD, {SettingRule::WHOLE, 0, i32, i32}},
        {C::NTFS_COMPRESSION_THRESHOLD, {SettingRule::WHOLE, 0, i32, 50}},
    };
    return rules;
}

// The refused texts already reported, one for each parameter, so that a setting read at
// every connection warns once and not at every read.
std::mutex& reportMutex() {
    static std::mutex m;
    return m;
}
std::map<ConnectorConfig::ConfigParam, std::string>& reported() {
    static std::map<ConnectorConfig::ConfigParam, std::string> m;
    return m;
}

std::string rangeText(const SettingRule& r) {
    if (r.form == SettingRule::OCTAL) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "an octal mode from %llo to %llo", static_cast<unsigned long long>(r.min),
                      static_cast<unsigned long long>(r.max));
        return buf;
    }
    return std::string(r.form == SettingRule::WHOLE ? "a whole number" : "a number") + " from " +
           std::to_string(r.min) + " to " + std::to_string(r.max);
}

}  // namespace

const SettingRule* ConnectorConfig::numberRule(ConfigParam param) {
    for (const auto& e : ruleTable())
        if (e.param == param) return &e.rule;
    return nullptr;
}

int64_t ConnectorConfig::number(ConfigParam param, std::string* refusal) const {
    const SettingRule* rule = numberRule(param);
    std::string text;
    const bool inFile = getValue(param, text);
    int64_t value = 0;
    if (rule == nullptr) {
        if (!strings::leadingInteger(text, value)) value = 0;
        return value;
    }
    if (rule->read(text, value)) return value;
    const ParamInfo& info = getParam(param);
    const std::string warning = conf_file_path_ + ": the value \"" + text + "\" of " + info.keyName + " is not " +
                                rangeText(*rule) + "; using the default \"" + info.defaultValue + "\"";
    if (refusal != nullptr) {
        *refusal = warning;
        return rule->fallback;
    }
    bool report = inFile;
    {
        std::lock_guard<std::mutex> lock(reportMutex());
        auto& last = reported()[param];
        if (report && last == text) report = false;
        last = text;
    }
    if (report) {
        AgentsOwnLogLines own;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", warning);
    }
    return rule->fallback;
}

bool ConnectorConfig::acceptable(ConfigParam param, const std::string& value, std::string& why) {
    const SettingRule* rule = numberRule(param);
    int64_t n = 0;
    if (rule == nullptr || rule->read(value, n)) return true;
    // Empty stands for "not given" where the table has no default either.
    if (value.empty() && getParam(param).defaultValue.empty()) return true;
    why = "the value of " + getParam(param).keyName + " must be " + rangeText(*rule);
    return false;
}

bool ConnectorConfig::isSecret(ConfigParam param) {
    return param == SHARED_SECRET || param == TOTPB;
}

void ConnectorConfig::loadUserDefConfigParams(ParamMap& params) const {
    std::string key, value;
    for (const auto& line : loadLines()) {
        if (!parseLine(line, key, value)) continue;
        ConfigParam param;
        if (getConfigParam(key, param)) {
            key = getParam(param).keyName;
            if (isSecret(param) && !value.empty()) value = MASKED_VALUE;
        }
        params.insert(std::make_pair(key, std::make_pair(value, false)));
    }
}

void ConnectorConfig::loadDefaultConfigParams(ParamMap& params) {
    for (const auto& p : paramTable()) {
        std::string value = p.defaultValue;
        if (isSecret(p.param) && !value.empty()) value = MASKED_VALUE;
        params.insert(std::make_pair(p.keyName, std::make_pair(value, true)));
    }
}

void ConnectorConfig::reportBadValue(ConfigParam param, const std::string& value, const char* type) const {
    const ParamInfo& info = getParam(param);
    AgentsOwnLogLines own;
    if (isSecret(param)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: the value of %s is not a valid %s; using the default",
                conf_file_path_.c_str(), info.keyName.c_str(), type);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: the value \"%s\" of %s is not a valid %s; using the default \"%s\"", conf_file_path_.c_str(),
                value.c_str(), info.keyName.c_str(), type, info.defaultValue.c_str());
    }
}
