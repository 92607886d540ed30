// The copy engine process end to end: the real executable on real temporary trees, in
// a private mount namespace with its own /tmp (the pause and failure markers live there).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("ZadozIradRun.*:ZadozIradCompleteRun.*");

using namespace driver_test;
namespace fs = boost::filesystem;

namespace {

// Programs are started from the build tree, so a test exercises the executables just built and not
// installed ones.
const std::string kBinDir = std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src";

// The first call enters the private mount namespace and its result stays in the static, so the
// process enters it once and later tests get the same answer. Forked engines inherit the namespace
// and therefore see the marker files that a test writes to /tmp.
bool privateTmp() {
    static int state = -1;
    if (state < 0) {
        state = enterPrivateTmp() ? 1 : 0;
    }
    return state == 1;
}

// What a finished process leaves: its status, which is 128 plus the signal number after a death by
// signal, and the whole text of both output streams.
struct Result {
    int status = -1;
    std::string out, err;
};

// One child process with its three standard streams tied to files in a directory of its own. Files
// instead of pipes let the child write any amount without a reader, and let a test look at the
// output while the child still runs.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zadozirad_run_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The input is complete before the fork, so the child reads it and then meets the end of
        // the file; an empty string gives that end at once.
        writeFile(dir_ + "/in", input);
        std::vector<std::string> all = {program};
        // The program path becomes argv[0], which lets the executable choose its personality by
        // the name it was started under.
        all.insert(all.end(), args.begin(), args.end());
        pid_ = ::fork();
        // The child must not fall back into the test code: it either becomes the program or leaves
        // with 127 when execv fails. _exit avoids running the exit handlers and flushing the
        // buffers copied from the test process.
        if (pid_ == 0) {
            int in = ::open((dir_ + "/in").c_str(), O_RDONLY);
            int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The pointers refer to the strings in "all", which has to stay alive and unchanged
            // until execv; the null pointer ends the list as execv requires.
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // A failed ASSERT can leave a test while its child is still running or paused, so the child is
    // killed and collected here. A reaped pid is left alone because the system may have given it
    // to another process. The directory goes last, once the child can no longer write into it.
    ~Process() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    // Reads what has been written so far, so it may be polled while the child runs.
    std::string err() const { return readFile(dir_ + "/err"); }
    // Asks without blocking. If the child has ended, this call also collects it, and the kernel
    // hands out the status just once, so it is stored for a later wait().
    bool running() {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // An exit code passes through unchanged and a signal is added to 128: a child killed
            // by signal 9 gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    // Blocks until the child ends, unless running() has already collected it. The output files are
    // read after that point, so the result holds the full text.
    Result wait() {
        if (!reaped_) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        Result r;
        r.status = status_;
        r.out = readFile(dir_ + "/out");
        r.err = readFile(dir_ + "/err");
        return r;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// The process object and its directory are gone on return; the result keeps its own copies of the
// output.
Result runEngine(const std::vector<std::string>& args, const std::string& input = std::string(),
                 const std::string& program = kBinDir + "/zadozirad") {
    Process p(program, args, input);
    return p.wait();
}

// Searches standard error alone; standard output is checked separately where it matters.
bool has(const Result& r, const std::string& s) {
    return r.err.find(s) != std::string::npos;
}

// Each test starts from a source tree with a single 4-byte file, a/f, and an empty stage. Expected
// file and byte counts below build on that 4.
class ZadozIradRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test touches the real
        // /tmp or the members left unset here.
        if (!privateTmp()) GTEST_SKIP() << "needs root for a private mount namespace";
        dir_.reset(new TempDir());
        src_ = *dir_ / "src";
        stage_ = *dir_ / "stage";
        fs::create_directories(src_ + "/a");
        fs::create_directories(stage_);
        writeFile(src_ + "/a/f", "data");
    }
    // Puts the usual source and target first and appends the options under test.
    std::vector<std::string> paths(std::vector<std::string> extra = {}) const {
        std::vector<std::string> v = {"--source", src_, "--target", stage_};
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    }
    std::unique_ptr<TempDir> dir_;
    std::string src_, stage_;
};

}  // namespace

// The engine can be reached under its own name or through the shared executable with the name as
// first argument, in either case of letters. Asking for help ends with 41, not 0.
TEST_F(ZadozIradRun, PersonalityByNameOrFirstArgument) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {kBinDir + "/zadozirad", {"--help"}},
        {kBinDir + "/zerizoze", {"zadozirad", "--help"}},
        {kBinDir + "/zerizoze", {"ZADOZIRAD", "--help"}},
    };
    for (const auto& c : cases) {
        Result r = runEngine(c.args, "", c.program);
        EXPECT_EQ(r.status, 41) << c.program;
        // rfind from position 0 can match only at the very start, so this also proves that nothing
        // is printed before the usage text.
        EXPECT_EQ(r.err.rfind("Usage: zadozirad [options]", 0), 0u) << r.err;
        EXPECT_TRUE(has(r, "User options")) << c.program;
    }
}

// The "Source: " line is printed once a run begins, so its absence shows that the options were
// refused first. The thread count of 65 is one above the upper limit.
TEST_F(ZadozIradRun, OptionErrorsEndBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {paths({"--thread-count", "65"}), 42, "Error: Invalid thread count 65, must be between 1 and 64"},
        {paths({"--copy-blocks", "fast"}), 63, "Invalid copy strategy specified: fast"},
        {paths({"--ignored-error-threshold", "2"}), 41, "no ignored-error-file option specified"},
        {{"--target", "/t"}, 41, "Parameter --source was not specified."},
        {paths({"--start", "/elsewhere"}), 22, "Start path '/elsewhere' is not on device"},
    };
    for (const auto& c : cases) {
        Result r = runEngine(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(has(r, c.message)) << r.err;
        EXPECT_FALSE(has(r, "Source: ")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The link lies inside the source but leads out to /var, so naming it as a start path must fail
// although its own path looks valid.
TEST_F(ZadozIradRun, FailuresInsideTheOptionPhaseBecomeCodes) {
    ::symlink("/var", (src_ + "/out").c_str());
    // The file gets a backslash followed by q, which is no valid escape sequence, in the first of
    // its tab-separated fields.
    writeFile(*dir_ / "badmap", "/v\\q\t/m\t\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {paths({"--start", src_ + "/out"}), 22, "Error: Shutdown with exit code 22"},
        {paths({"--volume-map", *dir_ / "badmap"}), 46, "Error: unescapeFilename: invalid escape sequence found"},
    };
    for (const auto& c : cases) {
        Result r = runEngine(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r, c.message)) << r.err;
        EXPECT_FALSE(has(r, "Source: "));
    }
}

// Options come one word per line and an empty line closes them. The thread count of 0 stands only
// in the XML file, so status 42 proves that a --params option given on standard input was
// followed.
TEST_F(ZadozIradRun, OptionsFromStandardInputAndParameterFile) {
    writeFile(*dir_ / "params.xml", "<zadozirad thread-count=\"0\"/>");
    Result r = runEngine({"--read-stdin"}, "--source\n" + src_ + "\n--target\n" + stage_ + "\n--params\n" +
                                               (*dir_ / "params.xml") + "\n\n");
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_TRUE(has(r, "Error: Invalid thread count 0, must be between 1 and 64"));
}

// The lists on standard input end with an empty line. A writer killed part way leaves them
// cut short: a run of part of a file list would delete the copies of the rest.
TEST_F(ZadozIradRun, AStandardInputCutShortRunsNothing) {
    // Three files in separate directories, all copied by a complete first run, give the cut runs
    // something to lose.
    fs::create_directories(src_ + "/b");
    fs::create_directories(src_ + "/c");
    writeFile(src_ + "/b/g", "g");
    writeFile(src_ + "/c/h", "h");
    std::string whole;
    for (const char* f : {"/a/f", "/b/g", "/c/h"})
        whole += "--file\n" + src_ + f + "\n";
    Result r = runEngine({"--read-stdin", "--source", src_, "--target", stage_}, whole + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching from position 1 skips the keyword at position 0 and finds the second one, so the
    // first cut keeps one whole pair. Adding 2 to the position of "/b/g" stops after "/b", and
    // adding 7 keeps "--file" with its line feed but no value.
    const struct {
        const char* name;
        std::string input;
    } cuts[] = {
        {"after a value", whole.substr(0, whole.find("--file", 1))},
        {"inside a value", whole.substr(0, whole.find("/b/g") + 2)},
        {"after a keyword", whole.substr(0, whole.find("--file", 1) + 7)},
        {"before the closing line", whole},
        {"nothing written", ""},
    };
    // All cuts use the stage filled by the complete run. The copies of b/g and c/h must survive
    // even where the remaining list names a/f alone.
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        r = runEngine({"--read-stdin", "--source", src_, "--target", stage_}, c.input);
        EXPECT_EQ(r.status, 41) << r.err;
        EXPECT_TRUE(has(r, "Error: the standard input ends before its closing empty line")) << r.err;
        EXPECT_EQ(readFile(stage_ + "/b/g"), "g");
        EXPECT_EQ(readFile(stage_ + "/c/h"), "h");
    }
}

// The source is measured before the target is reported, so a missing source leaves no "Target: "
// line and no state directory.
TEST_F(ZadozIradRun, MissingSourceEndsWith36) {
    Result r = runEngine({"--source", *dir_ / "nowhere", "--target", stage_});
    EXPECT_EQ(r.status, 36) << r.err;
    EXPECT_TRUE(has(r, "Failed to get the size of " + (*dir_ / "nowhere") + ": ")) << r.err;
    EXPECT_FALSE(has(r, "Target: "));
    EXPECT_FALSE(fs::exists(stage_ + "/.keldora"));
}

// With the option a missing start path is fatal and gives 48. Without it each missing path is
// reported and the run goes on to its "Source: " line. Messages name paths relative to the source.
TEST_F(ZadozIradRun, MissingStartPath) {
    Result r = runEngine(paths({"--start", src_ + "/missing", "--fail-on-missing-startpath"}));
    EXPECT_EQ(r.status, 48) << r.err;
    EXPECT_TRUE(has(r, "Error: Start path /missing does not exist")) << r.err;
    EXPECT_FALSE(has(r, "Source: "));

    r = runEngine(paths({"--start", src_ + "/missing", "--start", src_ + "/gone"}));
    EXPECT_TRUE(has(r, "Start path /missing does not exist")) << r.err;
    EXPECT_TRUE(has(r, "Start path /gone does not exist")) << r.err;
    EXPECT_TRUE(has(r, "Source: " + src_ + "; Total: ")) << r.err;
}

TEST_F(ZadozIradRun, UnwritableTargetEndsWith39) {
    // Root is not stopped by permission bits, so a read-only mount is what makes the write fail.
    // It is detached before the checks, so a failed expectation does not leave it behind.
    const std::string ro = "/var/kdr/ro_stage";
    fs::create_directories(ro);
    ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "mode=0755"), 0);
    Result r = runEngine({"--source", src_, "--target", ro});
    ::umount2(ro.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 39) << r.err;
    // Measuring a read-only file system works, so the target is still reported before the write
    // check fails.
    EXPECT_TRUE(has(r, "Target: " + ro + "; Total: "));
    EXPECT_TRUE(has(r, "Failed to create file " + ro + "/.keldora_write_check: ")) << r.err;
    EXPECT_FALSE(has(r, "Examined "));
}

// The source itself exists; the missing directory is the mount point in the second field of the
// volume map. The same size failure ends a plain run with 36, but for a vanished NAS snapshot 68
// takes its place.
TEST_F(ZadozIradRun, VanishedNasSnapshotReplacesTheFailure) {
    writeFile(*dir_ / "map", "/v\t" + (*dir_ / "vanished") + "\t//filer/v\n");
    Result r = runEngine(paths({"--bdd", "--volume-map", *dir_ / "map"}));
    EXPECT_EQ(r.status, 68) << r.err;
    EXPECT_TRUE(has(r, "Failed to get the size of " + (*dir_ / "vanished") + ": "));
    EXPECT_TRUE(has(r, "Mountpoint " + (*dir_ / "vanished") +
                           " no longer exists, check if the NAS snapshot was removed prematurely by the NAS"));
}

TEST_F(ZadozIradRun, SizeOnlyRunUsesNoTarget) {
    Result r = runEngine({"--source", src_, "--size-only"});
    EXPECT_TRUE(has(r, "Target: Not used for --size-only runs")) << r.err;
    // The path is relative on purpose: with no target, a state directory built on an empty name
    // would land in the working directory, which the child shares with the test.
    EXPECT_FALSE(fs::exists(".keldora"));
}

// The marker must exist before the process starts, or the engine could pass the check first.
TEST_F(ZadozIradRun, StartMarkerHoldsTheProcess) {
    writeFile("/tmp/pause-zadozirad-start", "");
    Process p(kBinDir + "/zadozirad", {"--help"}, "");
    // Polls for up to 5 seconds, 500 turns of 10 ms, and ends early when the message appears.
    for (int i = 0; i < 500 && p.err().find("Pausing while") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.running());
    ::unlink("/tmp/pause-zadozirad-start");
    Result r = p.wait();
    EXPECT_EQ(r.status, 41);
    size_t pos = r.err.find("Pausing while /tmp/pause-zadozirad-start exists...");
    ASSERT_NE(pos, std::string::npos) << r.err;
    // The message is printed once for the whole pause, not on each check of the marker, and it
    // comes before the usage text.
    EXPECT_EQ(r.err.find("Pausing while", pos + 1), std::string::npos);
    EXPECT_LT(pos, r.err.find("Usage: zadozirad"));
}

// The read-only target alone gives 39, so the two runs differ just in who owns the marker: root's
// turns the status into 46, another user's changes nothing.
TEST_F(ZadozIradRun, FailureMarkerOverridesTheResultWhenOwnedByRoot) {
    const std::string ro = "/var/kdr/ro_marker_stage";
    fs::create_directories(ro);
    ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "mode=0755"), 0);
    writeFile("/tmp/zadozirad-fail", "");
    Result forced = runEngine({"--source", src_, "--target", ro});
    ASSERT_EQ(::chown("/tmp/zadozirad-fail", 65534, 65534), 0);
    Result ignored = runEngine({"--source", src_, "--target", ro});
    ::unlink("/tmp/zadozirad-fail");
    ::umount2(ro.c_str(), MNT_DETACH);
    EXPECT_EQ(forced.status, 46) << forced.err;
    EXPECT_EQ(ignored.status, 39) << ignored.err;  // anyone may write /tmp: only root's marker counts
}

// A failing run is used so that its error text shows the work was over before the pause. Its
// status of 36 must also survive the pause.
TEST_F(ZadozIradRun, EndMarkerHoldsTheProcessAfterTheRun) {
    writeFile("/tmp/pause-zadozirad-end", "");
    Process p(kBinDir + "/zadozirad", {"--source", *dir_ / "nowhere", "--target", stage_}, "");
    for (int i = 0; i < 500 && p.err().find("Pausing while") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.running());
    EXPECT_NE(p.err().find("Failed to get the size of"), std::string::npos);  // the run is over
    ::unlink("/tmp/pause-zadozirad-end");
    Result r = p.wait();
    EXPECT_EQ(r.status, 36);
    EXPECT_NE(r.err.find("Pausing while /tmp/pause-zadozirad-end exists..."), std::string::npos);
}

// Sizes are cut to whole KiB: 10000 bytes are 9.77 KiB and show as 9, while 12288 bytes are
// exactly 12.
TEST_F(ZadozIradRun, BlockDeviceRunsSizeImageFiles) {
    writeFile(*dir_ / "src.img", std::string(10000, 's'));
    writeFile(*dir_ / "stage.img", std::string(12288, 't'));
    Result r = runEngine({"--block-device-copy", "--source", *dir_ / "src.img", "--target", *dir_ / "stage.img"});
    EXPECT_TRUE(has(r, "Source: " + (*dir_ / "src.img") + "; Total: 9 KiB")) << r.err;
    EXPECT_TRUE(has(r, "Target: " + (*dir_ / "stage.img") + "; Total: 12 KiB")) << r.err;
    EXPECT_TRUE(has(r, "Using non-buffered block copy"));

    r = runEngine({"--block-device-copy", "--source", *dir_ / "none.img", "--target", *dir_ / "stage.img"});
    EXPECT_EQ(r.status, 36);
    EXPECT_TRUE(has(r, "Failed to get the size of block device " + (*dir_ / "none.img") + ": ")) << r.err;
}

// A listed file that does not exist ends the run before anything is examined and before disk
// statistics are written.
TEST_F(ZadozIradRun, MissingListedFileEndsWith27) {
    Result r = runEngine(paths({"--file", src_ + "/a/missing"}));
    EXPECT_EQ(r.status, 27) << r.err;
    EXPECT_TRUE(has(r, "Error: Specified file doesn't exist: ")) << r.err;
    EXPECT_FALSE(has(r, "Examined "));
    EXPECT_FALSE(fs::exists(stage_ + "/.keldora/disk_stats"));
}

// Whole runs of the work engine.
class ZadozIradCompleteRun : public ZadozIradRun {};

TEST_F(ZadozIradCompleteRun, SizeOnlyRunReportsAndKeepsNoState) {
    // With a/f this makes 5004 bytes. Rounded up to 4K, the 4 bytes count as 4096 and the 5000 as
    // 8192, which gives the 12288 expected below.
    writeFile(src_ + "/a/g", std::string(5000, 'g'));
    Result r = runEngine({"--source", src_, "--size-only"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r, "Target: Not used for --size-only runs"));
    EXPECT_TRUE(has(r, "Examined 2 files (5004 bytes)")) << r.err;
    EXPECT_TRUE(has(r, "Byte count with files rounded up to 4K: 12288 bytes")) << r.err;
    EXPECT_TRUE(has(r, "Copy took "));
    EXPECT_FALSE(fs::exists(stage_ + "/.keldora"));
}

TEST_F(ZadozIradCompleteRun, ChunksThatEndInsideABlockCopyAndCountEachByteOnce) {
    // Ranges of 5,000 bytes: each one's last read brings bytes of the next range.
    std::string big(1000000, '\0');
    // i * 31 alone repeats every 256 bytes. The added i >> 9 shifts the pattern every 512 bytes,
    // so a range written at a wrong offset or a neighbouring block shows up as a difference.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
    writeFile(src_ + "/a/big", big);
    const std::vector<std::vector<std::string>> cases = {
        {"--copy-blocks", "simple"},
        {"--copy-blocks", "threadpool"},
        {"--copy-blocks", "simple", "--low-splash"},
        {"--copy-blocks", "threadpool", "--low-splash"},
    };
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        // Each case needs an empty stage; files left by the case before could count as up to date
        // and would not be copied again.
        fs::remove_all(stage_);
        fs::create_directories(stage_);
        // 5000 is no multiple of the 4K block, and the big file divides into 200 such ranges.
        // Bytes counted twice at the range borders would push the totals above 1000004.
        std::vector<std::string> args = paths({"--chunk-size", "5000", "--min-split-size", "5000"});
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = runEngine(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // A plain comparison keeps a failure from printing two strings of a megabyte each.
        EXPECT_TRUE(readFile(stage_ + "/a/big") == big);
        EXPECT_TRUE(has(r, "Examined 2 files (1000004 bytes)")) << r.err;
        EXPECT_TRUE(has(r, "Copied 2 files (1000004 bytes)")) << r.err;
    }
}

TEST_F(ZadozIradCompleteRun, CopyRunKeepsItsStateAndReportsProgress) {
    Result r = runEngine(paths({"--report-progress=1", "--start", src_ + "/a", "--indexfile", *dir_ / "index.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(stage_ + "/a/f"), "data");
    EXPECT_TRUE(has(r, "[0] "));
    EXPECT_TRUE(has(r, "Copied 1 files (4 bytes)")) << r.err;
    EXPECT_TRUE(has(r, "Copy took "));
    // Start paths are stored relative to the source, one per line.
    EXPECT_EQ(readFile(stage_ + "/.keldora/start_paths"), "/a\n");
    EXPECT_TRUE(fs::exists(stage_ + "/.keldora/indexed"));
    EXPECT_FALSE(fs::exists(stage_ + "/.keldora_write_check"));

    // The same start path and index file again: the engine must recognise its earlier state,
    // continue the index and see no added start path. The two runs together leave two lines in
    // disk_stats.
    r = runEngine(paths({"--start", src_ + "/a", "--indexfile", *dir_ / "index.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r, "Incremental index creation"));
    EXPECT_FALSE(has(r, "Start paths have been added"));
    std::string stats = readFile(stage_ + "/.keldora/disk_stats");
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 2) << stats;
}

// A run that ends at its access checks has read and written none of the job state: the
// next run still finds what the last completed run left, its finished index included.
TEST_F(ZadozIradCompleteRun, AFailedAccessCheckLeavesTheJobStateAlone) {
    Result r = runEngine(paths({"--indexfile", *dir_ / "index.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stats = readFile(stage_ + "/.keldora/disk_stats");
    ASSERT_TRUE(fs::exists(stage_ + "/.keldora/indexed"));

    ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);  // the three listing attempts
    // The snapshot does not exist, so the access check fails with 37. The shortened time scale
    // reaches the engine through the inherited environment and is removed again before the next
    // run.
    r = runEngine(paths({"--snapshot", *dir_ / "nosnap", "--indexfile", *dir_ / "index.gz"}));
    ::unsetenv("KDR_TEST_TIMESCALE");
    EXPECT_EQ(r.status, 37) << r.err;
    EXPECT_EQ(readFile(stage_ + "/.keldora/disk_stats"), stats);
    EXPECT_TRUE(fs::exists(stage_ + "/.keldora/indexed"));

    // Beyond the files being unchanged, this shows that the state is still usable: the index is
    // continued, not built anew.
    r = runEngine(paths({"--indexfile", *dir_ / "index.gz"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r, "Incremental index creation")) << r.err;
}

// The run itself succeeds here, so 46 can come only from the marker, which is applied to the final
// status without cutting the work short.
TEST_F(ZadozIradCompleteRun, FailureMarkerAfterACompleteRun) {
    writeFile("/tmp/zadozirad-fail", "");
    Result r = runEngine(paths());
    ::unlink("/tmp/zadozirad-fail");
    EXPECT_EQ(r.status, 46) << r.err;
    EXPECT_TRUE(has(r, "Copy took "));  // the whole summary is still printed
}
