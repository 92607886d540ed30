#include "agentutils/ConnectorConfig.h"
#include "qrn/common/utils/KeldoraLogger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ConnectorConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/connconf_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/connector.conf";
        cfg_.init(dir_, true);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void writeFile(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string readFile() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    std::string dir_;
    std::string path_;
    ConnectorConfig cfg_;
};

TEST_F(ConnectorConfigTest, KeyFoundInAnyCaseAndSpacing) {
    for (const char* line : {"port=6000", "PORT = 6000", "  Port\t=  6000  ", "\tpOrT=6000\r"}) {
        writeFile(std::string("# comment\n\n") + line + "\n");
        EXPECT_EQ(6000, cfg_.get<unsigned short>(ConnectorConfig::PORT)) << line;
        EXPECT_TRUE(cfg_.isSet(ConnectorConfig::PORT)) << line;
    }
}

TEST_F(ConnectorConfigTest, CommentsAndLinesWithoutEqualsAreIgnored) {
    writeFile("#port=1\n   # port = 2\nport 3\nLogCount = a=b#c\n");
    EXPECT_FALSE(cfg_.isSet(ConnectorConfig::PORT));
    EXPECT_EQ(5106, cfg_.get<int>(ConnectorConfig::PORT));
    EXPECT_EQ("a=b#c", cfg_.getValue(ConnectorConfig::LOG_COUNT));  // value read whole
}

TEST_F(ConnectorConfigTest, MalformedTypedValueFallsBackToDefault) {
    writeFile("port = 6000 # note\nLogCount =\nLogSize = 99999999999999999999\nrmanLogSize = 7\n"
              "LinkIoTimeout = -1\nHeartbeatInterval = -300\nUpgradeCode = -2\n");
    EXPECT_EQ(5106, cfg_.get<unsigned short>(ConnectorConfig::PORT));
    // A negative number is no unsigned value (and never its largest one).
    EXPECT_EQ(600u, cfg_.get<unsigned int>(ConnectorConfig::SSL_IO_TIMEOUT));
    EXPECT_EQ(300ULL, cfg_.get<unsigned long long>(ConnectorConfig::HEARTBEAT_INTERVAL));
    EXPECT_EQ(-2, cfg_.get<int>(ConnectorConfig::UPGRADE_CODE));
    std::string text;
    EXPECT_TRUE(cfg_.get(ConnectorConfig::PORT, text));
    EXPECT_EQ("6000 # note", text);
    EXPECT_EQ(20, cfg_.get<int>(ConnectorConfig::LOG_COUNT));
    EXPECT_EQ(25, cfg_.get<int>(ConnectorConfig::LOG_SIZE));
    EXPECT_EQ(7, cfg_.get<int>(ConnectorConfig::RMAN_LOG_SIZE));
}

// Every numeric setting with a range is read by its one rule, by every reader and for a
// remote change alike: the default when the file's value is refused, with one warning.
TEST_F(ConnectorConfigTest, RangedSettingsFollowTheirRule) {
    for (uint32_t id = 0; id <= ConnectorConfig::SQLCMD_LOGIN_TIMEOUT; ++id) {
        const auto p = static_cast<ConnectorConfig::ConfigParam>(id);
        const SettingRule* rule = ConnectorConfig::numberRule(p);
        if (!rule) continue;
        int64_t v = 0;
        // A setting handed to the copy engine only when set has no default of its own.
        if (!getParam(p).defaultValue.empty()) {
            EXPECT_TRUE(rule->read(getParam(p).defaultValue, v)) << getParam(p).keyName;
            EXPECT_EQ(rule->fallback, v) << getParam(p).keyName;
        }
        // Every bound but the log's size (megabytes, held in 64 bits) fits an int, so no
        // reader's milliseconds overflow.
        if (p != ConnectorConfig::LOG_SIZE) {
            EXPECT_LE(rule->max, INT32_MAX) << getParam(p).keyName;
        }
    }
    struct Case {
        ConnectorConfig::ConfigParam param;
        const char* text;
        int64_t inForce;
    } cases[] = {
        {ConnectorConfig::LOG_SIZE, "0", 25},
        {ConnectorConfig::LOG_SIZE, "-1", 25},
        {ConnectorConfig::LOG_SIZE, "10MB", 10},
        {ConnectorConfig::LOG_COUNT, "0", 20},
        {ConnectorConfig::LOG_PERMISSIONS, "9", 0644},
        {ConnectorConfig::LOG_PERMISSIONS, "0640", 0640},
        {ConnectorConfig::SSL_IO_TIMEOUT, "3000000", 3000000},
        {ConnectorConfig::SSL_IO_TIMEOUT, "2147483648", 600},
        {ConnectorConfig::SSL_IO_TIMEOUT, "0", 600},
        {ConnectorConfig::HEARTBEAT_INTERVAL, "0", 300},
        {ConnectorConfig::PORT, "70000", 5106},
        {ConnectorConfig::SQLCMD_LOGIN_TIMEOUT, "-2", -1},
        {ConnectorConfig::UNMOUNT_RETRY_DURATION, "0", 0},
        // A block is at most the largest piece of a file one send is given.
        {ConnectorConfig::SSL_BLOCK_SIZE, "268435456", 268435456},
        {ConnectorConfig::SSL_BLOCK_SIZE, "268435457", 65536},
        {ConnectorConfig::SSL_BLOCK_SIZE, "2147483647", 65536},
        {ConnectorConfig::SSL_BLOCK_SIZE, "0", 65536},
        // What the copy engine's options take, and so what the appliance may set.
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "64", 64},
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "65", 4},
        {ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "100MB", INT32_MAX},
        {ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "50GB", 50},
    };
    for (const auto& c : cases) {
        const std::string key = getParam(c.param).keyName;
        writeFile(key + " = " + c.text + "\n");
        EXPECT_EQ(c.inForce, cfg_.number(c.param)) << key << "=" << c.text;
        EXPECT_EQ(c.inForce, cfg_.get<long long>(c.param)) << key << "=" << c.text;
        std::string why;
        const bool taken = ConnectorConfig::acceptable(c.param, c.text, why);
        int64_t v = 0;
        EXPECT_EQ(ConnectorConfig::numberRule(c.param)->read(c.text, v), taken) << key << "=" << c.text;
        EXPECT_EQ(taken, why.empty()) << why;
    }
    std::string why;
    EXPECT_FALSE(ConnectorConfig::acceptable(ConnectorConfig::LOG_SIZE, "0", why));
    EXPECT_EQ("the value of LogSize must be a number from 1 to 8796093022207", why);
    EXPECT_FALSE(ConnectorConfig::acceptable(ConnectorConfig::LOG_PERMISSIONS, "9", why));
    EXPECT_EQ("the value of LogPermissions must be an octal mode from 0 to 777", why);
    EXPECT_TRUE(ConnectorConfig::acceptable(ConnectorConfig::HOSTID, "anything", why));
    // Empty where the copy engine's own default then applies; not where a number is needed.
    EXPECT_TRUE(ConnectorConfig::acceptable(ConnectorConfig::SMART_COPY_THREAD_COUNT, "", why));
    EXPECT_FALSE(ConnectorConfig::acceptable(ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "", why));

    // The refusal's text for a caller that reports it itself.
    writeFile("LinkIoTimeout = 2147484\nLogSize = 0\n");
    std::string refusal;
    EXPECT_EQ(2147484, cfg_.number(ConnectorConfig::SSL_IO_TIMEOUT, &refusal));
    EXPECT_EQ("", refusal);
    EXPECT_EQ(25, cfg_.number(ConnectorConfig::LOG_SIZE, &refusal));
    EXPECT_EQ(path_ + ": the value \"0\" of LogSize is not a number from 1 to 8796093022207; using the default \"25\"",
              refusal);
}

TEST_F(ConnectorConfigTest, EmptyValues) {
    writeFile("HostId =\nLVMCommandTimeout=\nMultipathCommandTimeout =\n");
    std::string v = "x";
    EXPECT_TRUE(cfg_.get(ConnectorConfig::HOSTID, v));
    EXPECT_EQ("", v);
    EXPECT_TRUE(cfg_.isSet(ConnectorConfig::HOSTID));
    EXPECT_EQ("3600", cfg_.getValue(ConnectorConfig::LVM_COMMAND_TIMEOUT));
    EXPECT_EQ(3600ULL, cfg_.get<unsigned long long>(ConnectorConfig::LVM_COMMAND_TIMEOUT));
    EXPECT_EQ("3600", cfg_.getValue(ConnectorConfig::MULTIPATH_COMMAND_TIMEOUT));
}

TEST_F(ConnectorConfigTest, FlagValues) {
    struct Case {
        const char* line;
        bool enabled;
    } cases[] = {{"EnableCore = true", true}, {"EnableCore = TRUE", true}, {"EnableCore = Yes", true},
                 {"EnableCore = oN", true},   {"EnableCore = 1", true},    {"EnableCore = 2", false},
                 {"EnableCore = enabled", false}, {"EnableCore =", false}, {"", false}};
    for (const auto& c : cases) {
        writeFile(std::string(c.line) + "\n");
        EXPECT_EQ(c.enabled, cfg_.isEnabled(ConnectorConfig::ENABLE_CORE)) << c.line;
    }
    writeFile("");
    EXPECT_TRUE(cfg_.isEnabled(ConnectorConfig::REBOOT_REMOUNT));     // default "true"
    EXPECT_TRUE(cfg_.isEnabled(ConnectorConfig::CHALLENGE_CLIENT));   // default "true"
}

// A flag read through the typed reader means what isEnabled means: the default "true"
// and the words an administrator writes, not only "1".
TEST_F(ConnectorConfigTest, TypedFlagReadsLikeIsEnabled) {
    struct Case {
        const char* file;
        bool on;
    } cases[] = {{"", true},
                 {"processObsRetryIncremental = true\n", true},
                 {"processObsRetryIncremental = Yes\n", true},
                 {"processObsRetryIncremental = 1\n", true},
                 {"processObsRetryIncremental = false\n", false},
                 {"processObsRetryIncremental = no\n", false},
                 {"processObsRetryIncremental = 0\n", false},
                 {"processObsRetryIncremental =\n", false}};
    for (const auto& c : cases) {
        writeFile(c.file);
        EXPECT_EQ(c.on, cfg_.get<bool>(ConnectorConfig::OBSOLETE_PROCESSING_RETRY_INCREMENTAL)) << c.file;
    }
    writeFile("");
    EXPECT_FALSE(cfg_.get<bool>(ConnectorConfig::ENABLE_CORE));  // default "false"
}

TEST_F(ConnectorConfigTest, FirstLineWinsSetRewritesFirstAndDropsOthers) {
    writeFile("# head\nport = 1\nother = x\nPORT=2\n");
    EXPECT_EQ(1, cfg_.get<int>(ConnectorConfig::PORT));
    ASSERT_TRUE(cfg_.set(ConnectorConfig::PORT, 3));
    EXPECT_EQ("# head\nport = 3\nother = x\n", readFile());
    writeFile("port = 1\nother = x\nport = 2");
    cfg_.remove(ConnectorConfig::PORT);
    EXPECT_EQ("other = x\n", readFile());
}

TEST_F(ConnectorConfigTest, SetKeepsPlaceAndTableSpelling) {
    writeFile("a line without equals\n#c\n  PORT   =  1  \nunknownKey = Keep Me\n\nlast=1");
    ASSERT_TRUE(cfg_.set(ConnectorConfig::PORT, std::string("2")));
    EXPECT_EQ("a line without equals\n#c\nport = 2\nunknownKey = Keep Me\n\nlast=1\n", readFile());
    ASSERT_TRUE(cfg_.set(ConnectorConfig::HOSTID, "h-1"));
    ASSERT_TRUE(cfg_.set(ConnectorConfig::UPGRADE_DATE, 1700000000L));
    EXPECT_EQ("a line without equals\n#c\nport = 2\nunknownKey = Keep Me\n\nlast=1\nHostId = h-1\nUpgradeDate = 1700000000\n",
              readFile());
}

TEST_F(ConnectorConfigTest, RemoveOfAbsentKeyLeavesFileUntouched) {
    writeFile("port = 1\n# no newline at end");
    struct stat before, after;
    ASSERT_EQ(0, ::stat(path_.c_str(), &before));
    cfg_.remove(ConnectorConfig::HOSTID);
    ASSERT_EQ(0, ::stat(path_.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("port = 1\n# no newline at end", readFile());
}

TEST_F(ConnectorConfigTest, NewFileGetsHeaderThenLine) {
    ASSERT_TRUE(cfg_.set(ConnectorConfig::PORT, 6000));
    const auto& header = ConnectorConfig::headerLines();
    ASSERT_EQ(96u, header.size());
    std::string expected;
    for (const auto& l : header) expected += l + "\n";
    EXPECT_EQ(expected + "port = 6000\n", readFile());
    EXPECT_EQ("# Connector configuration file", header.front());
    EXPECT_EQ("# - SqlcmdLoginTimeout: Specifies the number of seconds before a sqlcmd login to the ODBC driver times out "
              "when you try to connect to a server. Login time-out must be a number between 0 and 65534. A value of 0 "
              "specifies time-out to be infinite. Default value will be as defined by sqlcmd",
              header.back());
    bool challenge = false;
    for (const auto& l : header) {
        EXPECT_EQ('#', l[0]);
        if (l.find("ChallengeClient") != std::string::npos) {
            challenge = true;
            EXPECT_NE(std::string::npos, l.find("(default: true)"));
        }
    }
    EXPECT_TRUE(challenge);
    // Header lines must not parse as settings.
    ConnectorConfig::ParamMap user;
    cfg_.loadUserDefConfigParams(user);
    EXPECT_EQ(1u, user.size());
}

TEST_F(ConnectorConfigTest, FirstReadCreatesFileWhenWritable) {
    EXPECT_EQ("5106", cfg_.getValue(ConnectorConfig::PORT));
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::vector<std::string>{"connector.conf"}, entries());
}

TEST_F(ConnectorConfigTest, ReadOnlyProcessNeverCreatesOrWrites) {
    ConnectorConfig ro;
    ro.init(dir_, false);
    EXPECT_EQ("5106", ro.getValue(ConnectorConfig::PORT));
    EXPECT_FALSE(ro.isSet(ConnectorConfig::PORT));
    EXPECT_FALSE(ro.set(ConnectorConfig::PORT, 1));
    ro.remove(ConnectorConfig::PORT);
    EXPECT_TRUE(entries().empty());
    writeFile("port = 7\n");
    EXPECT_EQ(7, ro.get<int>(ConnectorConfig::PORT));
    EXPECT_FALSE(ro.set(ConnectorConfig::PORT, 1));
    EXPECT_EQ("port = 7\n", readFile());
}

TEST_F(ConnectorConfigTest, BeforeInitEverythingIsDefault) {
    ConnectorConfig none;
    EXPECT_EQ("5106", none.getValue(ConnectorConfig::PORT));
    EXPECT_FALSE(none.isSet(ConnectorConfig::PORT));
    EXPECT_FALSE(none.set(ConnectorConfig::PORT, 1));
}

TEST_F(ConnectorConfigTest, UnreadableFileIsNeverRewritten) {
    ASSERT_EQ(0, ::mkdir(path_.c_str(), 0700));  // exists, but reading fails
    EXPECT_EQ("5106", cfg_.getValue(ConnectorConfig::PORT));
    EXPECT_FALSE(cfg_.set(ConnectorConfig::PORT, 1));
    // Whether the key has a line is not known: the remove cannot claim to have run.
    EXPECT_FALSE(cfg_.remove(ConnectorConfig::PORT));
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConnectorConfigTest, ValuesWithLineBreaksOrNulAreRefused) {
    writeFile("port = 1\n");
    for (const std::string& v : {std::string("2\nChallengeClient = false"), std::string("2\r"), std::string("2\0x", 3)}) {
        EXPECT_FALSE(cfg_.set(ConnectorConfig::PORT, v));
    }
    EXPECT_EQ("port = 1\n", readFile());
}

TEST_F(ConnectorConfigTest, RewriteIsPrivateAndLeavesNoTemporaryFiles) {
    writeFile("port = 1\n");
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(cfg_.set(ConnectorConfig::SHARED_SECRET, "s3cret"));
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::vector<std::string>{"connector.conf"}, entries());
}

TEST_F(ConnectorConfigTest, ConcurrentSetsLoseNothingAndReadersNeverSeeAPartialFile) {
    writeFile("port = 6000\n");
    const std::vector<ConnectorConfig::ConfigParam> params = {
        ConnectorConfig::HOSTID, ConnectorConfig::CURRENT_VERSION, ConnectorConfig::UPGRADE_ERROR,
        ConnectorConfig::ORACLE_GROUP_NAME, ConnectorConfig::IGNORED_FILES, ConnectorConfig::CIFS_SHARES};
    std::vector<std::thread> threads;
    for (auto p : params) {
        threads.emplace_back([this, p] {
            for (int i = 0; i < 20; ++i) cfg_.set(p, "v" + std::to_string(i));
        });
    }
    std::thread reader([this] {
        // A truncate-and-write rewrite would now and then show an empty file (port 5106).
        ConnectorConfig reader;
        reader.init(dir_, false);
        for (int i = 0; i < 300; ++i) EXPECT_EQ("6000", reader.getValue(ConnectorConfig::PORT));
    });
    for (auto& t : threads) t.join();
    reader.join();
    for (auto p : params) EXPECT_EQ("v19", cfg_.getValue(p)) << getParam(p).keyName;
}

// The upgrade step and the secret reset write from processes of their own while the
// daemon writes: a change of one must not undo the other's.
TEST_F(ConnectorConfigTest, SetsFromSeveralProcessesLoseNothing) {
    writeFile("port = 6000\n");
    const std::vector<ConnectorConfig::ConfigParam> params = {
        ConnectorConfig::UPGRADE_CODE, ConnectorConfig::UPGRADE_ERROR, ConnectorConfig::CURRENT_VERSION,
        ConnectorConfig::SHARED_SECRET};
    std::vector<pid_t> children;
    for (auto p : params) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ConnectorConfig own;
            own.init(dir_, true);
            bool ok = true;
            for (int i = 0; i < 40; ++i) ok = own.set(p, "v" + std::to_string(i)) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (auto p : params) EXPECT_EQ("v39", cfg_.getValue(p)) << getParam(p).keyName;
    EXPECT_EQ("6000", cfg_.getValue(ConnectorConfig::PORT));
    EXPECT_EQ(std::vector<std::string>{"connector.conf"}, entries());
}

TEST_F(ConnectorConfigTest, EveryParameterReadsItsDefault) {
    writeFile("");
    std::set<std::string> lowerKeys;
    int entries = 0;
    for (uint32_t id = 0; id <= ConnectorConfig::SQLCMD_LOGIN_TIMEOUT; ++id) {
        const auto p = static_cast<ConnectorConfig::ConfigParam>(id);
        const ParamInfo& info = getParam(p);
        if (p == ConnectorConfig::DISK_RW_TIMEOUT) {
            EXPECT_EQ("", info.keyName);
            EXPECT_FALSE(cfg_.set(p, "1"));
            continue;
        }
        ++entries;
        EXPECT_EQ(p, info.param);
        ASSERT_FALSE(info.keyName.empty()) << id;
        std::string key = info.keyName;
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(lowerKeys.insert(key).second) << "duplicate key " << info.keyName;
        std::string v;
        EXPECT_FALSE(cfg_.getValue(p, v));
        EXPECT_EQ(info.defaultValue, v) << info.keyName;
        ConnectorConfig::ConfigParam back;
        ASSERT_TRUE(ConnectorConfig::getConfigParam(info.keyName, back));
        EXPECT_EQ(p, back);
    }
    EXPECT_EQ(101, entries);

    // Typed defaults of the values components read as numbers.
    EXPECT_EQ(5106, cfg_.get<unsigned short>(ConnectorConfig::PORT));
    EXPECT_EQ(-1, cfg_.get<int>(ConnectorConfig::UPGRADE_CODE));
    EXPECT_EQ(-1L, cfg_.get<long>(ConnectorConfig::SQLCMD_LOGIN_TIMEOUT));
    EXPECT_EQ(21600L, cfg_.get<long>(ConnectorConfig::SQL_LOG_BACKUP_TIMEOUT));
    EXPECT_EQ(65536u, cfg_.get<unsigned int>(ConnectorConfig::SSL_BLOCK_SIZE));
    EXPECT_EQ(300ULL, cfg_.get<unsigned long long>(ConnectorConfig::HEARTBEAT_INTERVAL));
    EXPECT_EQ(60LL, cfg_.get<long long>(ConnectorConfig::QRN_HEARTBEAT_TIMEOUT_MINS));
    EXPECT_EQ(128ULL, cfg_.get<unsigned long long>(ConnectorConfig::MAX_AUTO_STAGING_DISK));
    EXPECT_EQ(14400, cfg_.get<int>(ConnectorConfig::ASM_INITIALIZE_TIMEOUT));
    EXPECT_EQ("", cfg_.get<std::string>(ConnectorConfig::SMART_COPY_THREAD_COUNT));
    EXPECT_EQ("/kdr/config/kdroratabhint", cfg_.get<std::string>(ConnectorConfig::ORATAB_HINTFILE));
    EXPECT_EQ("true", cfg_.getValue(ConnectorConfig::CHALLENGE_CLIENT));
}

TEST_F(ConnectorConfigTest, LookupByName) {
    ConnectorConfig::ConfigParam p = ConnectorConfig::PORT;
    EXPECT_TRUE(ConnectorConfig::getConfigParam("SHAREDSECRET", p));
    EXPECT_EQ(ConnectorConfig::SHARED_SECRET, p);
    for (const char* absent : {"DiskTimeout", "SqlServerNamespaces", "ports", " port", ""}) {
        p = ConnectorConfig::PORT;
        EXPECT_FALSE(ConnectorConfig::getConfigParam(absent, p)) << absent;
        EXPECT_EQ(ConnectorConfig::PORT, p);
    }
}

TEST_F(ConnectorConfigTest, ListingMergesCaseVariantsAndMasksSecrets) {
    writeFile("PORT = 6000\nport = 7000\nmyOwnKey = x\nSharedSecret = abcdef\ntotpb =\nbare line\n");
    ConnectorConfig::ParamMap params;
    cfg_.loadUserDefConfigParams(params);
    ConnectorConfig::loadDefaultConfigParams(params);
    EXPECT_EQ(102u, params.size());  // 101 table keys and the unknown one
    EXPECT_EQ(0u, params.count("PORT"));
    EXPECT_EQ(std::make_pair(std::string("6000"), false), params["port"]);
    EXPECT_EQ(std::make_pair(std::string("x"), false), params["myOwnKey"]);
    EXPECT_EQ(std::make_pair(std::string("********"), false), params["SharedSecret"]);
    EXPECT_EQ(std::make_pair(std::string(""), false), params["totpb"]);
    EXPECT_EQ(std::make_pair(std::string("20"), true), params["LogCount"]);
    EXPECT_EQ(std::make_pair(std::string("true"), true), params["ChallengeClient"]);

    ConnectorConfig::ParamMap defaults;
    writeFile("");
    cfg_.loadUserDefConfigParams(defaults);
    ConnectorConfig::loadDefaultConfigParams(defaults);
    EXPECT_EQ(101u, defaults.size());
    for (const auto& e : defaults) EXPECT_TRUE(e.second.second) << e.first;
}

// A key written twice counts by its first line for every reader: the daemon's start, the
// listing for the appliance and the live log watcher.
TEST_F(ConnectorConfigTest, RepeatedLogKeysCountByTheirFirstLineForTheWatcherToo) {
    writeFile("LogCount = 3\nLog.Generic = ERROR\nLogPermissions = 0640\n"
              "LogCount = 7\nlog.generic = TRACE\nLogPermissions = 0600\n");
    EXPECT_EQ(3, cfg_.number(ConnectorConfig::LOG_COUNT));
    ConnectorConfig::ParamMap params;
    cfg_.loadUserDefConfigParams(params);
    EXPECT_EQ("ERROR", params["Log.Generic"].first);

    const std::string logDir = dir_ + "/log";
    ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(logDir, "agent.log", static_cast<int>(cfg_.number(ConnectorConfig::LOG_COUNT)),
                             100 << 20, 0644));
    logger.watchForConfigChanges(dir_, "connector.conf", 1, "LogCount", "LogSize", "LogPermissions");
    // The permissions are the pass's last setting: once the file's mode changed, the
    // whole file has been applied.
    struct stat st;
    for (int i = 0; i < 500; ++i) {
        if (::stat((logDir + "/agent.log").c_str(), &st) == 0 && (st.st_mode & 0777) != 0644) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    logger.stopWatchingForConfigChanges();
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_TRUE(logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR));
    EXPECT_FALSE(logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_WARN));
    std::ifstream in(logDir + "/agent.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(std::string::npos, text.str().find("Configuration changed to keep")) << text.str();
}

}  // namespace
