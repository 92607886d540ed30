#pragma once

#include <boost/lexical_cast.hpp>

#include "qrn/common/utils/SettingRule.h"

#include <cstdint>
#include <type_traits>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Typed access to "connector.conf". Nothing is cached: every call reads the file again,
// so an administrator's edit takes effect at the next read. Changes rewrite the file
// whole and replace it atomically.
class ConnectorConfig {
public:
    enum ConfigParam : uint32_t {
        LISTEN_IP = 0,
        PORT = 1,
        LOG_COUNT = 2,
        LOG_SIZE = 3,
        LOG_PERMISSIONS = 4,
        HOSTID = 5,
        CHALLENGE_CLIENT = 6,
        LVM_SNAP_PERCENT_LV_SIZE = 7,
        LVM_SNAP_CHUNK_SIZE = 8,
        SQL_LOG_BACKUP_TIMEOUT = 9,
        CURRENT_VERSION = 10,
        UPGRADE_VERSION = 11,
        UPGRADE_CODE = 12,
        UPGRADE_ERROR = 13,
        UPGRADE_DATE = 14,
        DRIVER_CHANGE_TRACKING_THRESHOLD = 15,
        BLOCK_SIZES_FOR_CBT = 16,
        RMAN_LOG_SIZE = 17,
        RMAN_LOG_NUMBER = 18,
        LISTEN_SSL = 19,
        CERTIFICATES_PATH = 20,
        SSL_BLOCK_SIZE = 21,
        SMART_COPY_DEBUG = 22,
        SMART_COPY_TRACE = 23,
        SMART_COPY_VERIFY = 24,
        SMART_COPY_THREAD_COUNT = 25,
        SMART_COPY_DIRECT_IO_THRESHOLD = 26,
        SSL_IO_TIMEOUT = 27,
        SSL_CIPHER_LIST = 28,
        MULTI_STAGINGDISK = 29,
        PREFER_LVM_SINGLEDISK = 30,
        SAP_EXCLUSION_FILE = 31,
        DISCOVER_STANDALONE_CLUSTERHOST = 32,
        DISABLE_MPATH_CHECK = 33,
        CREATE_MULTIPATH_DEVICE = 34,
        ZVOL_BLOCK_SIZE = 35,
        RETAIN_VGNAME = 36,
        RETAIN_LVNAME = 37,
        VSS_RETRY_TIMEOUT = 38,
        CHECK_DISK = 39,
        CHECK_DISK_TIMEOUT = 40,
        FORCE_VDS = 41,
        DAGINFOTIMEOUT = 42,
        VMMINFOTIMEOUT = 43,
        ENABLE_CORE = 44,
        IGNORE_PROCESS = 45,
        IGNORE_OPENFILES_FAIL = 46,
        SQL_LOG_BACKUP_THREAD_COUNT = 47,
        ORACLE_ARCHIVELOG_CHECK = 48,
        PREFERRED_IP = 49,
        STALE_CHECK_INTERVAL = 50,
        STALE_CHECK_TYPE = 51,
        UNMOUNT_RETRY_DURATION = 52,
        REBOOT_REMOUNT = 53,
        DELETE_ORACLE_OBSOLETE = 54,
        ORACLE_GROUP_NAME = 55,
        SELECTIVE_LUN_RESCAN = 56,
        DISK_SCAN_TIMEOUT = 57,
        GPT_METHOD = 58,
        PARTITION_METHOD = 59,
        CONCURRENT_HYPERV_JOBS = 60,
        CSV_MAX_SLOTS = 61,
        CSV_INCREMENTAL_SLOTS = 62,
        CSV_FULL_SLOTS = 63,
        CIFS_SHARES = 64,
        SMB_VERSION = 65,
        HEARTBEAT_INTERVAL = 66,
        MAX_SMART_COPY_PROCESS_COUNT = 67,
        HYPERV_RCT = 68,
        REBOOT_AMAZON_CLEANUPDISKS = 69,
        UNMOUNT_NESTEDVOLUMES_RESTORE = 70,
        ORATAB_HINTFILE = 71,
        ASM_UNMOUNT_TERMINATE_PROCESSES = 72,
        DISABLE_KDR_VSS_PROV = 73,
        RESET_DISK_SIGNATURE = 74,
        DISK_RW_TIMEOUT = 75,
        DG_LOG_WAIT_TIMEOUT = 76,
        LVM_COMMAND_TIMEOUT = 77,
        LVM_COMMAND_FAIL_AFTER_ALERT_TIMEOUT = 78,
        MULTIPATH_COMMAND_TIMEOUT = 79,
        ASM_INITIALIZE_TIMEOUT = 80,
        ISCSI_IFACE = 81,
        MAX_AUTO_STAGING_DISK = 82,
        NO_RMAN_SKIP = 83,
        ARCHIVELOG_RMAN_OFFSET = 84,
        QRN_HEARTBEAT_TIMEOUT_MINS = 85,
        MAX_SCAN_MULTIPATH_RETRIES = 86,
        EPIC_MODE = 87,
        NTFS_COMPRESSION_THRESHOLD = 88,
        OBSOLETE_PROCESSING_RETRY_INCREMENTAL = 89,
        SKIP_DISCOVERING_MOUNTED_BACKUP_VOLUMES = 90,
        INITIALIZE_CONTROLDEVICE = 91,
        UPGRADE_PKI = 92,
        PREVIOUS_CERTIFICATES_PATH = 93,
        CURRENT_CERTIFICATES_PATH = 94,
        NEW_CERTIFICATES_PATH = 95,
        SHARED_SECRET = 96,
        TOTPB = 97,
        ENABLE_CRL_CHECK = 98,
        IGNORED_FILES = 99,
        XFS_BACKWARD_COMPATIBLE = 100,
        SQLCMD_LOGIN_TIMEOUT = 101
    };

    // Listing for the appliance: key -> (value, value is the built-in default).
    typedef std::map<std::string, std::pair<std::string, bool>> ParamMap;

    static const char* const CONFIG_FILE_NAME;  // "connector.conf"
    static const char* const MASKED_VALUE;      // shown in listings in place of a secret

    ConnectorConfig();
    virtual ~ConnectorConfig();
    ConnectorConfig(const ConnectorConfig&) = delete;
    ConnectorConfig& operator=(const ConnectorConfig&) = delete;

    void init(const std::string& dir, bool bAllowWrite);

    // Typed read. A value that does not convert is logged and the default is used
    // instead (a default that does not convert either gives T()).
    template <class T>
    T get(ConfigParam param) const;

    // Value text into `value`; true when the file has a line for the key.
    bool get(ConfigParam param, std::string& value) const { return getValue(param, value); }
    bool getValue(ConfigParam param, std::string& value) const;
    std::string getValue(ConfigParam param) const;

    // The rule of a numeric setting with a range (nullptr for any other): every reader
    // of the setting, and a remote change, goes by it.
    static const SettingRule* numberRule(ConfigParam param);
    // The setting in force: the file's value when it reads by the setting's rule, else the
    // built-in default, with a warning (once for each refused text). With `refusal` the
    // warning's text goes there instead, for a caller whose log is not open yet.
    int64_t number(ConfigParam param, std::string* refusal = nullptr) const;
    // Whether `value` may be set for the parameter; false, with the reason in `why`, for a
    // numeric setting whose rule refuses it.
    static bool acceptable(ConfigParam param, const std::string& value, std::string& why);

    bool isEnabled(ConfigParam param) const;  // "true", "yes", "on", "1", any case
    // The agent's listening address as text for ACE_INET_Addr::set: "ip" and "port", or
    // `ipWhenUnset` and "port" without an "ip"; only the port when both are empty.
    std::string listenAddress(const std::string& ipWhenUnset) const;
    bool isSet(ConfigParam param) const;      // a line exists, even with an empty value

    // False when writes are not allowed, the value holds CR, LF or NUL, or the file
    // cannot be read or replaced.
    bool set(ConfigParam param, const std::string& value);
    bool set(ConfigParam param, const char* value) { return set(param, std::string(value ? value : "")); }
    template <class T>
    bool set(ConfigParam param, T value) { return set(param, boost::lexical_cast<std::string>(value)); }

    // False when the file could not be read, or a line of the key stays because the file
    // could not be replaced.
    bool remove(ConfigParam param);

    // Table key matched without regard to letter case.
    static bool getConfigParam(const std::string& keyName, ConfigParam& param);
    // Parameters whose values are never shown in listings.
    static bool isSecret(ConfigParam param);

    // Every key line of the file (first line of a key wins). A key that names a table
    // parameter in another letter case is listed under the table's spelling.
    void loadUserDefConfigParams(ParamMap& params) const;
    // Every table key not yet in the map, with its default.
    static void loadDefaultConfigParams(ParamMap& params);

    // The lines a new file starts with.
    static const std::vector<std::string>& headerLines();

private:
    enum class ReadState { OK, MISSING, UNREADABLE };

    ReadState readLines(std::vector<std::string>& lines) const;
    std::vector<std::string> loadLines(ReadState* state = nullptr) const;
    bool createWithHeaderLocked() const;
    bool setValue(const std::string& key, const std::string& value, bool remove);
    void reportBadValue(ConfigParam param, const std::string& value, const char* type) const;

    std::string conf_file_path_;
    bool bAllowWrite_;
};

struct ParamInfo {
    ConnectorConfig::ConfigParam param;
    std::string keyName;
    std::string defaultValue;
};

// Table entry of a parameter; the reserved DISK_RW_TIMEOUT has an empty key and default.
const ParamInfo& getParam(ConnectorConfig::ConfigParam param);

namespace connector_config_detail {
template <class T>
const char* typeName() {
    if (std::is_same<T, unsigned short>::value) return "unsigned short";
    if (std::is_same<T, int>::value) return "int";
    if (std::is_same<T, unsigned int>::value) return "unsigned int";
    if (std::is_same<T, long>::value) return "long";
    if (std::is_same<T, long long>::value) return "long long";
    if (std::is_same<T, unsigned long long>::value) return "unsigned long long";
    return "value";
}
}  // namespace connector_config_detail

template <class T>
T ConnectorConfig::get(ConfigParam param) const {
    // Ranged settings fit every type their readers use.
    if (std::is_integral<T>::value && !std::is_same<T, bool>::value && numberRule(param) != nullptr)
        return static_cast<T>(number(param));
    std::string text;
    getValue(param, text);
    // The conversion takes "-1" for an unsigned type as its largest value.
    const bool negativeUnsigned = std::is_unsigned<T>::value && !text.empty() && text[0] == '-';
    try {
        if (!negativeUnsigned) return boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
    }
    reportBadValue(param, text, connector_config_detail::typeName<T>());
    try {
        return boost::lexical_cast<T>(getParam(param).defaultValue);
    } catch (const boost::bad_lexical_cast&) {
        return T();
    }
}

template <>
inline std::string ConnectorConfig::get<std::string>(ConfigParam param) const {
    return getValue(param);
}

// The conversion takes only "0" and "1", so a flag whose default is "true" would read false.
template <>
inline bool ConnectorConfig::get<bool>(ConfigParam param) const {
    return isEnabled(param);
}
