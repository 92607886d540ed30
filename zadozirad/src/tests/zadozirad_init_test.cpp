// Option initialisation and source-path remapping. Runs in a private mount namespace
// because the initialisation reads the agent's configuration under /kdr.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ZadozIradInit.*");

using namespace driver_test;

namespace {

// Expected both for a byte limit left at its unlimited default and for one whose conversion from
// MiB or GiB would not fit in 64 bits.
const uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Each test feeds a command line to init() and then checks three things: the returned code, the
// configuration behind cfg() and the log text behind logged(). The configuration is process-wide,
// so it is dropped before and after each test, or options would leak from one test into the next.
class ZadozIradInit : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ROOTS();
        KeldoraSingleton<ZadozIradConfig>::free();
        // Only one test writes this file; removing it here keeps that test's ignored names out of
        // the others. A file that does not exist is no error for remove().
        boost::filesystem::remove("/kdr/config/connector.conf");
        src_ = dir_ / "src";
        stage_ = dir_ / "stage";
        // Start and prune paths are resolved on disk during initialisation, so the folders that
        // tests name as /a and /a/b have to exist.
        boost::filesystem::create_directories(src_ + "/a/b");
        boost::filesystem::create_directories(stage_);
    }
    void TearDown() override { KeldoraSingleton<ZadozIradConfig>::free(); }

    // Runs the option initialisation on a fresh configuration singleton.
    int init(std::vector<std::string> extra, bool withPaths = true) {
        // A test may call init() several times. Because each call drops the singleton, a reference
        // taken from cfg() or props() must not be used after the next call; fetch it again.
        KeldoraSingleton<ZadozIradConfig>::free();
        std::vector<std::string> args;
        // With withPaths false the caller supplies the source and target itself, or leaves one out
        // to test exactly that.
        if (withPaths) args = {"--source", src_, "--target", stage_};
        args.insert(args.end(), extra.begin(), extra.end());
        LogCapture log;
        StreamSwap err(std::cerr);
        Argv argv(args);
        int rc = 0;
        try {
            rc = cfg().initialize(argv.argc(), argv.argv());
        } catch (const ShutdownException& e) {  // the remapping ends a run this way
            // A returned code and a thrown one end up in the same variable, so the tables below
            // can compare one number without knowing which way the run ended.
            rc = e.exitCode();
        }
        // Taken after the catch, so the messages of a refused run are kept too. Each call replaces
        // the text, so logged() searches the latest run only.
        log_ = log.text();
        return rc;
    }
    static ZadozIradConfig& cfg() { return KeldoraSingleton<ZadozIradConfig>::ref(); }
    bool logged(const std::string& s) const { return log_.find(s) != std::string::npos; }
    // Writes to one fixed name, so a second call in the same test replaces the first map. The
    // callers separate the fields of a line with tabs and pass the returned path to --volume-map.
    std::string volumeMap(const std::string& content) {
        std::string f = dir_ / "volmap";
        writeFile(f, content);
        return f;
    }
    static std::vector<std::string> texts(const std::vector<boost::filesystem::path>& v) {
        std::vector<std::string> r;
        for (const auto& p : v) r.push_back(p.string());
        return r;
    }

    TempDir dir_;
    std::string src_, stage_, log_;
};

}  // namespace

TEST_F(ZadozIradInit, DefaultsConvertedToBytes) {
    ASSERT_EQ(init({}), 0) << log_;
    const auto& p = cfg().props();
    // The default is 5 MiB: 5 * 1024 * 1024 = 5242880.
    EXPECT_EQ(p.sparse_threshold_, 5242880u);
    EXPECT_EQ(p.direct_io_threshold_, kMax64);
    EXPECT_EQ(p.maxIndexFileSize_, kMax64);
    // This limit counts in GiB, unlike the others: 50 * 1073741824 = 53687091200.
    EXPECT_EQ(p.ntfsCompressionThreshold_, 53687091200u);
    // Without --keldora-dir the state folder is derived from the target.
    EXPECT_EQ(p.keldora_dir_, stage_ + "/.keldora");
    EXPECT_EQ(p.copyBlocksStrategy_, ZadozIradConfig::CopyBlocksSimple);
    EXPECT_FALSE(p.bOnboarding_);
    EXPECT_FALSE(p.bRctEnabled);
    EXPECT_GT(p.sourceBlockSize_, 0u);
    EXPECT_GT(p.targetBlockSize_, 0u);
    EXPECT_TRUE(cfg().isIgnoredFilename(".keldora"));
    EXPECT_TRUE(cfg().isIgnoredFilename("lost+found"));
    // Ignored names are compared with case, so a user's own folder that differs only in case is
    // still copied.
    EXPECT_FALSE(cfg().isIgnoredFilename("Lost+Found"));
    // Without --indexfile there is no index writer, so users of this pointer have to allow for
    // null.
    EXPECT_EQ(cfg().getIndexFileIo(), nullptr);
}

// The first three options are given in MiB and the last in GiB: 100 becomes 100 * 1048576 =
// 104857600, and 1 becomes 1073741824. A zero stays zero and is not read as unlimited.
TEST_F(ZadozIradInit, SizesInMiBAndGiBSaturate) {
    ASSERT_EQ(init({"--sparse-threshold", "0", "--direct-io-threshold", "100", "--maxindexfilesize", "10",
                    "--ntfs-compression-threshold", "1"}),
              0);
    const auto& p = cfg().props();
    EXPECT_EQ(p.sparse_threshold_, 0u);
    EXPECT_EQ(p.direct_io_threshold_, 104857600u);
    EXPECT_EQ(p.maxIndexFileSize_, 10485760u);
    EXPECT_EQ(p.ntfsCompressionThreshold_, 1073741824u);

    // 2^50 MiB is 2^70 bytes. Plain 64-bit multiplication would wrap that to 0, turning a huge
    // limit into the smallest one, so the conversion has to stop at the maximum.
    const std::string huge = std::to_string(1ULL << 50);
    ASSERT_EQ(init({"--sparse-threshold", huge, "--direct-io-threshold", huge, "--maxindexfilesize", huge,
                    "--ntfs-compression-threshold", huge}),
              0);
    // Read through cfg() again, because p still refers to the configuration of the first init().
    EXPECT_EQ(cfg().props().sparse_threshold_, kMax64);
    EXPECT_EQ(cfg().props().direct_io_threshold_, kMax64);
    EXPECT_EQ(cfg().props().maxIndexFileSize_, kMax64);
    EXPECT_EQ(cfg().props().ntfsCompressionThreshold_, kMax64);
}

TEST_F(ZadozIradInit, IgnoredNamesFromTheAgentConfiguration) {
    boost::filesystem::create_directories("/kdr/config");
    // The names are separated by a double bar and the blanks around each are dropped, so this line
    // yields "core" and "tmp", not " core".
    writeFile("/kdr/config/connector.conf", "IgnoredFiles =  core || tmp\n");
    ASSERT_EQ(init({}), 0) << log_;
    EXPECT_TRUE(cfg().isIgnoredFilename("core"));
    EXPECT_TRUE(cfg().isIgnoredFilename("tmp"));
    // Configured names add to the built-in ones and do not replace them.
    EXPECT_TRUE(cfg().isIgnoredFilename(".keldora"));
    EXPECT_FALSE(cfg().isIgnoredFilename(" core"));
    EXPECT_TRUE(logged("Adding ignore for core"));
    EXPECT_TRUE(logged("Adding ignore for tmp"));
}

TEST_F(ZadozIradInit, StateFolderAndSnapshotPaths) {
    // Repeated and trailing slashes are collapsed before use: "//x//y/" becomes /x/y, and the
    // folder name .keldora is then appended to it.
    ASSERT_EQ(init({"--keldora-dir", "//x//y/", "--snapshot", dir_ / "snap//"}), 0) << log_;
    EXPECT_EQ(cfg().keldoraPath(), "/x/y/.keldora");
    EXPECT_TRUE(cfg().isSnapshot());
    EXPECT_EQ(cfg().snapshotPath(), dir_ / "snap");

    // The empty target is passed on purpose with no source at all; the run is refused with 41.
    ASSERT_EQ(init({"--target", ""}, false), 41);  // source missing
    // A size-only run needs no target, and without a target there is no place for a state folder
    // either, which the two checks below confirm.
    ASSERT_EQ(init({"--source", src_, "--size-only"}, false), 0) << log_;
    EXPECT_TRUE(cfg().targetPath().empty());
    EXPECT_FALSE(cfg().hasStateFolder());
}

// The job-state folder lies at the target's root or outside the target: deeper in it, it is
// an entry the source lacks, and a run would delete it.
TEST_F(ZadozIradInit, StateFolderBelowTheTargetRootIsRefused) {
    boost::filesystem::create_directories(stage_ + "/sub");
    boost::filesystem::create_directories(dir_ / "elsewhere");
    ::symlink((stage_ + "/sub").c_str(), (dir_ / "link").c_str());
    // Pairs of a --keldora-dir value and the expected code. The target root with extra slashes
    // must be normalised before the comparison: taken as plain text, "stage//" starts with
    // "stage/" and would look like a folder below the target.
    const std::pair<std::string, int> cases[] = {
        {stage_, 0},
        {stage_ + "//", 0},
        {dir_ / "elsewhere", 0},
        {stage_ + "/sub", zadozirad_exit::InvalidArguments},
        {dir_ / "link", zadozirad_exit::InvalidArguments},  // the folder a link names counts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(init({"--keldora-dir", c.first}), c.second) << c.first << "\n" << log_;
        if (c.second != 0) {
            EXPECT_TRUE(logged("lies inside the target")) << log_;
        }
    }
}

// Every case adds its options to a valid source and target, so the added option alone causes the
// refusal. A malformed path gives 32 or 33, while a well-formed path outside the source gives 22,
// 23 or 24. Belonging to the source is decided by whole path elements: the source path with an "x"
// appended shares its text but is a different folder. Pruning the source itself leaves nothing to
// scan and gives 21.
TEST_F(ZadozIradInit, FailedChecksReturnTheirCodes) {
    writeFile(dir_ / "badmap", "only one field\n");
    struct Case {
        std::vector<std::string> extra;
        int rc;
        // Searched as a substring of the log. A message that ends in a newline also fixes where
        // the logged line ends.
        std::string message;
    } cases[] = {
        {{"--ignored-error-threshold", "3"}, 41, "no ignored-error-file option specified\n"},
        {{"--volume-map", dir_ / "badmap"}, 61, "VolumeMap: Invalid volume map entry: 'only one field'"},
        {{"--volume-map", dir_ / "nomap"}, 61, "VolumeMap: Failed to open volume map file "},
        {{"--copy-blocks", "fast"}, 63, "Invalid copy strategy specified: fast"},
        {{"--start", "relative"}, 32, "Start path 'relative' is invalid"},
        {{"--start", src_ + "/a/../b"}, 32, "is invalid"},
        {{"--start", "/elsewhere"}, 22, "Start path '/elsewhere' is not on device '" + src_ + "'"},
        {{"--start", src_ + "x/a"}, 22, "is not on device"},
        {{"--prune", "nope"}, 33, "Prune path 'nope' is invalid\n"},
        {{"--prune", "/elsewhere"}, 23, "Prune path '/elsewhere' is not on device '" + src_ + "'"},
        {{"--file", "/elsewhere/f"}, 24, "Specific file '/elsewhere/f' is not on device '" + src_ + "'\n"},
        {{"--open-file", "/elsewhere/f"}, 24, "Open file '/elsewhere/f' is not on device '" + src_ + "'\n"},
        {{"--prune", src_}, 21, "Scanning of source directory not possible with current start and prune paths\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(init(c.extra), c.rc) << c.extra.back() << "\n" << log_;
        EXPECT_TRUE(logged(c.message)) << c.extra.back() << "\n" << log_;
    }
}

// The date is in seconds and the index needs milliseconds in a signed 64-bit value. The limit is
// 9223372036854775807 / 1000, so 9223372036854775 fits and 9223372036854776 does not; the same
// holds for negative dates. 18446744073709552 * 1000 would wrap to 384, a harmless-looking number,
// so the range has to be tested before multiplying. Without an index nothing is converted and even
// the largest value is accepted.
TEST_F(ZadozIradInit, LastBackupDatesTheIndexCannotNameInMillisecondsAreRefused) {
    // The folder idx is not created by the test, so the first accepted case also shows that it
    // need not exist beforehand.
    const std::string index = dir_ / "idx/index.gz";
    const struct {
        const char* date;
        bool withIndex;
        int rc;
    } cases[] = {
        {"9223372036854775", true, 0},   {"-9223372036854775", true, 0}, {"-1", true, 0},
        {"9223372036854776", true, 41},  {"18446744073709552", true, 41}, {"-9223372036854776", true, 41},
        {"9223372036854775807", true, 41}, {"9223372036854775807", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra = {"--last-backup-date", c.date};
        if (c.withIndex) extra.insert(extra.end(), {"--indexfile", index});
        EXPECT_EQ(init(extra), c.rc) << c.date << "\n" << log_;
        if (c.rc != 0) {
            EXPECT_TRUE(logged(std::string("Error: the argument ('") + c.date +
                               "') for option '--last-backup-date' is invalid"))
                << c.date << "\n" << log_;
            // The date has to be checked before an index writer is set up, so a refused run leaves
            // none behind.
            EXPECT_EQ(cfg().getIndexFileIo(), nullptr) << c.date;
        }
    }
}

TEST_F(ZadozIradInit, CopyStrategyIgnoresCase) {
    ASSERT_EQ(init({"--copy-blocks", "ThreadPool"}), 0);
    EXPECT_EQ(cfg().getCopyBlocksStrategy(), ZadozIradConfig::CopyBlocksThreaded);
    ASSERT_EQ(init({"--copy-blocks", "SIMPLE"}), 0);
    EXPECT_EQ(cfg().getCopyBlocksStrategy(), ZadozIradConfig::CopyBlocksSimple);
}

// The domain comes from the part of the user name before the backslash, or else from the server in
// the share path of the volume map: //filer7/vol1 gives "filer7". The codes also fix the order of
// the checks. With neither domain nor map the result is 44, not 43, and a missing user or password
// gives 47 even though the map is missing as well.
TEST_F(ZadozIradInit, CifsIdentity) {
    const std::string share = volumeMap("/v\t" + src_ + "\t//filer7/vol1\n");
    struct Case {
        std::vector<std::string> extra;
        int rc;
        // An empty message means that the log is not checked for this case.
        std::string domain, user, message;
    } cases[] = {
        {{"--cifs", "--username", "CORP\\bob", "--password", "pw", "--volume-map", share}, 0, "CORP", "bob", ""},
        {{"--cifs", "--username", "bob", "--password", "pw", "--volume-map", share}, 0, "filer7", "bob", ""},
        {{"--cifs", "--username", "bob", "--password", "pw"}, 44, "", "bob",
         "Error identifying the domain realm for copying NT ACLs for user bob\n"},
        {{"--cifs", "--username", "CORP\\bob", "--password", "pw"}, 43, "CORP", "bob",
         "ACL copy was specified but no volume map is available"},
        {{"--cifs", "--username", "CORP\\", "--password", "pw"}, 47, "CORP", "",
         "ACL copy was specified but no username is available"},
        {{"--cifs", "--username", "CORP\\bob"}, 47, "CORP", "bob",
         "ACL copy was specified but no password is available"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(init(c.extra), c.rc) << c.extra[2] << log_;
        // Domain and user are compared for refused runs too: the user name is split and stored
        // before the later checks fail.
        EXPECT_EQ(cfg().cifs_domain(), c.domain) << c.extra[2];
        EXPECT_EQ(cfg().username(), c.user) << c.extra[2];
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(c.message)) << log_;
        }
    }
    // A share path of a server alone does not name a domain.
    writeFile(dir_ / "volmap", "/v\t" + src_ + "\t//filer7\n");
    EXPECT_EQ(init({"--cifs", "--username", "bob", "--password", "pw", "--volume-map", dir_ / "volmap"}), 44);
}

TEST_F(ZadozIradInit, StartPrunePathsAndTheAgentMountDirectory) {
    // The prune path is logged as typed and once more after normalisation, so "//a/b/" shows up in
    // both forms. The filter holds one entry for it, not one for each form.
    ASSERT_EQ(init({"--start", src_ + "/a", "--prune", src_ + "//a/b/"}), 0) << log_;
    EXPECT_TRUE(logged("Start path: " + src_ + "/a"));
    EXPECT_TRUE(logged("Prune path: " + src_ + "//a/b/"));
    EXPECT_TRUE(logged("Prune path " + src_ + "//a/b/ resolved to " + src_ + "/a/b"));
    EXPECT_EQ(cfg().pathFilter().getStartPaths().size(), 1u);
    EXPECT_EQ(cfg().pathFilter().getPrunePaths().size(), 1u);

    // Only a source that contains /kdr/mnt (element by element) gets it pruned.
    struct Case {
        std::string source;
        bool pruned;
    } cases[] = {{"/", true}, {"/kdr", true}, {"/kd", false}, {src_, false}};
    boost::filesystem::create_directories("/kdr/mnt");
    for (const auto& c : cases) {
        ASSERT_EQ(init({"--source", c.source, "--size-only"}, false), 0) << c.source << log_;
        EXPECT_EQ(cfg().pathFilter().getPrunePaths().size(), c.pruned ? 1u : 0u) << c.source;
    }
    // The agent's mount directory itself as the source leaves nothing to scan.
    EXPECT_EQ(init({"--source", "/kdr/mnt", "--size-only"}, false), 21);
}

// A target inside the source is accepted only where the scan never goes: below the agent's
// mount folder of a source that holds it, "/" included, or below a prune path.
TEST_F(ZadozIradInit, ATargetInsideTheSourceNeedsAPrunePathAboveIt) {
    boost::filesystem::create_directories("/kdr/mnt/stage");
    boost::filesystem::create_directories(src_ + "/a/b/stage");
    // The prune path has to be an ancestor of the target by whole elements: /a/b covers
    // /a/b/stage, /a/bb does not. In the last case the source "/" gets the agent's mount folder
    // pruned, but the target lies elsewhere and is still refused.
    struct Case {
        std::string source, target;
        std::vector<std::string> extra;
        int rc;
    } cases[] = {
        {"/", "/kdr/mnt/stage", {}, 0},
        {"//", "/kdr/mnt/stage/", {}, 0},
        {"/kdr", "/kdr/mnt/stage", {}, 0},
        {src_, src_ + "/a/b/stage", {"--prune", src_ + "/a"}, 0},
        {src_, src_ + "/a/b/stage", {"--prune", src_ + "/a/b"}, 0},
        {src_, src_ + "/a/b/stage", {}, 41},
        {src_, src_ + "/a/b/stage", {"--prune", src_ + "/a/bb"}, 41},
        {"/", src_ + "/a/b/stage", {}, 41},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--source", c.source, "--target", c.target};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(init(args, false), c.rc) << c.source << " " << c.target << "\n" << log_;
        // Checked in both directions: the overlap message appears for the refused cases and is
        // absent from the accepted ones.
        EXPECT_EQ(logged("overlap"), c.rc == 41) << c.source << " " << c.target;
    }
}

TEST_F(ZadozIradInit, GlobalPrunePathsNeverFail) {
    {
        // A blank line ends the lists on standard input, so this input holds no list at all.
        StreamSwap in(std::cin, "\n");  // no lists
        ASSERT_EQ(init({"--read-stdin"}), 0) << log_;
    }
    {
        // Each entry takes two lines, the option and then its value, and the final blank line ends
        // the input. The three entries are a path outside the source, a relative path and a valid
        // one.
        StreamSwap in(std::cin, "--global-prune\n/elsewhere\n--global-prune\nrel\n--global-prune\n" + src_ +
                                    "/a\n\n");
        ASSERT_EQ(init({"--read-stdin"}), 0) << log_;
    }
    // Global prune paths may be meant for other sources, so an unusable one is logged and skipped.
    // The same values given through --prune end the run with 23 and 33.
    EXPECT_TRUE(logged("Global prune path: /elsewhere [Ignored because it cannot be found on " + src_ + "]"));
    EXPECT_TRUE(logged("Global prune path: rel [Ignored because it is an invalid path]"));
    EXPECT_TRUE(logged("Global prune path: " + src_ + "/a\n"));
    // Of the three paths read, only the one inside the source reaches the filter.
    EXPECT_EQ(cfg().pathFilter().getPrunePaths().size(), 1u);
}

TEST_F(ZadozIradInit, SymbolicLinksAreResolvedInsideTheSource) {
    ::symlink("/tmp", (src_ + "/out").c_str());
    ::symlink(src_.c_str(), (src_ + "/in").c_str());
    // The path is judged by where the link leads. By its text it lies in the source, but it
    // resolves to /tmp, and the message shows both forms.
    EXPECT_EQ(init({"--start", src_ + "/out"}), 22);
    EXPECT_TRUE(logged("Start path '" + src_ + "/out' (/tmp) is not on device '" + src_ + "'"));

    // A start path that does not exist cannot be resolved and is kept as given without failing the
    // run. The prune path goes through a link back to the source, so /in/a becomes /a.
    ASSERT_EQ(init({"--start", src_ + "/gone", "--prune", src_ + "/in/a"}), 0) << log_;
    EXPECT_FALSE(logged("/gone resolved"));
    EXPECT_TRUE(logged("Prune path " + src_ + "/in/a resolved to " + src_ + "/a"));
}

// A start path loses the source prefix, and the rest is looked up in the map: /share1/x matches
// /share1 and becomes /m/s1/x. For /share1/dir/sub both entries match and the longer one must win,
// although it comes second in the file; the shorter one would give /m/s1/dir/sub. A path without
// an entry stays as it is.
TEST_F(ZadozIradInit, BddPathsAreRemappedThroughTheVolumeMap) {
    const std::string map = volumeMap("/share1\t/m/s1\t\n/share1/dir\t/m/d\t\n");
    struct Case {
        // An empty root means that --rootpath is not passed. Otherwise the start path has to lie
        // below that root, or the run ends with 46.
        std::string root, start;
        int rc;
        std::string message;
    } cases[] = {
        {"", src_ + "/share1/x", 0, "Start path " + src_ + "/share1/x was remapped to /m/s1/x"},
        {"share1", src_ + "/share1/dir/sub", 0, "Start path " + src_ + "/share1/dir/sub was remapped to /m/d/sub"},
        {"", src_ + "/other/y", 0, "Start path " + src_ + "/other/y does not need to be remapped"},
        {"share2", src_ + "/share1/x", 46, "Start path share1/x does not include the root path share2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> extra = {"--bdd", "--volume-map", map, "--start", c.start};
        if (!c.root.empty()) extra.insert(extra.end(), {"--rootpath", c.root});
        EXPECT_EQ(init(extra), c.rc) << c.start;
        EXPECT_TRUE(logged(c.message)) << c.start << "\n" << log_;
    }
    // A volume map's source is a logical path, not a folder here: one that reads as holding
    // the target is no overlap.
    EXPECT_EQ(init({"--source", "/", "--target", stage_, "--bdd", "--volume-map", map}, false), 0) << log_;
    // Without a volume map the overlap check applies, and it has to resolve "..": the source is
    // then the parent folder that holds the target.
    EXPECT_EQ(init({"--source", stage_ + "/..", "--target", stage_}, false), 41) << log_;
}

TEST_F(ZadozIradInit, BddRunExcludesAndOnboarding) {
    ASSERT_EQ(init({"--bdd", "--exclude", "*.tmp"}), 0);
    // A BDD run appends three patterns of its own after the user's. The order matters, since the
    // lists are compared as vectors, and only the user's pattern is logged.
    EXPECT_EQ(cfg().getExcludes(),
              (std::vector<std::string>{"*.tmp", ".copy_offload", ".copy-offload", "lost+found"}));
    EXPECT_TRUE(logged("Exclude pattern: *.tmp"));
    EXPECT_FALSE(logged("Exclude pattern: .copy_offload"));

    // Without a value, --onboard changes two defaults: 16 I/O threads and no limit on ignored
    // errors.
    ASSERT_EQ(init({"--onboard"}), 0);
    EXPECT_TRUE(cfg().isOnboarding());
    EXPECT_EQ(cfg().getIoThreadCount(), 16u);
    EXPECT_EQ(cfg().getIgnoredErrorThreshold(), kMax64);
    EXPECT_TRUE(logged("Ferrow onboard job, setting error threshold to unlimited"));
    EXPECT_TRUE(logged("Ferrow onboard job, no I/O thread count specified, changing default to 16"));

    // An explicit thread count wins over the onboarding default of 16, and the value attached to
    // --onboard is the timeout.
    ASSERT_EQ(init({"--onboard=60", "--thread-count", "8"}), 0);
    EXPECT_EQ(cfg().getIoThreadCount(), 8u);
    EXPECT_EQ(cfg().getOnboardingTimeout(), 60u);
}

TEST_F(ZadozIradInit, RctSleepAndObsoleteOption) {
    // A sleep of zero still goes through the sleeping code and its log line but does not slow the
    // test down. The obsolete option is accepted with a message, so old command lines keep
    // working.
    ASSERT_EQ(init({"--rct", "--sleep", "0", "--disable-stat-cache"}), 0);
    EXPECT_TRUE(cfg().isRctEnabled());
    // Support being enabled and being in use are separate states: this run passes --rct but no
    // change id.
    EXPECT_FALSE(cfg().useRct());
    EXPECT_TRUE(logged("Sleeping for 0 seconds because --sleep was used"));
    EXPECT_TRUE(logged("--disable-stat-cache is obsolete and will be ignored\n"));
}

TEST_F(ZadozIradInit, SpecificFilesAndOpenFiles) {
    ASSERT_EQ(init({"--file", src_ + "/a/f1", "--open-file", src_ + "/a/o1"}), 0) << log_;
    EXPECT_TRUE(logged("Specific file: " + src_ + "/a/f1\n"));
    // The open file is not counted among the specific files, so two options give one entry.
    // Neither file exists, which initialisation accepts.
    EXPECT_EQ(cfg().pathFilter().getFiles().size(), 1u);
}

TEST_F(ZadozIradInit, FilerPathReplacesTheSource) {
    // A local object is enough here, because the method works on the properties set below and
    // needs no option initialisation.
    ZadozIradConfig c;
    // With no filer path set, the path comes back unchanged.
    EXPECT_EQ(c.replaceSourceWithFilerPath("/mnt/src/a/b"), "/mnt/src/a/b");
    c.props().filerpath_ = "/vol/share";
    c.props().source_ = "/mnt/src";
    EXPECT_EQ(c.replaceSourceWithFilerPath("/mnt/src/a/b"), "/vol/share/a/b");
    EXPECT_EQ(c.replaceSourceWithFilerPath("/mnt/src"), "/vol/share");
    EXPECT_EQ(c.replaceSourceWithFilerPath("/mnt"), "/vol/share");  // shorter than the source
    // In snapshot mode the files are read below the snapshot root, so that prefix is replaced
    // instead of the source, which is still set.
    c.props().snapshot_ = true;
    c.props().snapshot_root_ = "/snap";
    EXPECT_EQ(c.replaceSourceWithFilerPath("/snap/x"), "/vol/share/x");
}

TEST_F(ZadozIradInit, ForceLowSplashListIsLoadedUnlessTheCopyIsOfABlockDevice) {
    const std::string image = dir_ / "image";
    // A regular file stands for the block device, so the test needs no real one.
    writeFile(image, std::string(8192, 'x'));
    struct Case {
        std::vector<std::string> args;
        bool loaded;
    };
    const Case cases[] = {
        {{"--source", src_, "--target", stage_}, true},
        {{"--source", src_, "--target", stage_, "--low-splash"}, true},
        {{"--block-device-copy", "--source", image, "--target", stage_}, false},
    };
    for (const Case& c : cases) {
        const std::string state = stage_ + "/.keldora";
        // Loading rewrites the list, so every case starts with a new folder. It is made with mode
        // 0700 so that nobody else can write to it.
        boost::filesystem::remove_all(state);
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        const std::string list = state + "/verify-failure";
        // The first line needs normalising to /a/b; the second, quoted line is one that loading
        // rejects.
        writeFile(list, "/a//b/\n\"/quoted\"\n");
        // Every case names its own source and target, so the default pair is switched off.
        ASSERT_EQ(init(c.args, false), 0) << c.args.front() << "\n" << log_;
        EXPECT_EQ(cfg().isForceLowSplash("/a/b"), c.loaded) << c.args.front();
        // Loading drops the quoted line from the file; a block-device copy leaves it alone.
        EXPECT_EQ(readFile(list), c.loaded ? "/a/b\n" : "/a//b/\n\"/quoted\"\n") << c.args.front();
    }
}
