/*
 * Swaps the agent's executable and temporary-data folder for the life of one EngineRig, so a
 * syncer under test starts a shell script in place of the configured engine. A test scripts the
 * run beforehand through small files next to that script, then reads back what the script recorded
 * there. TestSyncer returns mount points and volume maps from public fields, and HostVds answers
 * storage questions from sets the test fills. The rig works through process-wide singletons, so
 * rigs alive at the same time would overwrite each other's settings.
 */
#pragma once
// Test rig of the copy-engine syncers: a private temporary folder holding connector.conf,
// the temporary-data folder and a fake copy engine (a shell script installed as the
// agent's executable) that records its arguments and standard input, prints a scripted
// output and exits with a scripted code.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <unordered_set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/JobSession.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/tests/RecordingVdsManager.h"
#include "providers/SmartVolumeSyncer.h"
#include "qrn/common/config/XmlFileParser.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace syncer_test {

// Fixed keys for encrypted option values and passwords; the XML parser set up once, as
// the daemon does, since copy threads parse entity texts at the same time.
inline const bool kTestKeys = [] {
    XmlFileParser::InitializeXmlParser();
    unsigned char bf[16], aes[32], mac[64];
    // The patterns stay within a byte without wrapping: the largest value is 31 * 7 + 1 = 218
    // here, and 18 and 189 in the next two loops.
    for (unsigned i = 0; i < sizeof aes; ++i) aes[i] = static_cast<unsigned char>(i * 7 + 1);
    for (unsigned i = 0; i < sizeof bf; ++i) bf[i] = static_cast<unsigned char>(i + 3);
    for (unsigned i = 0; i < sizeof mac; ++i) mac[i] = static_cast<unsigned char>(i * 3);
    EncKeys::instance().setClear(0x5a, bf, aes, mac);
    // The value itself is not needed. Initialising an inline variable runs the lambda once per
    // program, however many test files include this header.
    return true;
}();

// A file that cannot be opened reads as an empty string, so the text alone does not tell a missing
// file from an empty one.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at line breaks without a trailing empty entry: "a\nb\n" gives two entries and an empty
// text gives none. An engine argument that itself holds a line break therefore shows up as several
// entries.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
}

class EngineRig {
public:
    EngineRig() {
        char tmpl[] = "/tmp/kdr_syncer_test.XXXXXX";
        // mkdtemp replaces the X characters in place and returns the same buffer, so the template
        // must be a writable array and its text is copied into root_.
        const char* p = ::mkdtemp(tmpl);
        EXPECT_NE(nullptr, p);
        // EXPECT_NE records a failure but does not stop the constructor, and building a
        // std::string from a null pointer is undefined, hence the fallback path.
        root_ = p ? p : "/nonexistent";
        std::filesystem::create_directories(root_ + "/conf");
        std::filesystem::create_directories(root_ + "/tmpdata");
        AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
        // Both settings must be read before they are replaced below, because the destructor puts
        // these values back.
        savedExe_ = dirs.executableName();
        savedTmp_ = dirs.tmpDataDir();
        dirs.setTmpDataDir(root_ + "/tmpdata");
        engine_ = root_ + "/engine.sh";
        // The script finds its control files through its own folder. It prints the output first
        // and only then looks for silence, a signal and an exit code, in that order, so a silent
        // or killed engine can still have printed something. Standard input is drained only when
        // --read-stdin is among the arguments. The temporary stream closes at the end of this
        // statement, so the file is complete before it is made executable.
        std::ofstream(engine_) << "#!/bin/sh\n"
                                  "here=$(dirname \"$0\")\n"
                                  "printf '%s\\n' \"$@\" > \"$here/argv.txt\"\n"
                                  "for a in \"$@\"; do [ \"$a\" = --read-stdin ] && cat > \"$here/stdin.txt\"; done\n"
                                  "[ -f \"$here/output.txt\" ] && cat \"$here/output.txt\"\n"
                                  "[ -f \"$here/silent\" ] && exec sleep 60\n"
                                  "[ -f \"$here/signal.txt\" ] && { ulimit -c 0; kill -s \"$(cat \"$here/signal.txt\")\" $$; }\n"
                                  "code=0\n"
                                  "[ -f \"$here/exit.txt\" ] && code=$(cat \"$here/exit.txt\")\n"
                                  "exit $code\n";
        ::chmod(engine_.c_str(), 0755);
        dirs.setExecutableName(engine_);
        config().init(root_ + "/conf", true);
    }
    ~EngineRig() {
        AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
        dirs.setExecutableName(savedExe_);
        dirs.setTmpDataDir(savedTmp_);
        // With an error_code, remove_all reports a failed removal through ec instead of throwing,
        // and an exception leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would restore the settings and delete the folder a second time while the other rig
    // still uses them.
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    static ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }
    const std::string& root() const { return root_; }
    const std::string& engine() const { return engine_; }
    std::string tmpData() const { return root_ + "/tmpdata"; }

    void output(const std::string& text) const { std::ofstream(root_ + "/output.txt") << text; }
    // Without this file the script exits with 0. The code has no effect while the silent file
    // exists or when the scripted signal ends the script.
    void exitCode(int code) const { std::ofstream(root_ + "/exit.txt") << code; }
    // The engine ends by this signal (a name such as "KILL") instead of exiting.
    void endBySignal(const std::string& name) const { std::ofstream(root_ + "/signal.txt") << name; }
    // The script tests only that the file exists, so its content does not matter.
    void silent() const { std::ofstream(root_ + "/silent") << "1"; }
    // The engine's arguments after the program path.
    std::vector<std::string> argv() const { return lines(readFile(root_ + "/argv.txt")); }
    std::string stdinText() const { return readFile(root_ + "/stdin.txt"); }
    // Tells an empty standard input from one that was not read. The file stays in the folder, so
    // after several runs in one rig it may come from an earlier one.
    bool gotStdin() const { return std::filesystem::exists(root_ + "/stdin.txt"); }

private:
    std::string root_;
    std::string engine_;
    std::string savedExe_;
    std::string savedTmp_;
};

// A backup volume set named `uuid` whose staging volumes carry these descriptions.
inline std::shared_ptr<BackupVolumeSet> volumeSet(const std::string& uuid,
                                                  const std::vector<StagingVolumeDetails>& details) {
    auto set = std::make_shared<BackupVolumeSet>();
    set->setUuid(uuid);
    // Staging volumes are added in list order, which matters to tests that look for a record's
    // position.
    for (const StagingVolumeDetails& d : details) {
        auto staging = std::make_shared<BackupStagingVolume>();
        staging->setVolumeDetails(d);
        set->addStagingVolume(staging);
    }
    return set;
}

inline StagingVolumeDetails details(const std::string& uuid) {
    StagingVolumeDetails d;
    d.setUuid(uuid);
    return d;
}

// A copy in either direction between fixed mount points; the primary side does nothing.
class TestSyncer : public SmartVolumeSyncer {
public:
    TestSyncer(std::shared_ptr<VolumeSet> set, const std::string& options, const std::vector<std::string>& appOptions,
               bool preferConnectorOptions = false, const std::string& user = "", const std::string& password = "")
        : SmartVolumeSyncer(std::move(set), SyncerVolumeMetadataMap(), user, password, options, nullptr, false, "",
                            appOptions, preferConnectorOptions) {}

    int preparePrimaryVolume() override { return 0; }
    int unpreparePrimaryVolume() override { return 0; }
    // The staging side is the fixed target: nothing to mount.
    int prepareStagingVolume() override { return 0; }
    int unprepareStagingVolume() override { return 0; }
    std::string getSrcMountpoint() override { return src; }
    std::string getSnapMountpoint() override { return snap; }
    std::string getTgtMountpoint() override { return tgt; }
    bool isSrcSnapshot() override { return srcSnapshot; }
    bool getNasVolumeMap(std::vector<NASVolumeMap>& maps) override {
        // The caller's list is replaced even when there are no maps, and the result is then false.
        maps = nasMaps;
        return !maps.empty();
    }
    void restoreDirection() { reverseDataDir_ = true; }

    // The getters read these fields at call time, so a test may change them after construction and
    // before the copy.
    std::string src = "/srv/data";
    std::string snap;
    std::string tgt = "/kdr/mnt/Staging_42";
    bool srcSnapshot = false;
    std::vector<NASVolumeMap> nasMaps;
};

// A storage manager that also knows the agent's staging and image mount points.
class HostVds : public RecordingVdsManager {
public:
    bool isBackupStagingMountpoint(const std::string& mp) override { return stagingMounts.count(mp) != 0; }
    void readMountedImageMnts(std::unordered_set<std::string>& out) override {
        // Adds to the caller's set and keeps what it already holds.
        out.insert(imageMounts.begin(), imageMounts.end());
    }
    int getBackupStagingMountPoint(const std::string& requested, const std::string& appId, const std::string& job,
                                   std::string& mp, const std::string& uuid, std::vector<std::string>& dirs) override {
        log("getBackupStagingMountPoint " + requested + " app=" + appId + " job=" + job + " " + uuid);
        // A requested mount point wins; otherwise one is built from the application id, so "42"
        // gives "/kdr/mnt/Staging_42", the default target of TestSyncer. With neither, mp is
        // emptied and dirs is left as the caller passed it. The return code comes from result()
        // and does not depend on which case applied.
        mp = requested.empty() ? (appId.empty() ? std::string() : "/kdr/mnt/Staging_" + appId) : requested;
        if (!mp.empty()) dirs = {mp};
        return result("getBackupStagingMountPoint");
    }
    void syncMountPoint(std::string mp) override { log("syncMountPoint " + mp); }
    bool IOErrorTest(const std::string& device) override {
        log("IOErrorTest " + device);
        return ioError;
    }

    std::unordered_set<std::string> stagingMounts;
    std::unordered_set<std::string> imageMounts;
    bool ioError = false;
};

}  // namespace syncer_test
