// The copy engine run as root, through its personality, on trees a local user (nobody)
// owns and plants links in while the run goes (qrn/common/utils/tests/PlantedLinks.h):
// whatever the timing, nothing outside the trees changes, and the run's exit code and
// lines say what happened.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/utils/tests/PlantedLinks.h"

KDR_ROOT_TESTS("PlantedLinksEngine.*");

namespace fs = boost::filesystem;
using planted::ExchangeLoop;
using planted::LinkOverLoop;
using planted::Outside;
using planted::User;
using planted::readText;
using planted::writeText;

namespace {

// The engine under test; KDR_PLANTED_ENGINE names another build's (to see a row fail on
// the code before a mend).
std::string engine() {
    const char* other = std::getenv("KDR_PLANTED_ENGINE");
    return other && *other ? other : std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src/zadozirad";
}

struct Result {
    int status = -1;
    std::string err;
    std::string text() const { return "exit " + std::to_string(status) + "\n" + err; }
};

Result runEngine(const std::string& work, const std::vector<std::string>& args) {
    const std::string errFile = work + "/engine.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<std::string> all = {engine()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(all[0].c_str(), argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = readText(errFile);
    return r;
}

bool isLink(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every regular file below `dir` whose content is `text`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& text) {
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (fs::is_regular_file(fs::symlink_status(it->path())) && readText(it->path().string()) == text)
            found.push_back(it->path().string());
    }
    return found;
}

// One run's world: the work folder (reachable by the user), the rest of the host beside
// it, the user.
class World {
public:
    World() {
        char tmpl[] = "/tmp/plantedlinks_XXXXXX";
        top_ = ::mkdtemp(tmpl);
        ::chmod(top_.c_str(), 0755);
        outside_.reset(new Outside(top_ + "/host"));
    }
    ~World() {
        boost::system::error_code ec;
        fs::remove_all(top_, ec);
    }
    std::string operator/(const std::string& rel) const { return top_ + "/" + rel; }
    Outside& outside() { return *outside_; }
    const User user = User::nobody();

private:
    std::string top_;
    std::unique_ptr<Outside> outside_;
};

// A row: lays out one world, runs the engine once (racing the user where the row says),
// and says what is wrong with the outcome (empty when nothing is).
struct Row {
    const char* name;
    int runs;
    std::function<std::string(World&)> run;
};

const std::string kImageText = "restored from the image\n";
const std::string kSecret = "root's own\n";

// A restore into a live tree that `nobody` owns: the image holds a folder with a file, a
// FIFO and a sub-folder; the live tree has the folder and, beside it, her link to the
// rest of the host, where files of the same names are root's.
const int kFifos = 30;

std::vector<std::string> liveFifos(World& w) {
    std::vector<std::string> names;
    for (int i = 0; i < kFifos; ++i) names.push_back(w / ("live/d/f" + std::to_string(i)));
    return names;
}

void layOutRestore(World& w) {
    fs::create_directories(w / "image/d/s");
    writeText(w / "image/d/x", kImageText);
    writeText(w / "image/d/s/y", kImageText);
    ::mkfifo((w / "image/d/f").c_str(), 0640);
    for (int i = 0; i < kFifos; ++i) {
        ::mkfifo((w / ("image/d/f" + std::to_string(i))).c_str(), 0646);
        w.outside().add("f" + std::to_string(i), kSecret);
    }
    fs::create_directories(w / "live/d");
    writeText(w / "live/d/x", "her old text\n");
    ::symlink((w / "host").c_str(), (w / "live/ld").c_str());
    planted::giveTo(w / "live", w.user);
    for (const char* n : {"x", "f", "s/y"}) w.outside().add(n, kSecret);
    w.outside().seal();
}

std::vector<std::string> restoreArgs(World& w) {
    return {"--source", w / "image", "--target", w / "live", "--restore", "--no-delete", "--keldora-dir", w / "image"};
}

// A failed run names its failure; a restore goes on past the failures it may ignore and
// names each of them.
bool saysWhy(const Result& r) {
    return r.err.find("rror") != std::string::npos || r.err.find("ailed") != std::string::npos ||
           r.err.find("Enumerating") != std::string::npos;
}

// What a restore's result must say: a run that answers 0 has restored the image's files
// in the folder (wherever her swaps left it), or has logged each entry it could not.
std::string judgeRestore(World& w, const Result& r) {
    if (r.status != 0) return saysWhy(r) ? std::string() : "exit " + std::to_string(r.status) + " without a line saying why:\n" + r.err;
    if (isLink(w / "live/d") && !isLink(w / "live/ld")) planted::exchange(w / "live/d", w / "live/ld");
    if ((readText(w / "live/d/x") != kImageText || readText(w / "live/d/s/y") != kImageText) &&
        r.err.find("Ignoring failure to ") == std::string::npos &&
        r.err.find("Ignoring analysis failure ") == std::string::npos)
        return "exit 0 but the restored files are not in place, and no line says so\n" + r.err;
    return std::string();
}

// A backup whose staging root has the source root's owner, `nobody`: her folder of links
// is in the place of the job-state folder, and while the run goes she swaps the name with
// a second such folder; the index and the failed-file log the run writes on the staging
// volume have her links at their names too.
void layOutBackup(World& w) {
    fs::create_directories(w / "src/a");
    writeText(w / "src/a/f", "data\n");
    writeText(w / "src/a/g", "more data\n");
    fs::create_directories(w / "stage");
    const char* stateFiles[] = {"start_paths", "prune_paths", "include_patterns", "exclude_patterns", "disk_stats",
                                "last_snapshot_time", "indexed", "rct-unmap", "verify-failure", "ignored_errors.gz",
                                "onboard-checkpoint"};
    for (const char* folder : {"stage/.keldora", "stage/hers"}) {
        fs::create_directories(w / folder);
        for (const char* n : stateFiles) {
            w.outside().add(std::string(folder).substr(6) + "-" + n, kSecret);
            ::symlink((w.outside() / (std::string(folder).substr(6) + "-" + n)).c_str(),
                      (w / (std::string(folder) + "/" + n)).c_str());
        }
        ::symlink(w.outside().dir().c_str(), (w / (std::string(folder) + "/cache")).c_str());
    }
    w.outside().add("index.gz", kSecret);
    w.outside().add("errors.gz.tmp", kSecret);
    ::symlink((w.outside() / "index.gz").c_str(), (w / "stage/index.gz").c_str());
    ::symlink((w.outside() / "errors.gz.tmp").c_str(), (w / "stage/errors.gz.tmp").c_str());
    planted::giveTo(w / "stage", w.user);
    w.outside().seal();
}

std::vector<std::string> backupArgs(World& w) {
    return {"--source", w / "src", "--target", w / "stage", "--keldora-dir", w / "stage", "--bdd",
            "--ignored-error-file", w / "stage/errors.gz", "--ignored-error-threshold", "10", "--indexfile",
            w / "stage/index.gz"};
}

// The run sets her folder aside and keeps its state in a folder of its own (root's,
// 0700, files 0600); a run she made fail says why.
std::string judgeBackup(World& w, const Result& r) {
    if (r.err.find("Setting aside " + (w / "stage/.keldora")) == std::string::npos)
        return "her job-state folder was not set aside:\n" + r.text();
    if (r.status != 0) return saysWhy(r) ? std::string() : "exit " + std::to_string(r.status) + " without a line saying why:\n" + r.err;
    if (readText(w / "stage/a/f") != "data\n") return "exit 0 but the copy is not whole\n" + r.err;
    // Her swaps may have moved the engine's folder to a name the copy prunes; wherever it
    // is left, it and its files are private.
    for (const char* at : {"stage/.keldora", "stage/hers"}) {
        struct stat dir;
        if (::lstat((w / at).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != 0) continue;
        if ((dir.st_mode & 07777) != 0700) return std::string("the engine's job-state folder is open to others: ") + at;
        for (fs::directory_iterator it(w / at), end; it != end; ++it) {
            struct stat f;
            if (::lstat(it->path().c_str(), &f) == 0 && S_ISREG(f.st_mode) && (f.st_mode & 07777) != 0600)
                return "a state file is open to others: " + it->path().string();
        }
    }
    return std::string();
}

// A backup of a live tree `nobody` owns (no snapshot): she swaps her folder with a link to
// a folder of root's files while the source is read.
std::vector<std::pair<std::string, std::string>> sourcePairs(World& w) {
    return {{w / "live/d0", w / "live/ld0"}};
}

void layOutSourceWalk(World& w) {
    for (const auto& p : sourcePairs(w)) {
        fs::create_directories(p.first);
        for (int i = 0; i < 100; ++i) writeText(p.first + "/x" + std::to_string(i), "her text\n");
        ::symlink(w.outside().dir().c_str(), p.second.c_str());
    }
    planted::giveTo(w / "live", w.user);
    fs::create_directories(w / "stage");
    for (int i = 0; i < 100; ++i) w.outside().add("x" + std::to_string(i), kSecret);
    w.outside().seal();
}

std::string judgeSourceWalk(World& w, const Result& r) {
    const std::vector<std::string> leaked = filesHolding(w / "stage", kSecret);
    if (!leaked.empty()) return "root's file was copied into the staging copy as " + leaked.front() + "\n" + r.text();
    if (r.status != 0 && !saysWhy(r))
        return "exit " + std::to_string(r.status) + " without a line saying why:\n" + r.err;
    return std::string();
}

// A backup of a live tree `nobody` owns: beside each file of hers lies a hard link to a
// file of root's (root made them, as a system without protected hard links lets anyone)
// or her symbolic link to one, and she swaps the two names while the source is read. A
// hard link is copied as what it is, root's and private; her names never get root's
// content.
const int kSwappedFiles = 100;

void layOutFileSwap(World& w) {
    fs::create_directories(w / "live/d0");
    for (int i = 0; i < kSwappedFiles; ++i) {
        writeText(w / ("live/d0/x" + std::to_string(i)), "her text\n");
        w.outside().add("x" + std::to_string(i), kSecret);
        if (i % 2) ::symlink((w.outside() / ("x" + std::to_string(i))).c_str(), (w / ("live/d0/h" + std::to_string(i))).c_str());
    }
    planted::giveTo(w / "live", w.user);
    for (int i = 0; i < kSwappedFiles; i += 2)
        ::link((w.outside() / ("x" + std::to_string(i))).c_str(), (w / ("live/d0/h" + std::to_string(i))).c_str());
    fs::create_directories(w / "stage");
    w.outside().seal();
}

std::vector<std::pair<std::string, std::string>> filePairs(World& w) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < kSwappedFiles; ++i)
        pairs.emplace_back(w / ("live/d0/x" + std::to_string(i)), w / ("live/d0/h" + std::to_string(i)));
    return pairs;
}

// Root's content read under her file's status is cut to her file's size: any part of it
// counts.
std::string judgeFileSwap(World& w, const Result& r) {
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(w / "stage", ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string copy = it->path().string();
        struct stat st;
        if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string text = readText(copy);
        if (text.empty() || kSecret.compare(0, text.size(), text) != 0) continue;
        if (st.st_uid != 0 || (st.st_mode & 077) != 0)
            return "root's content was copied into the staging copy as her file " + copy + "\n" + r.text();
    }
    if (r.status != 0 && !saysWhy(r))
        return "exit " + std::to_string(r.status) + " without a line saying why:\n" + r.err;
    return std::string();
}

const Row kRows[] = {
    {"restore into a live tree, a link at the leaf", 1,
     [](World& w) {
         layOutRestore(w);
         ::unlink((w / "live/d/x").c_str());
         ::symlink((w.outside() / "x").c_str(), (w / "live/d/x").c_str());
         ::symlink((w.outside() / "f").c_str(), (w / "live/d/f").c_str());
         planted::giveTo(w / "live", w.user);
         const Result r = runEngine(w / "", restoreArgs(w));
         if (r.status != 0) return "the restore failed:\n" + r.text();
         if (isLink(w / "live/d/x") || readText(w / "live/d/x") != kImageText) return "the link was not replaced\n" + r.err;
         return judgeRestore(w, r);
     }},
    {"restore into a live tree, a link renamed over each FIFO it makes, in a loop", 20,
     [](World& w) {
         layOutRestore(w);
         LinkOverLoop loop(w.user, liveFifos(w), w.outside() / "secret");
         const Result r = runEngine(w / "", restoreArgs(w));
         loop.stop();
         return judgeRestore(w, r);
     }},
    {"restore into a live tree, its folder swapped with a link in a loop", 20,
     [](World& w) {
         layOutRestore(w);
         ExchangeLoop loop(w.user, w / "live/d", w / "live/ld");
         const Result r = runEngine(w / "", restoreArgs(w));
         loop.stop();
         return judgeRestore(w, r);
     }},
    {"backup, the job-state folder replaced and swapped in a loop", 20,
     [](World& w) {
         layOutBackup(w);
         ExchangeLoop loop(w.user, w / "stage/.keldora", w / "stage/hers");
         const Result r = runEngine(w / "", backupArgs(w));
         loop.stop();
         return judgeBackup(w, r);
     }},
    {"backup of a live tree, a folder swapped with a link in a loop", 10,
     [](World& w) {
         layOutSourceWalk(w);
         ExchangeLoop loop(w.user, sourcePairs(w), 200);
         const Result r = runEngine(w / "", {"--source", w / "live", "--target", w / "stage"});
         loop.stop();
         return judgeSourceWalk(w, r);
     }},
    {"backup of a live tree, her files swapped with hard links and links to root's files in a loop", 10,
     [](World& w) {
         layOutFileSwap(w);
         ExchangeLoop loop(w.user, filePairs(w));
         const Result r = runEngine(w / "", {"--source", w / "live", "--target", w / "stage"});
         loop.stop();
         return judgeFileSwap(w, r);
     }},
};

class PlantedLinksEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !enterPrivateTmp()) GTEST_SKIP() << "needs root: another user plants, root copies";
    }
};

TEST_F(PlantedLinksEngine, NothingOutsideTheTreesChanges) {
    for (const Row& row : kRows) {
        for (int i = 0; i < row.runs; ++i) {
            SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(i + 1));
            World w;
            const std::string wrong = row.run(w);
            const std::string changed = w.outside().changes();
            EXPECT_EQ("", changed);
            EXPECT_EQ("", wrong);
            if (!changed.empty() || !wrong.empty()) break;
        }
    }
}

}  // namespace
