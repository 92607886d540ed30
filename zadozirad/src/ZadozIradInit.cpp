// Option initialisation: derives the run's settings from the parsed options.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/program_options.hpp>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"
#include "zadozirad/src/IndexFileIo.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

namespace po = boost::program_options;

namespace {

const uint64_t kMiB = 1048576ULL;
const uint64_t kGiB = 1073741824ULL;
const uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

uint64_t saturatingMultiply(uint64_t value, uint64_t factor) {
    if (value != 0 && value > kMax64 / factor) return kMax64;
    return value * factor;
}

// True when `inner` is `outer` or lies below it, comparing the cleaned paths
// element by element; `rest` gets the part of `inner` after `outer` ("" or "/...").
bool isInside(const std::string& innerText, const std::string& outerText, std::string* rest = nullptr) {
    const std::string inner = ZadozIradConfig::cleanPath(innerText);
    const std::string outer = ZadozIradConfig::cleanPath(outerText);
    if (outer.empty()) return false;
    if (outer == "/") {
        if (inner.empty() || inner[0] != '/') return false;
        if (rest) *rest = inner == "/" ? std::string() : inner;
        return true;
    }
    if (inner == outer) {
        if (rest) rest->clear();
        return true;
    }
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/') {
        if (rest) *rest = inner.substr(outer.size());
        return true;
    }
    return false;
}

// Translates a start or prune path into the place the scan really reads.
std::string remapPath(const char* type, const boost::filesystem::path& p) {
    ZadozIradConfig& cfg = KeldoraSingleton<ZadozIradConfig>::ref();
    const auto& props = cfg.props();
    const std::string source = props.source_.string();

    if (props.bdd_) {
        VolumeMapPtr vm = cfg.getVolumeMap();
        if (!vm) return p.string();
        std::string r;
        if (!isInside(p.string(), source, &r)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "%s path %s is not based on the source path %s", type,
                    p.string(), source);
            throw ShutdownException(zadozirad_exit::Internal);
        }
        if (!props.rootpath_.empty()) {
            if (!r.empty() && r[0] == '/') r.erase(0, 1);
            std::string rootRelative = "/" + r;
            std::string afterRoot;
            if (!isInside(rootRelative, "/" + props.rootpath_, &afterRoot)) {
                KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "%s path %s does not include the root path %s",
                        type, r, props.rootpath_);
                throw ShutdownException(zadozirad_exit::Internal);
            }
            r = afterRoot;
        }
        boost::filesystem::path hostPath;
        if (vm->getMountPointFromPath(boost::filesystem::path(r.empty() ? "/" : r), &hostPath)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "%s path %s was remapped to %s", type, p.string(),
                    hostPath.string());
            return hostPath.string();
        }
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "%s path %s does not need to be remapped", type, p.string());
        return p.string();
    }

    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        if (errno == ENOENT) return p.string();
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Unable to resolve %s path %s: %s", type, p.string(), err.str());
        throw ShutdownException(zadozirad_exit::InvalidStartPath);
    }
    std::string real(resolved);
    std::free(resolved);
    if (!isInside(real, source)) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "%s path '%s' (%s) is not on device '%s'", type, p.string(),
                real, source);
        throw ShutdownException(zadozirad_exit::StartNotOnSource);
    }
    if (real != p.string())
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "%s path %s resolved to %s", type, p.string(), real);
    return real;
}

// The canonical form of an existing root, so that a root given as a symbolic link (or
// through one) is read and written as the directory it names; `p` itself when it does
// not resolve (the access checks report that).
std::string resolveRoot(const char* type, const std::string& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return p;
    std::string real(resolved);
    std::free(resolved);
    if (real != p) KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "%s path %s resolved to %s", type, p, real);
    return real;
}

int refuseOverlap(const std::string& read, const std::string& target) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Error: source %s and target %s overlap: they are the same folder or one lies inside the other\n", read,
            target);
    return zadozirad_exit::InvalidArguments;
}

void sleepSeconds(unsigned seconds) {
    struct timespec req = {static_cast<time_t>(seconds), 0};
    struct timespec rem = {0, 0};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

std::string ZadozIradConfig::replaceSourceWithFilerPath(const std::string& p) const {
    if (props_.filerpath_.empty()) return p;
    size_t n = props_.snapshot_ ? props_.snapshot_root_.string().size() : props_.source_.string().size();
    // A path shorter than the root has nothing below it.
    std::string rest = p.size() > n ? p.substr(n) : std::string();
    std::string result = props_.filerpath_;
    if (!rest.empty()) {
        if (rest[0] != '/' && (result.empty() || result.back() != '/')) result += '/';
        result += rest;
    }
    return cleanPath(result);
}

int ZadozIradConfig::initialize(int argc, char** argv) {
    properties& p = props_;

    // Step 1: agent layout and configuration, read-only.
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    dirs.init();
    ConnectorConfig& conf = KeldoraSingleton<ConnectorConfig>::ref();
    conf.init(dirs.configDir(), false);

    // Set when the target lies inside the source: the part of it below the source root.
    std::string targetBelowSource;

    // Step 2: the command-line stage.
    po::variables_map vm;
    int rc = checkArgSyntax(argc, argv, vm);
    if (rc != 0) return rc;

    // Step 3: names the top-level scan skips.
    ignored_files_.insert(".keldora");
    ignored_files_.insert("lost+found");
    const std::string ignored = conf.getValue(ConnectorConfig::IGNORED_FILES);
    if (!ignored.empty()) {
        for (std::string piece : StringUtils::split(ignored, '|', SPLIT_COMPRESS_DELIMS)) {
            strings::trim(piece, " \t\n");
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Adding ignore for %s", piece);
            ignored_files_.insert(piece);
        }
    }

    // Steps 4 to 7: paths.
    if (vm.count("snapshot")) p.snapshot_root_ = cleanPath(vm["snapshot"].as<std::string>());
    p.snapshot_ = !p.snapshot_root_.empty();
    p.source_ = vm["source"].as<std::string>();
    p.protected_source_.clear();
    if (!p.bSizeOnly_ && vm.count("target")) p.target_ = cleanPath(vm["target"].as<std::string>());
    if (!p.block_device_copy_) {
        // A volume map's source is a logical path, not a folder here: only the roots really
        // read are resolved and compared.
        const bool localSource = p.snapshot_ || p.volumeMapFile_.empty();
        if (p.snapshot_)
            p.snapshot_root_ = resolveRoot("Snapshot", p.snapshot_root_.string());
        else if (localSource) {
            const std::string given = cleanPath(p.source_.string());
            p.source_ = resolveRoot("Source", p.source_.string());
            if (!given.empty() && given[0] == '/' && p.source_.string() != given) p.protected_source_ = given;
        }
        if (!p.target_.empty()) p.target_ = resolveRoot("Target", p.target_.string());
        // The deletion pass of a target that holds the source would delete the source,
        // and a source that holds the target would copy the copy, unless the scan never
        // enters the target (a prune path, the agent's mount folder below "/"): that is
        // decided once the prune paths are known.
        const std::string read = sourcePath().string(), target = p.target_.string();
        if (localSource && !target.empty()) {
            if (isInside(read, target)) return refuseOverlap(read, target);
            std::string below;
            if (isInside(target, read, &below)) targetBelowSource = below.empty() ? std::string("/") : below;
        }
    }
    if (vm.count("keldora-dir")) {
        const std::string given = cleanPath(vm["keldora-dir"].as<std::string>());
        p.keldora_dir_ = path(given) / ".keldora";
        // Only at the target's root is the state folder one the scan leaves alone: deeper
        // in the tree it is an entry the source lacks, and each run would delete it.
        char* real = ::realpath(given.c_str(), nullptr);
        const std::string dir = real ? std::string(real) : given;
        ::free(real);
        const std::string target = p.target_.string();
        if (!p.block_device_copy_ && !target.empty() && dir != target && isInside(dir, target)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Error: the job state folder %s lies inside the target %s below its root\n", p.keldora_dir_, target);
            return zadozirad_exit::InvalidArguments;
        }
    } else
        p.keldora_dir_ = p.target_ / ".keldora";

    // Step 8.
    if (!p.block_device_copy_) loadForceLowSplashList();

    // Steps 9 and 10: sizes in bytes; an overflow means no limit.
    p.sparse_threshold_ = saturatingMultiply(vm["sparse-threshold"].as<uint64_t>(), kMiB);
    p.direct_io_threshold_ = saturatingMultiply(p.direct_io_threshold_, kMiB);

    // Step 11.
    if (p.ignored_error_threshold_ != 0 && p.ignored_error_file_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "no ignored-error-file option specified\n");
        return zadozirad_exit::InvalidArguments;
    }

    // Step 12.
    if (!p.volumeMapFile_.empty()) {
        volumeMap_ = std::make_shared<VolumeMap>(p.volumeMapFile_, p.rootpath_);
        if (!volumeMap_->init()) return zadozirad_exit::InvalidVolumeMap;
    }

    // Step 13.
    if (!p.copyBlocksStrategyStr_.empty()) {
        const std::string s = boost::algorithm::to_lower_copy(p.copyBlocksStrategyStr_);
        if (s == "simple") {
            p.copyBlocksStrategy_ = CopyBlocksSimple;
        } else if (s == "threadpool") {
            p.copyBlocksStrategy_ = CopyBlocksThreaded;
        } else {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "Invalid copy strategy specified: %s",
                    p.copyBlocksStrategyStr_);
            return zadozirad_exit::InvalidCopyStrategy;
        }
    }

    // Step 14: CIFS identity.
    if (p.cifs_) {
        auto slash = p.username_.find('\\');
        if (slash != std::string::npos) {
            p.cifs_domain_ = p.username_.substr(0, slash);
            p.username_ = p.username_.substr(slash + 1);
        }
        if (p.cifs_domain_.empty() && volumeMap_) {
            for (const VolumeMap::Mapping& m : volumeMap_->getMappings()) {
                const std::string& s = m.sharePath_;
                if (s.size() <= 2 || s.compare(0, 2, "//") != 0) continue;
                auto end = s.find('/', 2);
                if (end == std::string::npos || end == 2) continue;
                p.cifs_domain_ = s.substr(2, end - 2);
                break;
            }
        }
        if (p.cifs_domain_.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Error identifying the domain realm for copying NT ACLs for user %s\n", p.username_);
            return zadozirad_exit::AclNoDomain;
        }
        if (p.username_.empty()) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "ACL copy was specified but no username is available");
            return zadozirad_exit::AclNoCredentials;
        }
        if (p.password_.empty()) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "ACL copy was specified but no password is available");
            return zadozirad_exit::AclNoCredentials;
        }
        if (p.volumeMapFile_.empty()) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "ACL copy was specified but no volume map is available");
            return zadozirad_exit::AclNoVolumeMap;
        }
    }

    // Step 15: the path filter.
    path_filter& pf = pathFilter();
    pf.setSourcePath(p.source_);
    if (p.snapshot_) pf.setSnapshotDevice(p.snapshot_root_);
    pf.setTargetPath(p.target_);

    // Step 16.
    for (const auto& e : p.excludes_) KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Exclude pattern: %s", e);
    for (const auto& i : p.includes_) KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Include pattern: %s", i);

    const std::string source = p.source_.string();
    // The agent names paths below the source as it gave it; a source given as a symbolic
    // link is read below the folder the link names.
    auto onSource = [&p, &source](const path& given) {
        std::string rest;
        if (p.protected_source_.empty() || !pathStartsWith(given.string(), p.protected_source_.string(), &rest))
            return given;
        return path(source + rest);
    };

    // Step 17.
    for (const path& s : starts_) {
        if (!path_filter::isValid(s)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Start path '%s' is invalid", s.string());
            return zadozirad_exit::InvalidStartPath;
        }
        if (!pf.isSubPath(onSource(s))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Start path '%s' is not on device '%s'", s.string(), source);
            return zadozirad_exit::StartNotOnSource;
        }
        pf.addStartPath(path(remapPath("Start", onSource(s))));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Start path: %s", s.string());
    }

    // Step 18.
    for (const path& s : prunes_) {
        if (!path_filter::isValid(s)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Prune path '%s' is invalid\n", s.string());
            return zadozirad_exit::InvalidPrunePath;
        }
        if (!pf.isSubPath(onSource(s))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Prune path '%s' is not on device '%s'", s.string(), source);
            return zadozirad_exit::PruneNotOnSource;
        }
        pf.addPrunePath(path(remapPath("Prune", onSource(s))));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Prune path: %s", s.string());
    }

    // Step 19: global prune paths never fail the run.
    for (const path& s : globalPrunes_) {
        if (!path_filter::isValid(s)) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Global prune path: %s [Ignored because it is an invalid path]", s.string());
            continue;
        }
        if (!pf.isSubPath(onSource(s))) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Global prune path: %s [Ignored because it cannot be found on %s]", s.string(), source);
            continue;
        }
        pf.addPrunePath(path(remapPath("Global prune", onSource(s))));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Global prune path: %s", s.string());
    }

    // Step 20: never copy the agent's own mounts.
    if (isInside("/kdr/mnt", source)) pf.addPrunePath(path("/kdr/mnt"));

    // A target inside the source is copied to only where the scan never goes.
    if (!targetBelowSource.empty()) {
        bool pruned = false;
        for (const path& prune : pf.getPrunePaths()) pruned = pruned || isInside(targetBelowSource, prune.string());
        if (!pruned) return refuseOverlap(sourcePath().string(), p.target_.string());
    }

    // Step 21.
    if (p.bdd_) {
        p.excludes_.push_back(".copy_offload");
        p.excludes_.push_back(".copy-offload");
        p.excludes_.push_back("lost+found");
    }

    // Steps 22 and 23.
    for (const std::string& f : files_) {
        if (!pf.isSubPath(onSource(path(f)))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Specific file '%s' is not on device '%s'\n", f, source);
            return zadozirad_exit::FileNotOnSource;
        }
        pf.addFile(onSource(path(f)));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Specific file: %s\n", f);
    }
    for (const std::string& f : open_files_) {
        if (!pf.isSubPath(onSource(path(f)))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Open file '%s' is not on device '%s'\n", f, source);
            return zadozirad_exit::FileNotOnSource;
        }
        pf.addOpenFile(onSource(path(f)));
    }

    // Step 24.
    if (!pf.filter(p.source_).descend) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Scanning of source directory not possible with current start and prune paths\n");
        return zadozirad_exit::NothingToScan;
    }

    // Step 25.
    pf.excludeSystemDirectories();
    if (!p.skip_ntfs_dedup_ && !p.is_restore_) pf.includeNtfsDedupStore();

    // Step 26.
    if (p.disable_stat_cache_)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "--disable-stat-cache is obsolete and will be ignored\n");

    // Step 27: onboarding.
    if (vm.count("onboard")) {
        p.bOnboarding_ = true;
        p.ignored_error_threshold_ = kMax64;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Ferrow onboard job, setting error threshold to unlimited");
        if (vm["io-threads"].defaulted() && vm["thread-count"].defaulted()) {
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO,
                    "Ferrow onboard job, no I/O thread count specified, changing default to 16");
            p.ioThreadCount_ = 16;
        }
    }

    // Step 28.
    if (p.maxIndexFileSize_ != kMax64) p.maxIndexFileSize_ = saturatingMultiply(p.maxIndexFileSize_, kMiB);
    p.ntfsCompressionThreshold_ = saturatingMultiply(p.ntfsCompressionThreshold_, kGiB);

    // Step 29. The index names the date in milliseconds: one past what 64 bits hold
    // would be written as some other date.
    if (!p.indexfile_.empty() && p.last_backup_date_ != -1 &&
        (p.last_backup_date_ > INT64_MAX / 1000 || p.last_backup_date_ < INT64_MIN / 1000)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Error: the argument ('%s') for option '--last-backup-date' is invalid\n",
                std::to_string(static_cast<long long>(p.last_backup_date_)));
        return zadozirad_exit::InvalidArguments;
    }
    if (!p.indexfile_.empty()) index_fileio_ = std::make_shared<IndexFileIo>(p.indexfile_, p.maxIndexFileSize_);

    // Step 30.
    p.bRctEnabled = vm.count("rct") != 0;

    // Step 31.
    if (!p.block_device_copy_) {
        p.sourceBlockSize_ = getFilesystemBlockSize(p.source_);
        p.targetBlockSize_ = p.target_.empty() ? 0 : getFilesystemBlockSize(p.target_);
    }

    // Step 32.
    if (vm.count("sleep")) {
        unsigned seconds = vm["sleep"].as<uint32_t>();
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Sleeping for %u seconds because --sleep was used", seconds);
        if (seconds > 0) sleepSeconds(seconds);
    }
    return 0;
}
