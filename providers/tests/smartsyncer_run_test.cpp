// The copy step run against a fake copy engine: command line, standard input, output,
// exit codes and the end of a silent engine.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "providers/tests/SyncerTestSupport.h"

using namespace syncer_test;

namespace {

class SyncerRunTest : public ::testing::Test {
protected:
    SyncerRunTest() : session_("J1"), bound_(&session_) {}

    std::shared_ptr<BackupVolumeSet> fullBackupSet() {
        StagingVolumeDetails d = details("/srv/data");
        d.setFullBackup(true);
        return volumeSet("/srv/data", {details("other"), d});
    }
    std::string jobFolder() const { return rig_.tmpData() + "/J1"; }
    static size_t count(const std::vector<std::string>& args, const std::string& word) {
        return static_cast<size_t>(std::count(args.begin(), args.end(), word));
    }
    static std::vector<std::string> after(const std::vector<std::string>& args, const std::string& word, size_t n) {
        auto it = std::find(args.begin(), args.end(), word);
        if (it == args.end() || args.end() - it <= static_cast<long>(n)) return {};
        return std::vector<std::string>(it + 1, it + 1 + static_cast<long>(n));
    }

    EngineRig rig_;
    StubJobSession session_;
    JobSession::Registration bound_;
};

TEST_F(SyncerRunTest, BackupOfAFileSystemPassesTheStagingRecordAndTheCatalogueIndex) {
    auto set = volumeSet("/srv/data", {details("/srv/data")});
    std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
    d[0].setFullBackup(true);
    set->setStagingVolumeDetails(d);
    TestSyncer syncer(set, "", {"enablecatalog#true"});
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> expected = {"zadozirad", "--job=J1", "--source", "/srv/data", "--target",
                                               "/kdr/mnt/Staging_42", "--keldora-dir", "/kdr/mnt/Staging_42",
                                               "--report-progress", "--fullbackup", "--indexfile",
                                               jobFolder() + "/index0.txt.gz", "--ntfs-compression-threshold", "50"};
    EXPECT_EQ(expected, rig_.argv());
    EXPECT_FALSE(rig_.gotStdin());
    EXPECT_TRUE(std::filesystem::is_directory(jobFolder()));
}

TEST_F(SyncerRunTest, ListsGoToStandardInputInKeyOrderAndTheIndexIsLimited) {
    TestSyncer syncer(fullBackupSet(), "root#/srv",
                      {"includepatterns#*.c,*.h|excludepatterns#core|startpaths#/srv/data/a|prunepaths#/srv/data/tmp|"
                       "enablecatalog#true|maxindexfilesize#10",
                       "globalprunepaths#.snapshot"});
    syncer.setSkipFiles({"/srv/data/skip"});
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    EXPECT_EQ((std::vector<std::string>{"/srv"}), after(args, "--rootpath", 1));
    EXPECT_EQ((std::vector<std::string>{jobFolder() + "/index1.txt.gz", "--maxindexfilesize=10"}),
              after(args, "--indexfile", 2));
    EXPECT_EQ("--read-stdin", args.back());
    EXPECT_EQ(1u, count(args, "--read-stdin"));
    EXPECT_EQ("--exclude\ncore\n"
              "--global-prune\n.snapshot\n"
              "--include\n*.c\n--include\n*.h\n"
              "--prune\n/srv/data/tmp\n--prune\n/srv/data/skip\n"
              "--start\n/srv/data/a\n"
              "\n",
              rig_.stdinText());
}

TEST_F(SyncerRunTest, SettingsAndStagingRecordGiveTheirOptions) {
    auto set = volumeSet("/srv/data", {details("/srv/data")});
    std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
    d[0].setChangeLogFile("/srv/changes");
    d[0].setFilerPath("/vol/x");
    d[0].setBackupErrorsThreshold("5");
    d[0].setBackupErrorsFile(jobFolder() + "/errors.gz");
    d[0].setGPFSTgt(true);
    set->setStagingVolumeDetails(d);
    TestSyncer syncer(set, "failonmissingstartpath#TRUE|bufferedblockcopy#true", {});
    syncer.setMigrate(true);
    syncer.setNoDelete(true);
    syncer.setLastBackupDate(1700000000);
    syncer.setDisableCbt(true);
    syncer.setRct("");
    syncer.setZadoziradFailOnFileError(true);
    syncer.setZeroTarget(true);
    syncer.setRemoteBitmapDir("/bitmaps");
    syncer.setChangedBitmapUuidLabelFilename("/bitmaps/labels");
    ASSERT_TRUE(rig_.config().set(ConnectorConfig::SMART_COPY_DEBUG, "yes"));
    ASSERT_TRUE(rig_.config().set(ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "64"));
    ASSERT_TRUE(rig_.config().set(ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "70"));
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> expected = {
        "zadozirad", "--job=J1", "--source", "/srv/data", "--target", "/kdr/mnt/Staging_42", "--keldora-dir",
        "/kdr/mnt/Staging_42", "--fail-on-missing-startpath", "--buffered-block-copy", "--migrate", "--no-delete",
        "--report-progress", "--last-backup-date", "1700000000", "--ignore-cbt", "--rct", "--fail-on-file-error",
        "--filerpath", "/vol/x", "--ignored-error-file", jobFolder() + "/errors.gz", "--ignored-error-threshold", "5",
        "--change-list", "/srv/changes", "--gpfs", "--zero-copy-target", "--debug", "--direct-io-threshold", "64",
        "--ntfs-compression-threshold", "70", "--bitmap-dir", "/bitmaps", "--augment-bitmap-file", "/bitmaps/labels"};
    EXPECT_EQ(expected, rig_.argv());
}

struct ThreadCase {
    const char* connectorOptions;
    const char* conf;  // nullptr: no line
    bool prefer;
    int64_t threadCount;
    std::vector<std::string> expected;  // the thread-count arguments, in order
};

TEST_F(SyncerRunTest, ThreadCountIsPassedOnceWithItsPrecedence) {
    const ThreadCase cases[] = {
        {"--thread-count 8", "4", false, 0, {"--thread-count", "8"}},
        {"--thread-count 8", "4", true, 0, {"--thread-count", "4"}},
        {"--thread-count=8", "4", true, 0, {"--thread-count=4"}},
        {"--thread-count=8", "4", false, 0, {"--thread-count=8"}},
        {"", "4", false, 6, {"--thread-count", "6"}},
        {"--thread-count 8", "4", true, 6, {"--thread-count", "6"}},
        {"", "", false, 0, {}},
        {"", nullptr, false, 0, {}},
        {"--thread-count 8 --thread-count 9", nullptr, false, 0, {"--thread-count", "9"}},
    };
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(std::string(c.connectorOptions) + " conf=" + (c.conf ? c.conf : "none"));
        rig_.config().remove(ConnectorConfig::SMART_COPY_THREAD_COUNT);
        if (c.conf) {
            ASSERT_TRUE(rig_.config().set(ConnectorConfig::SMART_COPY_THREAD_COUNT, c.conf));
        }
        TestSyncer syncer(fullBackupSet(), "", {std::string("connectoroptions#") + c.connectorOptions}, c.prefer);
        syncer.setThreadCount(c.threadCount);
        EXPECT_EQ(0, syncer.syncFilesets());
        std::vector<std::string> got;
        const std::vector<std::string> args = rig_.argv();
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--thread-count") {
                got.push_back(args[i]);
                if (i + 1 < args.size()) got.push_back(args[i + 1]);
            } else if (args[i].compare(0, 15, "--thread-count=") == 0) {
                got.push_back(args[i]);
            }
        }
        EXPECT_EQ(c.expected, got);
    }
}

// A setting the copy engine would refuse ("50GB" where it takes a number of GiB) is not
// handed to it: every backup would fail on its command line. The engine's own default
// applies, and the table's where the option is always passed.
TEST_F(SyncerRunTest, EngineSettingsTheEngineWouldRefuseAreNotPassed) {
    struct Case {
        ConnectorConfig::ConfigParam param;
        const char* option;
        const char* text;
        std::vector<std::string> expected;  // the option and its value, as passed
    } cases[] = {
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "--thread-count", "8", {"--thread-count", "8"}},
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "--thread-count", "65", {}},
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "--thread-count", "0", {}},
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "--thread-count", "-1", {}},
        {ConnectorConfig::SMART_COPY_THREAD_COUNT, "--thread-count", "4 --verify", {}},
        {ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "--direct-io-threshold", "64", {"--direct-io-threshold", "64"}},
        {ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "--direct-io-threshold", "100MB", {}},
        {ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, "--direct-io-threshold", "--exclude=/", {}},
        {ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "--ntfs-compression-threshold", "70",
         {"--ntfs-compression-threshold", "70"}},
        {ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "--ntfs-compression-threshold", "50GB",
         {"--ntfs-compression-threshold", "50"}},
        {ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, "--ntfs-compression-threshold", "-1",
         {"--ntfs-compression-threshold", "50"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(getParam(c.param).keyName + " = " + c.text);
        ASSERT_TRUE(rig_.config().set(c.param, c.text));
        TestSyncer syncer(fullBackupSet(), "", {});
        EXPECT_EQ(0, syncer.syncFilesets());
        const std::vector<std::string> args = rig_.argv();
        std::vector<std::string> got;
        if (count(args, c.option) > 0) {
            got.push_back(c.option);
            for (const std::string& v : after(args, c.option, 1)) got.push_back(v);
        }
        EXPECT_EQ(c.expected, got);
        EXPECT_LE(count(args, c.option), 1u);
        rig_.config().remove(c.param);
    }
}

TEST_F(SyncerRunTest, OnlyTuningOptionsPassFromTheConnectorOptions) {
    TestSyncer syncer(fullBackupSet(), "",
                      {"connectoroptions#--chkdsk=ON  --chkdsk\t--io-threads 3 --rm /x --force --verify=1 "
                       "--copy-blocks=aio --low-splash --force --fix-unaligned-partitions --sparse-threshold"});
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    EXPECT_EQ((std::vector<std::string>{"--io-threads", "3", "--force", "--copy-blocks=aio", "--low-splash",
                                        "--fullbackup"}),
              after(args, "--report-progress", 6));
    for (const char* dropped : {"--chkdsk=ON", "--chkdsk", "--rm", "/x", "--verify=1", "--fix-unaligned-partitions",
                                "--sparse-threshold"})
        EXPECT_EQ(0u, count(args, dropped)) << dropped;
    EXPECT_EQ(1u, count(args, "--force"));
}

// An option written with "=" and nothing after it is dropped alone, as one without a value.
TEST_F(SyncerRunTest, AnEmptyOptionValueDropsOnlyThatOption) {
    const struct {
        const char* options;
        std::vector<std::string> passed;
    } cases[] = {
        {"--low-splash --copy-blocks=", {"--low-splash"}},
        {"--io-threads=4 --low-splash --io-threads=", {"--io-threads=4", "--low-splash"}},
        {"--force --chunk-size= --trace", {"--force", "--trace"}},
        {"--chunk-size=", {}},
        {"--low-splash --copy-blocks= aio", {"--low-splash"}},  // the next word is no value of it
    };
    for (const auto& c : cases) {
        TestSyncer syncer(fullBackupSet(), "", {std::string("connectoroptions#") + c.options});
        EXPECT_EQ(0, syncer.syncFilesets()) << c.options;
        const std::vector<std::string> args = rig_.argv();
        const auto from = std::find(args.begin(), args.end(), "--report-progress");
        const auto to = std::find(args.begin(), args.end(), "--fullbackup");
        ASSERT_TRUE(from != args.end() && to != args.end() && from < to) << c.options;
        EXPECT_EQ(c.passed, std::vector<std::string>(from + 1, to)) << c.options;
    }
}

TEST_F(SyncerRunTest, RestoreCopiesFromTheStagingSideWithoutListsOrIndex) {
    TestSyncer syncer(fullBackupSet(), "", {"startpaths#/a|enablecatalog#true"});
    syncer.restoreDirection();
    syncer.src = "/kdr/mnt/mountpoint_1";
    syncer.tgt = "/srv/data";
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/mountpoint_1", "--restore", "--report-progress"}),
              after(args, "--keldora-dir", 3));
    EXPECT_EQ(0u, count(args, "--indexfile"));
    EXPECT_EQ(0u, count(args, "--read-stdin"));

    TestSyncer skipping(fullBackupSet(), "", {});
    skipping.restoreDirection();
    skipping.setSkipRestore(true);
    EXPECT_EQ(0, skipping.syncFilesets());
    EXPECT_EQ(0u, count(rig_.argv(), "--restore"));
}

TEST_F(SyncerRunTest, AJobFolderInTheWayFailsOnlyARunThatNeedsItForTheCatalogueIndex) {
    std::ofstream(jobFolder()) << "not a folder\n";
    struct Case {
        const char* name;
        std::string appOptions;
        std::string recordIndex;
        int result;
    };
    const Case cases[] = {
        {"catalogue asked for", "enablecatalog#true", "", 5301},
        {"the staging record names the index", "enablecatalog#true", jobFolder() + "/index.gz", 0},
        {"no catalogue", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(rig_.root() + "/argv.txt");
        auto set = volumeSet("/srv/data", {details("/srv/data")});
        std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
        d[0].setIndexFile(c.recordIndex);
        set->setStagingVolumeDetails(d);
        TestSyncer syncer(set, "", {c.appOptions});
        EXPECT_EQ(c.result, syncer.syncFilesets());
        if (c.result != 0) {
            EXPECT_FALSE(std::filesystem::exists(rig_.root() + "/argv.txt")) << "the engine ran";
            EXPECT_NE(std::string::npos, syncer.getErrorMsg().find(jobFolder())) << syncer.getErrorMsg();
            continue;
        }
        const std::vector<std::string> args = rig_.argv();
        EXPECT_EQ(c.recordIndex.empty() ? 0u : 1u, count(args, "--indexfile"));
        if (!c.recordIndex.empty()) {
            EXPECT_EQ((std::vector<std::string>{c.recordIndex}), after(args, "--indexfile", 1));
        }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(jobFolder()));
}

TEST_F(SyncerRunTest, EngineOutputFilesOutsideTheJobAreLeftOut) {
    struct Case {
        std::string indexFile;
        bool passed;
    };
    const Case cases[] = {
        {"/etc/passwd", false},
        {"relative/index.gz", false},
        {jobFolder() + "/../J2/index.gz", false},
        {jobFolder(), false},
        {jobFolder() + "/index.gz", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indexFile);
        auto set = volumeSet("/srv/data", {details("/srv/data")});
        std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
        d[0].setIndexFile(c.indexFile);
        d[0].setBackupErrorsFile(c.indexFile);
        set->setStagingVolumeDetails(d);
        TestSyncer syncer(set, "", {});
        EXPECT_EQ(0, syncer.syncFilesets());
        const std::vector<std::string> args = rig_.argv();
        EXPECT_EQ(c.passed ? 1u : 0u, count(args, "--indexfile"));
        EXPECT_EQ(c.passed ? 1u : 0u, count(args, "--ignored-error-file"));
        EXPECT_EQ(c.passed ? 2u : 0u, count(args, c.indexFile));
    }
}

TEST_F(SyncerRunTest, TheStagingRecordsIndexWinsOverTheCatalogues) {
    auto set = volumeSet("/srv/data", {details("/srv/data")});
    std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
    d[0].setIndexFile(jobFolder() + "/appliance.gz");
    set->setStagingVolumeDetails(d);
    TestSyncer syncer(set, "", {"enablecatalog#true"});
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    EXPECT_EQ(1u, count(args, "--indexfile"));
    EXPECT_EQ((std::vector<std::string>{jobFolder() + "/appliance.gz"}), after(args, "--indexfile", 1));
}

TEST_F(SyncerRunTest, SharesGetTheirCredentialsOnStandardInputOnly) {
    auto set = volumeSet("/srv/data", {details("/srv/data")});
    std::vector<StagingVolumeDetails> d = set->getStagingVolumeDetails();
    d[0].setCopyAcls(true);
    set->setStagingVolumeDetails(d);
    TestSyncer syncer(set, "", {}, false, "backup", "s3cret");
    EXPECT_EQ(0, syncer.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    EXPECT_EQ((std::vector<std::string>{"--chmod777"}), after(args, "--cifs", 1));
    EXPECT_EQ("--read-stdin", args.back());
    EXPECT_EQ(0u, count(args, "s3cret"));
    EXPECT_EQ("--password\ns3cret\n--username\nbackup\n\n", rig_.stdinText());
}

TEST_F(SyncerRunTest, ANasStagingVolumeWithLinuxCbtIsRefusedBeforeAnyLaunch) {
    StagingVolumeDetails nas = details("first");
    nas.setNASTgt(true);
    TestSyncer syncer(volumeSet("/srv/data", {nas, details("/srv/data")}), "", {});
    syncer.setLinuxCbt(true);
    EXPECT_EQ(6401, syncer.syncFilesets());
    EXPECT_FALSE(std::filesystem::exists(rig_.root() + "/argv.txt"));

    TestSyncer noSource(fullBackupSet(), "", {});
    noSource.src.clear();
    EXPECT_EQ(5000, noSource.syncFilesets());
    TestSyncer sizeOnly(fullBackupSet(), "", {});
    sizeOnly.tgt.clear();
    sizeOnly.setSizeOnly();
    EXPECT_EQ(0, sizeOnly.syncFilesets());
    EXPECT_EQ((std::vector<std::string>{"--size-only", "--keldora-dir", ""}),
              after(rig_.argv(), "/srv/data", 3));
}

TEST_F(SyncerRunTest, ExitCodesMapToAgentErrors) {
    const std::pair<int, int> cases[] = {{0, 0}, {20, 5078}, {41, 5139}, {100, 5282}, {7, 5076}, {255, 5076}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        rig_.exitCode(c.first);
        TestSyncer syncer(fullBackupSet(), "", {});
        EXPECT_EQ(c.second, syncer.syncFilesets());
    }
    KeldoraSingleton<AgentDirs>::ref().setExecutableName(rig_.root() + "/no-such-engine");
    TestSyncer missing(fullBackupSet(), "", {});
    EXPECT_EQ(5019, missing.syncFilesets());
}

TEST_F(SyncerRunTest, AnEngineEndedByASignalIsNotTakenForOneOfItsExitCodes) {
    // SIGKILL and SIGSEGV have codes of their own; any other signal's number is no exit code
    // of the engine (on Linux SIGXCPU is 24 and SIGXFSZ 25, the codes of other failures).
    const std::pair<const char*, int> cases[] = {
        {"KILL", 5098}, {"SEGV", 5099}, {"XCPU", 5076}, {"XFSZ", 5076}, {"TERM", 5076}, {"USR1", 5076}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        rig_.endBySignal(c.first);
        TestSyncer syncer(fullBackupSet(), "", {});
        EXPECT_EQ(c.second, syncer.syncFilesets());
    }
}

TEST_F(SyncerRunTest, OutputFiguresReachTheSyncer) {
    rig_.output("2026-12-27 04:00:00.000 [INFO] [1] 12.34% (x) (stats: 500 bytes; duration: 3 secs)\n"
                "Examined 4 directories\n"
                "Examined 7 files (4096 bytes)\n"
                "Byte count with files rounded up to 4K: 8192 bytes\n"
                "Copied 3 files (1234 bytes)\n"
                "Application-size: 777\n"
                "Application-Reserved-size: 888\n"
                "ErrorInfo: disk trouble\n");
    rig_.exitCode(20);
    TestSyncer syncer(fullBackupSet(), "", {});
    EXPECT_EQ(5078, syncer.syncFilesets());
    ExecutionResult r;
    syncer.getExecutionResult(r);
    EXPECT_EQ(12, r.getProgress());
    EXPECT_EQ(500u, r.getDatacopied());
    EXPECT_EQ(3.0, r.getDuration());
    EXPECT_EQ("disk trouble", r.getErrorMsg());
    EXPECT_EQ(1234u, syncer.getMdlBytesCopied());
    EXPECT_EQ(777u, syncer.getMdlApplicationSize());
    EXPECT_EQ(888u, syncer.getMdlApplicationReservedSpace());
    EXPECT_EQ(4u, syncer.getDirsExamined());
    EXPECT_EQ(7u, syncer.getFilesExamined());
    EXPECT_EQ(4096u, syncer.getFileBytesExamined());
    EXPECT_EQ(8192u, syncer.getFileBytesExaminedRounded());
}

TEST_F(SyncerRunTest, SkippedFilesBecomeOneWarningListingFivePathsPerReason) {
    rig_.output("SkippedFile:/srv/data/f6\tbusy\n"
                "SkippedFile:/srv/data/f2\tbusy\n"
                "SkippedFile:/srv/data/f4\tbusy\n"
                "SkippedFile:/srv/data/f1\tbusy\n"
                "SkippedFile:/srv/data/f5\tbusy\n"
                "SkippedFile:/srv/data/f3\tbusy\n"
                "SkippedFile:/srv/data/no-reason\n"
                "SkippedFile:/srv/data/g\tgone\n");
    TestSyncer syncer(fullBackupSet(), "", {});
    EXPECT_EQ(0, syncer.syncFilesets());
    ASSERT_EQ(1u, syncer.getHostEvents().size());
    const HostEvent& e = syncer.getHostEvents().front();
    EXPECT_EQ(HOST_EVENT_WARNING, e.getHostEventType());
    EXPECT_EQ(43963, e.getHostEventId());
    EXPECT_EQ("Skipped 6 files that will be retried on the next backup because: busy:\n"
              "- /srv/data/f1\n- /srv/data/f2\n- /srv/data/f3\n- /srv/data/f4\n- /srv/data/f5\n"
              "... see ZERIzoze.log for full details ...\n"
              "Skipped 1 files that will be retried on the next backup because: gone:\n"
              "- /srv/data/g",
              e.getHostEventMsg());
}

TEST_F(SyncerRunTest, ASilentEngineEndsOnceTheSyncerIsToldToQuit) {
    rig_.silent();
    TestSyncer syncer(fullBackupSet(), "", {});
    ASSERT_EQ(0, syncer.open());
    const auto start = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(rig_.root() + "/argv.txt") &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    syncer.notifyQuit();
    syncer.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ExecutionResult r;
    syncer.getExecutionResult(r);
    EXPECT_TRUE(r.isFailed());
    EXPECT_EQ(5000, r.getErrorCode());
}

}  // namespace
