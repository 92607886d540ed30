// The copy step of a smart volume syncer: the copy engine's command line and standard
// input built from the syncer's settings, the job's and applications' options, the
// staging-volume description and connector.conf; the child's run and its outcome.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/CopyEngineRuns.h"
#include "framework/src/ZadozIradOutput.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/SmartVolumeSyncer.h"
#include "providers/ZadozIradIO.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/StringUtils.h"

namespace {
const int kErrUnclassified = 5000;
// syncFilesets returns this and the next three itself, when there is no exit code of the engine to
// convert: 5018 when the child was not started, 5019 when fork or exec failed, 5301 and 6401 when
// it refuses to start the engine.
const int kErrSpawn = 5018;
const int kErrStart = 5019;
const int kErrCopyEngineInternal = 5301;
const int kErrNasLinuxCbt = 6401;
const int kSkippedFilesEvent = 43963;
// No exit code of the engine: it gives "ZadozIrad failed with an unknown error code".
const int kEngineEndedBySignal = -1;
const size_t kSkippedPathsShown = 5;

// Each element is one word of the command line. An option with a value is either two neighbouring
// words or one word joined by "=", and the helpers below handle both forms.
typedef std::vector<std::string> Args;

// Words of the agent that the engine never gets from "connectoroptions".
const char* const ConnectorOnlyOptions[] = {"--disable-low-splash", "--fix-unaligned-partitions", "--chkdsk=off",
                                            "--chkdsk=on", "--chkdsk=auto"};
// What "connectoroptions" may pass on: tuning options with a value, and tuning switches.
const char* const kConnectorValueOptions[] = {"--thread-count",  "--io-threads",     "--scan-threads",
                                              "--stat-threads",  "--copy-blocks",    "--chunk-size",
                                              "--min-split-size", "--sparse-threshold", "--direct-io-threshold"};
const char* const kConnectorSwitches[] = {"--buffered-block-copy", "--low-splash", "--force", "--verify",
                                          "--ignore-cbt",          "--debug",      "--trace"};

// Exact and case-sensitive; the array is taken by reference so that its length is deduced and new
// table entries need no count.
template <size_t N>
bool listed(const char* const (&table)[N], const std::string& word) {
    return std::find_if(std::begin(table), std::end(table), [&](const char* t) { return word == t; }) !=
           std::end(table);
}

// The character after the name must be "=", so "--force" matches "--force" and "--force=1" but not
// "--force-full-index".
bool matchesOption(const std::string& arg, const std::string& option) {
    return arg == option || (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
                             arg[option.size()] == '=');
}

bool hasOption(const Args& args, const std::string& option) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return matchesOption(a, option); });
}

// True means the option was appended just now. Callers use this to push its value as the very next
// word; pushing the value after a false would leave a stray word on the command line.
bool push_if_absent(Args& args, const std::string& option) {
    if (hasOption(args, option)) return false;
    args.push_back(option);
    return true;
}

// Returns true when the option was there already, false when it was appended. An empty value
// stands for a plain switch, which is added once and never gets a value.
bool push_overwrite(Args& args, const std::string& option, const std::string& value) {
    if (value.empty()) {
        if (std::find(args.begin(), args.end(), option) != args.end()) return true;
        args.push_back(option);
        return false;
    }
    // Only the first occurrence is changed, and it keeps its form: setting 8 turns the words
    // "--thread-count" "4" into "--thread-count" "8", and the single word "--thread-count=4" into
    // "--thread-count=8".
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == option) {
            if (i + 1 < args.size()) {
                args[i + 1] = value;
            } else {
                args.push_back(value);
            }
            return true;
        }
        if (matchesOption(args[i], option)) {
            args[i] = option + "=" + value;
            return true;
        }
    }
    args.push_back(option);
    args.push_back(value);
    return false;
}

// Compares whole words without regard to case. These words are in neither table below, so they
// would be dropped anyway; testing for them first drops them without a warning in the log.
bool isConnectorOnlyOption(const std::string& word) {
    return std::any_of(std::begin(ConnectorOnlyOptions), std::end(ConnectorOnlyOptions),
                       [&](const char* o) { return strings::iequals(word, o); });
}

// The applications' connector options, each option once: a later value replaces an
// earlier one, since the engine refuses a single-valued option given twice.
void addConnectorOptions(Args& args, const std::string& text) {
    std::vector<std::string> words;
    StringUtils::split(words, text, " \t", true);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.empty() || isConnectorOnlyOption(w)) continue;
        const std::string::size_type eq = w.find('=');
        // Without "=", find gives npos and substr returns the whole word, so `name` is right for
        // both forms.
        const std::string name = w.substr(0, eq);
        if (listed(kConnectorValueOptions, name)) {
            if (eq != std::string::npos && eq + 1 == w.size()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "SmartVolumeSyncer: dropping connector option %s without a value", w);
            } else if (eq != std::string::npos) {
                // The value is not empty here, so false means exactly two words were appended and
                // can be cut off again. "--chunk-size=64" is thus kept as one word, and a later
                // "--chunk-size=128" or "--chunk-size 128" rewrites that word to
                // "--chunk-size=128".
                if (!push_overwrite(args, name, w.substr(eq + 1))) {
                    // push_overwrite appended the two-word form; keep the word as given.
                    args.resize(args.size() - 2);
                    args.push_back(w);
                }
            } else if (i + 1 < words.size()) {
                // The increment consumes the value, so the loop does not look at it again as an
                // option.
                push_overwrite(args, name, words[++i]);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "SmartVolumeSyncer: dropping connector option %s without a value", w);
            }
        } else if (eq == std::string::npos && listed(kConnectorSwitches, w)) {
            // Switches count only as bare words; "--debug=1" ends in the warning below. One that
            // syncFilesets has already set, such as "--force", is not repeated.
            push_if_absent(args, w);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "SmartVolumeSyncer: dropping connector option %s", w);
        }
    }
}

// True only for something below the folder, not for the folder itself. With "/t/job" or "/t/job/"
// as the folder, "/t/job/x" passes, while "/t/job", "/t/job/" and "/t/job2/x" do not. An empty
// folder holds nothing.
bool under(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// A file the engine writes on the appliance's word stays in the job's folder or on the
// staging volume.
bool confinedOutputFile(const std::string& path, const std::string& jobFolder, const std::string& stagingMount) {
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> parts;
    StringUtils::split(parts, path, "/", false);
    // under() compares text only, so "/t/job/../x" would pass it as a path in "/t/job"; any ".."
    // element is therefore refused first. A name that merely contains two dots, such as "a..b", is
    // allowed.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
    return under(path, jobFolder) || under(path, stagingMount);
}

// Callers must test `present` before using the result: a refused value is still returned, with
// `present` false. An unset or empty setting also gives false, but without a warning.
std::string configValue(ConnectorConfig::ConfigParam param, bool& present) {
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    std::string value;
    present = config.isSet(param) && config.getValue(param, value) && !value.empty();
    // A value the engine would refuse fails every copy on its command line.
    std::string why;
    if (present && !ConnectorConfig::acceptable(param, value, why)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "connector.conf: the value \"%s\" of %s is not passed to zadozirad: %s", value,
                getParam(param).keyName, why);
        present = false;
    }
    return value;
}

// One paragraph per reason, in the map's sorted order; no skipped files give an empty text, which
// the caller takes as no event. The path lists are sorted in place, so the caller's map changes.
std::string skippedFilesWarning(std::map<std::string, std::vector<std::string>>& skipped) {
    std::string text;
    for (auto& entry : skipped) {
        std::vector<std::string>& paths = entry.second;
        std::sort(paths.begin(), paths.end());
        if (!text.empty()) text += "\n";
        text += strings::format("Skipped %d files that will be retried on the next backup because: %s:",
                                static_cast<int>(paths.size()), entry.first);
        // With 7 files the first 5 are listed and the pointer to the log follows; with exactly 5
        // there is no such line.
        for (size_t i = 0; i < paths.size() && i < kSkippedPathsShown; ++i) text += "\n- " + paths[i];
        if (paths.size() > kSkippedPathsShown) text += "\n... see ZERIzoze.log for full details ...";
    }
    return text;
}
}  // namespace

int SmartVolumeSyncer::syncFilesets() {
    const std::string src = getSrcMountpoint();
    const std::string snap = getSnapMountpoint();
    const std::string tgt = getTgtMountpoint();
    // A size-only run needs no target, and the snapshot path matters only when the source is a
    // snapshot. Checked first, so that no option goes out with an empty path.
    if (src.empty() || (tgt.empty() && !bSizeOnly_) || (isSrcSnapshot() && snap.empty())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                "Internal error: Failed to get source and/or target mountpoints for zadozirad for volume set %s. Src: "
                "%s, Snap: %s, Tgt: %s",
                getUuid(), src, snap, tgt);
        return kErrUnclassified;
    }
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    Args args;
    ZadozIradStdIn input;

    // The engine is the agent's own executable, called with "zadozirad" as its first argument.
    args.push_back(KeldoraSingleton<AgentDirs>::ref().executableName());
    args.push_back("zadozirad");
    // The engine refuses an empty "--job=": a job without a name (a LUN replacement) gives none.
    const std::string job = boundJobName();
    if (!job.empty()) args.push_back("--job=" + job);
    args.push_back("--source");
    args.push_back(src);
    if (!tgt.empty()) {
        args.push_back("--target");
        args.push_back(tgt);
    }
    const std::string root = getRootPath();
    if (!root.empty()) {
        args.push_back("--rootpath");
        args.push_back(root);
    }
    if (isSrcSnapshot()) {
        args.push_back("--snapshot");
        args.push_back(snap);
        // A snapshot given as a device path is the device itself; otherwise the device is looked
        // up from the mount point. setFailureMsg needs it after the run, so a failed lookup costs
        // only the more exact error message and does not stop the copy.
        if (snap.compare(0, 4, "/dev") == 0) {
            snapshotDevice_ = snap;
        } else {
            snapshotDevice_ = kdr_fs::getDeviceFromMountPoint(snap).string();
            if (snapshotDevice_.empty()) {
                LastError err;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to find the device for snapshot path %s: %s",
                        snap, err.str());
            }
        }
    }
    if (bSizeOnly_) args.push_back("--size-only");
    if (getLinuxCbt()) {
        args.push_back("--block-device-copy");
    } else {
        args.push_back("--keldora-dir");
        // The directory follows the protected side of the copy: the target on a backup, the source
        // when data flows back. "--restore" is added only in the reversed direction and unless
        // skipRestore_ is set.
        args.push_back(reverseDataDir_ ? src : tgt);
        if (reverseDataDir_ && !skipRestore_) args.push_back("--restore");
    }
    if (copyFiles()) args.push_back("--skip-ntfs-dedup");
    if (strings::iequals(getOptionValue("failonmissingstartpath"), "true"))
        args.push_back("--fail-on-missing-startpath");
    if (strings::iequals(getOptionValue("bufferedblockcopy"), "true")) args.push_back("--buffered-block-copy");
    if (getMigrate()) {
        args.push_back("--migrate");
        // Both a migration and isNoDelete() ask for this switch; push_if_absent keeps it to one.
        push_if_absent(args, "--no-delete");
    }
    if (isNoDelete()) push_if_absent(args, "--no-delete");
    args.push_back("--report-progress");
    if (forceCopy()) args.push_back("--force");
    if (isLowSplashEnabled()) args.push_back("--low-splash");
    if (getLastBackupDate() != 0) {
        args.push_back("--last-backup-date");
        args.push_back(std::to_string(static_cast<long long>(getLastBackupDate())));
    }
    if (getDisableCbt()) args.push_back("--ignore-cbt");
    // Without a value the bare switch is given, not "--rct=" with nothing behind it.
    if (isRctEnabled()) args.push_back(getRct().empty() ? std::string("--rct") : "--rct=" + getRct());
    if (zadoziradFailOnFileError()) args.push_back("--fail-on-file-error");
    if (isBdd()) push_if_absent(args, "--bdd");
    if (forceFullIndex()) push_if_absent(args, "--force-full-index");
    const std::string connectorOptions = getAppOptionValue("connectoroptions");
    // Comes after the syncer's own switches, so that repeats of them are dropped, and before the
    // connector.conf settings, which must see what was given here to decide which value wins.
    if (!connectorOptions.empty()) addConnectorOptions(args, connectorOptions);

    // The appliance's description of this volume set's staging volume.
    bool gpfs = false;
    std::string changeLogFile, indexFile, filerPath, errorsThreshold, errorsFile;
    bool copyAcls = false, fullBackup = false, newNasSnapshot = false;
    if (auto set = std::dynamic_pointer_cast<BackupVolumeSet>(volumeSet_)) {
        for (const StagingVolumeDetails& d : set->getStagingVolumeDetails()) {
            // This test and the next come before the uuid filter, so they also count for entries
            // listed ahead of this set's own. The loop ends at the own entry, and later ones are
            // not looked at.
            if (d.isGPFSTgt()) gpfs = true;
            if (d.isNASTgt() && getLinuxCbt()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "SmartVolumeSyncer: CBT based backups on Linux with NFS staging disks are not supported");
                return kErrNasLinuxCbt;
            }
            if (d.getUuid() != set->getUuid()) continue;
            // Without an entry of the set's own uuid these stay empty or false, and none of the
            // options depending on them is added.
            changeLogFile = d.getChangeLogFile();
            indexFile = d.getIndexFile();
            filerPath = d.getFilerPath();
            copyAcls = d.getCopyAcls();
            fullBackup = d.getFullBackup();
            errorsThreshold = d.getBackupErrorsThreshold();
            errorsFile = d.getBackupErrorsFile();
            newNasSnapshot = d.getNewNasSnapshot();
            break;
        }
    }
    const std::string folder = jobFolder();
    const std::string stagingMount = stagingVolume_ ? stagingVolume_->getPrimaryMountPoint() : std::string();
    // Clears a path that fails the test, so the checks for empty paths further down leave the
    // option out and the copy still runs. It must therefore be called before those options are
    // pushed.
    auto confined = [&](const char* option, std::string& path) {
        if (path.empty() || confinedOutputFile(path, folder, stagingMount)) return;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "SmartVolumeSyncer: leaving out %s %s, which is neither in the job folder nor on the staging volume",
                option, path);
        path.clear();
    };
    confined("--indexfile", indexFile);
    confined("--ignored-error-file", errorsFile);

    if (isBdd() && getOnBoardTimeOut() != 0) {
        args.push_back("--onboard=" + std::to_string(getOnBoardTimeOut()));
        // Sent only along with "--onboard", so a new NAS snapshot without a time-out changes
        // nothing here.
        if (newNasSnapshot) args.push_back("--reset-onboard");
    }
    std::string volumeMap;
    // When no map could be written the run goes on without "--volume-map"; the placeholder name
    // left in `volumeMap` is never passed.
    if (isBdd() && writeVolumeMapping(volumeMap)) {
        args.push_back("--volume-map");
        args.push_back(volumeMap);
    }
    if (copyAcls) {
        args.push_back("--cifs");
        args.push_back("--chmod777");
    }
    if (!indexFile.empty()) {
        args.push_back("--indexfile");
        args.push_back(indexFile);
    }
    if (!filerPath.empty()) {
        args.push_back("--filerpath");
        args.push_back(filerPath);
    }
    if (fullBackup) args.push_back("--fullbackup");
    if (!errorsFile.empty()) {
        args.push_back("--ignored-error-file");
        args.push_back(errorsFile);
    }
    if (!errorsThreshold.empty()) {
        args.push_back("--ignored-error-threshold");
        args.push_back(errorsThreshold);
    }
    // A full backup goes without the change list even when the appliance names one.
    if (!changeLogFile.empty() && !fullBackup) {
        args.push_back("--change-list");
        args.push_back(changeLogFile);
    }
    if (isGPFSStagingDisk() || gpfs) args.push_back("--gpfs");
    if (getZeroTarget()) args.push_back("--zero-copy-target");
    int64_t maxSizeMB = -1;
    // Restores write no index. isCatalogEnabled also fills in `maxSizeMB`, so the limit is valid
    // only inside this block.
    if (!reverseDataDir_ && isCatalogEnabled(maxSizeMB)) {
        // One index per run: the staging record's wins over the catalogue's.
        const std::string catalogue = getCatalogIndexFilename();
        // An empty name has two causes. For a volume set that is no backup set it is normal and
        // the copy goes on without an index; for a backup set it means the folder failed, which is
        // an error unless the staging record has already supplied an index.
        if (catalogue.empty() && !hasOption(args, "--indexfile") && std::dynamic_pointer_cast<BackupVolumeSet>(volumeSet_)) {
            // The job folder could not be made: a copy without the index asked for would pass
            // for a whole backup.
            const std::string text = strings::format(
                "SmartVolumeSyncer: the catalogue index of volume set %s cannot be written in the job folder %s, "
                "not starting zadozirad",
                getUuid(), folder);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s", text);
            setErrorMsg(text);
            return kErrCopyEngineInternal;
        }
        if (!catalogue.empty() && push_if_absent(args, "--indexfile")) args.push_back(catalogue);
        // The whole word is compared here, value included, so only an identical limit would count
        // as present.
        if (maxSizeMB > 0) push_if_absent(args, "--maxindexfilesize=" + std::to_string(maxSizeMB));
    }
    if (config.isEnabled(ConnectorConfig::SMART_COPY_VERIFY)) {
        if (isSrcSnapshot()) {
            push_if_absent(args, "--verify");
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                    "Ignoring ZadozIradVerify setting because the source is not a filesystem snapshot");
        }
    }
    // Trace takes precedence: with both settings enabled, connector.conf adds only "--trace".
    if (config.isEnabled(ConnectorConfig::SMART_COPY_TRACE)) {
        push_if_absent(args, "--trace");
    } else if (config.isEnabled(ConnectorConfig::SMART_COPY_DEBUG)) {
        push_if_absent(args, "--debug");
    }
    bool present = false;
    const std::string threads = configValue(ConnectorConfig::SMART_COPY_THREAD_COUNT, present);
    if (present) {
        // Order of precedence for the thread count: threadCount_ above 0, then connector.conf or
        // "connectoroptions" depending on the flag. With "--thread-count=4" in "connectoroptions"
        // and 8 in connector.conf, the flag gives 8 and its absence 4; a threadCount_ of 2
        // replaces either.
        if (bPreferConnectorOptions_) {
            push_overwrite(args, "--thread-count", threads);
        } else if (push_if_absent(args, "--thread-count")) {
            args.push_back(threads);
        }
    }
    if (threadCount_ > 0) push_overwrite(args, "--thread-count", std::to_string(threadCount_));
    const std::string directIo = configValue(ConnectorConfig::SMART_COPY_DIRECT_IO_THRESHOLD, present);
    // A threshold from "connectoroptions" wins over the one in connector.conf.
    if (present && push_if_absent(args, "--direct-io-threshold")) args.push_back(directIo);
    std::string ntfs = configValue(ConnectorConfig::NTFS_COMPRESSION_THRESHOLD, present);
    // An unset or refused setting falls back to the parameter's default, so this option is on
    // every command line.
    if (!present) ntfs = getParam(ConnectorConfig::NTFS_COMPRESSION_THRESHOLD).defaultValue;
    if (push_if_absent(args, "--ntfs-compression-threshold")) args.push_back(ntfs);
    if (!getRemoteBitmapDir().empty()) {
        args.push_back("--bitmap-dir");
        args.push_back(getRemoteBitmapDir());
    }
    if (!getChangedBitmapUuidLabelFilename().empty()) {
        args.push_back("--augment-bitmap-file");
        args.push_back(getChangedBitmapUuidLabelFilename());
    }

    // The filters steer a scan of the source, so they are left out when an explicit file list is
    // copied or data flows back. Files to skip travel as additional prune paths.
    if (!copyFiles() && !reverseDataDir_) {
        std::vector<std::string> prune = getPrunePaths();
        prune.insert(prune.end(), skipFiles_.begin(), skipFiles_.end());
        input.add("--include", getIncludePatterns());
        input.add("--exclude", getExcludePatterns());
        input.add("--start", getStartPaths());
        input.add("--prune", prune);
        input.add("--global-prune", getAppOptionValues("globalprunepaths"));
    }
    input.add("--file", getFilesToCopy());
    input.add("--open-file", getOpenFiles());
    if (copyAcls) {
        // Never on the command line, which every user of the host can read.
        if (!username_.empty()) input.add("--username", username_);
        if (!password_.empty()) input.add("--password", password_);
    }
    // Must follow the last input.add: the switch and the input handed to the launcher below both
    // depend on hasData(), and they have to agree.
    if (input.hasData()) push_if_absent(args, "--read-stdin");

    // Filled by the output handler during the run and read after it, so it is declared before the
    // handler and outlives it.
    std::map<std::string, std::vector<std::string>> skipped;
    ZadozIradStdOut output(*this, result, skipped);
    // The recorder and the launcher keep to objects on this stack frame; the declaration order
    // makes the launcher go first and the output handler after it.
    copy_engine_runs::Recorder recorded(args, &output);
    ChildProcessLauncher launcher(args, "", "", input.hasData() ? &input : nullptr, &recorded, nullptr);
    ChildProcessLauncher::ProcessStatus status;
    // Publishes a pointer to a local object for the length of the run. It has to be reset before
    // the function returns, or the syncer would hold a dangling pointer; that is why the reset
    // stands ahead of the switch and its returns.
    setActiveLauncher(&launcher);
    {
        ZadozIradHeaderModifier tag(launcher);
        status = launcher.launchProcessAndWait(0);
    }
    setActiveLauncher(nullptr);

    switch (status) {
        case ChildProcessLauncher::notstarted:
            return kErrSpawn;
        case ChildProcessLauncher::forkfailed:
        case ChildProcessLauncher::execfailed:
            return kErrStart;
        case ChildProcessLauncher::exited: {
            int code = launcher.getExitCode();
            // The launcher gives a signal's number as the code. Only SIGKILL and SIGSEGV have
            // codes of their own; other numbers are exit codes of quite other failures.
            if (launcher.getChildProcess().endedBySignal() && code != SIGKILL && code != SIGSEGV) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Zadozirad process (pid %d) ended by signal %d",
                        static_cast<int>(launcher.getChildProcess().getPid()), code);
                // SIGTERM, for example, arrives as 15 and would be read as the engine's exit code
                // 15; -1 keeps it apart. SIGKILL (9) and SIGSEGV (11) pass unchanged.
                code = kEngineEndedBySignal;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zadozirad process (pid %d) ended with exit code: %d",
                    static_cast<int>(launcher.getChildProcess().getPid()), code);
            const std::string warning = skippedFilesWarning(skipped);
            // Reported whatever the exit code, so skipped files are not lost from the events when
            // the copy fails as well.
            if (!warning.empty()) hostEvents_.push_back(HostEvent(HOST_EVENT_WARNING, kSkippedFilesEvent, warning));
            // Uses the engine's own code, before the conversion below, because setFailureMsg
            // compares raw exit codes.
            if (code != 0) setFailureMsg(code);
            return convertZadozIradCode(code);
        }
        default:
            return kErrUnclassified;
    }
}
