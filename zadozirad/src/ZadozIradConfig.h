#pragma once
// The copy engine's one configuration object: every option value and run setting,
// the lists handed to the path filter, the volume map, the force-low-splash set,
// the run counters and the index writer. Reached through
// KeldoraSingleton<ZadozIradConfig>; filled on the main thread at start-up and read
// without locks afterwards (the counters are atomics, the low-splash set has its
// own mutex).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "qrn/common/utils/FileUtils.h"  // path_less_than: byte-wise order of name and path sets

namespace boost {
namespace program_options {
class options_description;
class variables_map;
template <class charT>
class basic_parsed_options;
}  // namespace program_options
}  // namespace boost

class path_filter;
class IndexFileIo;
class VolumeMap;
using VolumeMapPtr = std::shared_ptr<VolumeMap>;

// An atomic counter that can also be copied; the copy takes the current value.
template <typename T>
class kdr_atomic : public std::atomic<T> {
public:
    kdr_atomic() noexcept : std::atomic<T>(T()) {}
    kdr_atomic(T v) noexcept : std::atomic<T>(v) {}  // NOLINT(google-explicit-constructor)
    kdr_atomic(const kdr_atomic& other) noexcept : std::atomic<T>(other.load()) {}
    kdr_atomic& operator=(const kdr_atomic& other) noexcept {
        this->store(other.load());
        return *this;
    }
    kdr_atomic& operator=(T v) noexcept {
        this->store(v);
        return *this;
    }
};

// A run counter that every worker thread adds to. A shared atomic would move its cache
// line between the cores on every add (several per file, from every thread); here each
// thread adds to a slot of its own line, and a reading sums the slots. Readings taken while
// threads add are a moment's sum, like any counter read during a run; after the threads
// are joined they are exact.
class kdr_counter {
public:
    kdr_counter() noexcept = default;
    kdr_counter(unsigned long long v) noexcept { slots_[0].value.store(v, std::memory_order_relaxed); }  // NOLINT
    kdr_counter(const kdr_counter& other) noexcept : kdr_counter(other.load()) {}
    kdr_counter& operator=(const kdr_counter& other) noexcept {
        store(other.load());
        return *this;
    }
    kdr_counter& operator=(unsigned long long v) noexcept {
        store(v);
        return *this;
    }

    void fetch_add(unsigned long long n) noexcept { slots_[slot()].value.fetch_add(n, std::memory_order_relaxed); }
    void fetch_sub(unsigned long long n) noexcept { slots_[slot()].value.fetch_sub(n, std::memory_order_relaxed); }
    void operator+=(unsigned long long n) noexcept { fetch_add(n); }
    void operator++() noexcept { fetch_add(1); }
    unsigned long long load() const noexcept {
        unsigned long long sum = 0;
        for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
        return sum;
    }
    operator unsigned long long() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)
    // For setting up and resetting; not while threads add.
    void store(unsigned long long v) noexcept {
        slots_[0].value.store(v, std::memory_order_relaxed);
        for (size_t i = 1; i < kSlots; ++i) slots_[i].value.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<unsigned long long> value{0};
    };
    static size_t slot() noexcept {
        static thread_local size_t mine = kSlots;
        if (mine == kSlots) mine = nextSlot().fetch_add(1, std::memory_order_relaxed) % kSlots;
        return mine;
    }
    static std::atomic<size_t>& nextSlot() noexcept {
        static std::atomic<size_t> next{0};
        return next;
    }
    Slot slots_[kSlots];
};

// The longest single call of a group: raised by compare and swap, which leaves the line
// shared once the maximum is found.
using kdr_max = kdr_atomic<unsigned long long>;

// Number of metadata change reasons (FileMetadata::MetadataChangeReasonCount).
constexpr size_t kMetadataChangeReasonCount = 41;

// Measures one I/O call and adds it to a group of counters; bound to nothing it
// reads no clock.
class IOTimer {
public:
    IOTimer() = default;
    IOTimer(kdr_counter* count, kdr_counter* totalMicros) : pCount_(count), pTimeMicros_(totalMicros) {}
    IOTimer(kdr_counter* count, kdr_counter* totalMicros, kdr_max* maxMicros)
        : pCount_(count), pTimeMicros_(totalMicros), pMax_(maxMicros) {}

    void start() {
        if (pCount_) timer_ = std::chrono::steady_clock::now();
    }
    void success() {
        if (!pCount_) return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - timer_).count();
        unsigned long long micros = ns > 0 ? static_cast<unsigned long long>(ns) / 1000 : 0;
        if (pTimeMicros_) pTimeMicros_->fetch_add(micros);
        pCount_->fetch_add(1);
        if (pMax_) {
            unsigned long long cur = pMax_->load();
            while (micros > cur && !pMax_->compare_exchange_weak(cur, micros)) {
            }
        }
    }

private:
    std::chrono::steady_clock::time_point timer_{};
    kdr_counter* pCount_ = nullptr;
    kdr_counter* pTimeMicros_ = nullptr;
    kdr_max* pMax_ = nullptr;
};

// The run's counters; times in microseconds.
struct statistics {
    kdr_counter dirs_created_;
    kdr_counter copied_;
    kdr_counter files_deleted_;
    kdr_counter dirs_deleted_;
    kdr_counter files_examined_;
    kdr_counter dirs_examined_;
    kdr_counter hardlinked_;
    kdr_counter renamed_;
    kdr_counter files_updated_metadata_;
    kdr_counter dirs_updated_metadata_;
    kdr_counter files_copied_acls_;
    kdr_counter dirs_copied_acls_;
    kdr_counter files_updated_metadata_reason_[kMetadataChangeReasonCount];
    kdr_counter dirs_updated_metadata_reason_[kMetadataChangeReasonCount];
    kdr_counter bytes_examined_;
    kdr_counter bytes_examined_with_slack_;
    kdr_counter bytes_copied_;
    kdr_counter bytes_verified_;
    kdr_counter bytes_ignored_;
    kdr_counter files_scanned_;
    kdr_counter dirs_scanned_;
    kdr_counter files_excluded_;
    kdr_counter files_pruned_;
    kdr_counter total_bytes_;
    kdr_counter disk_used_bytes_;
    kdr_counter dedup_files_;
    kdr_counter dirs_skipped_;
    kdr_counter force_alloc_bytes_;
    kdr_counter source_disk_total_;
    kdr_counter source_disk_used_;
    kdr_counter target_disk_total_;
    kdr_counter target_disk_used_;
    kdr_max read_source_max_;
    kdr_counter read_source_total_;
    kdr_counter read_source_count_;
    kdr_max read_target_max_;
    kdr_counter read_target_total_;
    kdr_counter read_target_count_;
    kdr_max write_target_max_;
    kdr_counter write_target_total_;
    kdr_counter write_target_count_;
    kdr_counter enum_source_total_;
    kdr_counter enum_source_count_;
    kdr_counter enum_target_total_;
    kdr_counter enum_target_count_;
    kdr_counter stat_source_total_;
    kdr_counter stat_source_count_;
    kdr_counter stat_target_total_;
    kdr_counter stat_target_count_;
    kdr_counter open_source_total_;
    kdr_counter open_source_count_;
    kdr_counter open_target_total_;
    kdr_counter open_target_count_;
    kdr_counter acl_copy_total_;
    kdr_counter acl_copy_count_;
    kdr_counter stream_copy_total_;
    kdr_counter stream_copy_count_;

    IOTimer readSourceTiming() { return IOTimer(&read_source_count_, &read_source_total_, &read_source_max_); }
    IOTimer readTargetTiming() { return IOTimer(&read_target_count_, &read_target_total_, &read_target_max_); }
    IOTimer writeTargetTiming() {
        return IOTimer(&write_target_count_, &write_target_total_, &write_target_max_);
    }
    IOTimer enumSourceTiming() { return IOTimer(&enum_source_count_, &enum_source_total_); }
    IOTimer enumTargetTiming() { return IOTimer(&enum_target_count_, &enum_target_total_); }
    IOTimer statSourceTiming() { return IOTimer(&stat_source_count_, &stat_source_total_); }
    IOTimer statTargetTiming() { return IOTimer(&stat_target_count_, &stat_target_total_); }
    IOTimer openSourceTiming() { return IOTimer(&open_source_count_, &open_source_total_); }
    IOTimer openTargetTiming() { return IOTimer(&open_target_count_, &open_target_total_); }
    IOTimer aclCopyTiming() { return IOTimer(&acl_copy_count_, &acl_copy_total_); }
    IOTimer streamCopyTiming() { return IOTimer(&stream_copy_count_, &stream_copy_total_); }

    // Adds n rounded up to the next multiple of 4096.
    void addBytesExaminedWithSlack(unsigned long long n) {
        bytes_examined_with_slack_.fetch_add((n + 4095) & ~0xFFFULL);
    }
};

class ZadozIradConfig {
public:
    enum COPY_BLOCKS_STRATEGY { CopyBlocksSimple = 0, CopyBlocksThreaded = 1 };

    using path = boost::filesystem::path;

    struct properties {
        bool trace_ = false;
        bool debug_ = false;
        std::vector<std::string> excludes_;
        std::vector<std::string> includes_;
        bool force_ = false;
        // Held by pointer so this header does not need the filter's definition;
        // made with the configuration and never null.
        std::unique_ptr<path_filter> path_filter_;
        bool quiet_ = false;
        int report_progress_ = 0;
        bool snapshot_ = false;
        path snapshot_root_;
        path snapshotDevice_;
        uint64_t sparse_threshold_ = 0;
        std::string username_;
        std::string password_;
        bool is_restore_ = false;
        bool noDelete_ = false;
        bool disable_stat_cache_ = false;
        bool skip_ntfs_dedup_ = false;
        path source_;
        path protected_source_;  // --source as given, when source_ is its resolved form
        path target_;
        path keldora_dir_;
        bool low_splash_copy_ = false;
        bool verify_copy_ = false;
        bool ignore_cbt_ = false;
        std::string ignoreCbtReason_;
        bool dump_on_exception_ = false;
        std::string changeList_;
        uint32_t thread_count_ = 0;
        uint32_t scanThreadCount_ = 0;
        uint32_t statThreadCount_ = 0;
        uint32_t ioThreadCount_ = 0;
        bool disable_threading_ = false;
        uint64_t chunk_size_ = 0;
        uint64_t min_split_size_ = 0;
        std::string rootpath_;
        std::string indexfile_;
        uint64_t maxIndexFileSize_ = std::numeric_limits<uint64_t>::max();
        bool forceFullIndex_ = false;
        std::string filerpath_;
        bool fullbackup_ = false;
        bool fail_on_missing_startpath_ = false;
        bool force_full_scan_ = false;
        bool buffered_block_copy_ = false;
        bool zero_copy_target_ = false;
        bool cifs_ = false;
        std::string cifs_domain_;
        bool chmod777_ = false;
        time_t last_backup_date_ = 0;
        uint64_t last_snapshot_time_ = 0;
        uint64_t thisSnapshotTime_ = 0;
        bool is_gpfs_ = false;
        bool block_device_copy_ = false;
        bool fail_on_file_error_ = false;
        bool simulate_eof_read_ = false;
        bool delete_only_ = false;
        std::string bitmap_dir_;
        uint64_t direct_io_threshold_ = 0;
        bool allow_missing_files_ = false;
        std::string augment_bitmap_file_;
        bool bdd_ = false;
        uint64_t ignored_error_threshold_ = 0;
        std::string ignored_error_file_;
        std::string volumeMapFile_;
        std::string copyBlocksStrategyStr_;
        COPY_BLOCKS_STRATEGY copyBlocksStrategy_ = CopyBlocksSimple;
        bool migrate_ = false;
        uint32_t sourceBlockSize_ = 0;
        uint32_t targetBlockSize_ = 0;
        bool bIsSourceCifs_ = false;
        bool bRctEnabled = false;
        std::string changeId_;
        std::string jobName_;
        bool force_exception_source_read_ = false;
        bool force_exception_target_read_ = false;
        bool force_exception_target_write_ = false;
        bool bOnboarding_ = false;
        uint64_t onboardingTimeout_ = 0;
        bool bResetOnboarding_ = false;
        bool bIgnoreOpenFiles_ = false;
        uint64_t ntfsCompressionThreshold_ = 0;
        bool bSizeOnly_ = false;

        properties();
        ~properties();
        properties(const properties&) = delete;
        properties& operator=(const properties&) = delete;
    };

    ZadozIradConfig();
    ~ZadozIradConfig();
    ZadozIradConfig(const ZadozIradConfig&) = delete;
    ZadozIradConfig& operator=(const ZadozIradConfig&) = delete;

    // Option phase: parse, check and derive every setting. 0 or an exit code.
    int initialize(int argc, char** argv);
    int checkArgSyntax(int argc, char** argv, boost::program_options::variables_map& vm);
    void usage() const;
    boost::program_options::basic_parsed_options<char> parse_xml(
        const std::string& file, const boost::program_options::options_description& desc);
    std::string replaceSourceWithFilerPath(const std::string& path) const;

    // Force-low-splash set, kept in "verify-failure" of the job-state folder.
    void notifyLowSplash(const path& filename);
    void notifyVerifyFailure(const path& filename);
    bool isForceLowSplash(const path& filename) const;
    void loadForceLowSplashList();
    void saveForceLowSplashList() const;

    // Separator clean-up of paths made from text: runs of "/" collapse into one and
    // a trailing "/" is dropped unless the whole path is "/".
    static std::string cleanPath(const std::string& text);

    // Paths
    const path& sourcePath() const { return props_.snapshot_ ? props_.snapshot_root_ : props_.source_; }
    // The source as the agent names it; the source read is that folder with every
    // symbolic link resolved.
    const path& protectedPath() const {
        return props_.protected_source_.empty() ? props_.source_ : props_.protected_source_;
    }
    const path& targetPath() const { return props_.target_; }
    const path& snapshotPath() const { return props_.snapshot_root_; }
    const path& snapshotDevice() const { return props_.snapshotDevice_; }
    const path& keldoraPath() const { return props_.keldora_dir_; }
    // False when neither a target nor "keldora-dir" names the job-state folder
    // (size-only runs): nothing then reads or writes it.
    bool hasStateFolder() const { return !props_.keldora_dir_.parent_path().empty(); }
    path getRctUnmapSupportFilename() const { return props_.keldora_dir_ / "rct-unmap"; }

    // Lists and filters
    const std::vector<std::string>& getExcludes() const { return props_.excludes_; }
    const std::vector<std::string>& getIncludes() const { return props_.includes_; }
    path_filter& pathFilter() { return *props_.path_filter_; }
    const path_filter& pathFilter() const { return *props_.path_filter_; }
    VolumeMapPtr getVolumeMap() const { return volumeMap_; }
    bool isIgnoredFilename(const std::string& name) const { return ignored_files_.count(name) != 0; }

    // Switches
    bool isCifs() const { return props_.cifs_; }
    bool chmod777() const { return props_.chmod777_; }
    bool isRestore() const { return props_.is_restore_; }
    bool noDelete() const { return props_.noDelete_; }
    bool isSnapshot() const { return props_.snapshot_; }
    bool isLowSplashEnabled() const { return props_.low_splash_copy_; }
    bool dumpOnException() const { return props_.dump_on_exception_; }
    bool force() const { return props_.force_; }
    bool verifyEnabled() const { return props_.verify_copy_; }
    bool ignoreCbt() const { return props_.ignore_cbt_; }
    bool forceFullIndex() const { return props_.forceFullIndex_; }
    bool fullBackup() const { return props_.fullbackup_; }
    bool getGpfs() const { return props_.is_gpfs_; }
    bool failOnMissingStartPath() const { return props_.fail_on_missing_startpath_; }
    bool forceFullScan() const { return props_.force_full_scan_; }
    bool blockDeviceCopy() const { return props_.block_device_copy_; }
    bool bufferedBlockCopy() const { return props_.buffered_block_copy_; }
    bool zeroCopyTarget() const { return props_.zero_copy_target_; }
    bool forceExceptionSourceRead() const { return props_.force_exception_source_read_; }
    bool forceExceptionTargetRead() const { return props_.force_exception_target_read_; }
    bool forceExceptionTargetWrite() const { return props_.force_exception_target_write_; }
    bool failOnFileError() const { return props_.fail_on_file_error_; }
    bool simulateEOFRead() const { return props_.simulate_eof_read_; }
    bool isBDD() const { return props_.bdd_; }
    bool isDeleteOnly() const { return props_.delete_only_; }
    bool allowMissingFiles() const { return props_.allow_missing_files_; }
    bool isDisabledThreaded() const { return props_.disable_threading_; }
    bool isMigrate() const { return props_.migrate_; }
    bool isOnboarding() const { return props_.bOnboarding_; }
    bool resetOnboarding() const { return props_.bResetOnboarding_; }
    bool isSourceCifs() const { return props_.bIsSourceCifs_; }
    bool isRctEnabled() const { return props_.bRctEnabled; }
    bool ignoreOpenFiles() const { return props_.bIgnoreOpenFiles_; }
    bool isSizeOnly() const { return props_.bSizeOnly_; }

    // Derived switches
    bool copyNtfsDedup() const { return !props_.skip_ntfs_dedup_ && !props_.is_restore_; }
    bool useRct() const { return !props_.changeId_.empty() && !props_.ignore_cbt_; }
    bool hasChangeList() const { return !props_.changeList_.empty(); }

    // Numbers
    int reportProgress() const { return props_.report_progress_; }
    uint64_t sparseThreshold() const { return props_.sparse_threshold_; }
    uint32_t getScanThreadCount() const { return props_.scanThreadCount_; }
    uint32_t getStatThreadCount() const { return props_.statThreadCount_; }
    uint32_t getIoThreadCount() const { return props_.ioThreadCount_; }
    uint64_t getChunkSize() const { return props_.chunk_size_; }
    uint64_t getMinSplitSize() const { return props_.min_split_size_; }
    uint64_t getMaxIndexFileSize() const { return props_.maxIndexFileSize_; }
    time_t getLastBackupDate() const { return props_.last_backup_date_; }
    uint64_t getDirectIoThreshold() const { return props_.direct_io_threshold_; }
    uint64_t getIgnoredErrorThreshold() const { return props_.ignored_error_threshold_; }
    uint32_t getSourceBlockSize() const { return props_.sourceBlockSize_; }
    uint32_t getTargetBlockSize() const { return props_.targetBlockSize_; }
    uint64_t getOnboardingTimeout() const { return props_.onboardingTimeout_; }
    uint64_t getNtfsCompressionThreshold() const { return props_.ntfsCompressionThreshold_; }
    COPY_BLOCKS_STRATEGY getCopyBlocksStrategy() const { return props_.copyBlocksStrategy_; }
    uint64_t getLastSnapshotTime() const { return props_.last_snapshot_time_; }
    uint64_t getThisSnapshotTime() const { return props_.thisSnapshotTime_; }

    // Texts
    const std::string& username() const { return props_.username_; }
    const std::string& password() const { return props_.password_; }
    const std::string& cifs_domain() const { return props_.cifs_domain_; }
    const std::string& getIgnoreCbtReason() const { return props_.ignoreCbtReason_; }
    const std::string& getChangeList() const { return props_.changeList_; }
    const std::string& getRootPath() const { return props_.rootpath_; }
    const std::string& indexfile() const { return props_.indexfile_; }
    const std::string& getBitmapDir() const { return props_.bitmap_dir_; }
    const std::string& getAugmentBitmapFile() const { return props_.augment_bitmap_file_; }
    const std::string& getIgnoredErrorFile() const { return props_.ignored_error_file_; }
    std::string getJobName() const { return props_.jobName_; }

    // Setters used during the run
    void setIgnoreCbt(bool ignore, const std::string& reason) {
        props_.ignore_cbt_ = ignore;
        props_.ignoreCbtReason_ = reason;
    }
    void setLastSnapshotTime(uint64_t t) { props_.last_snapshot_time_ = t; }
    void setThisSnapshotTime(uint64_t t) { props_.thisSnapshotTime_ = t; }
    void setForceFullScan(bool b) { props_.force_full_scan_ = b; }
    void setDeleteOnly(bool b) { props_.delete_only_ = b; }
    void setSourceCifs() { props_.bIsSourceCifs_ = true; }

    // Other
    statistics& stats() { return stats_; }
    IndexFileIo* getIndexFileIo() const { return index_fileio_.get(); }

    // Direct access for the engine's own option and state code and for tests.
    properties& props() { return props_; }
    const properties& props() const { return props_; }

private:
    properties props_;
    std::vector<std::string> files_;
    std::vector<std::string> open_files_;
    std::vector<path> starts_;
    std::vector<path> prunes_;
    std::vector<path> globalPrunes_;
    VolumeMapPtr volumeMap_;
    std::set<std::string, path_less_than> ignored_files_;
    mutable std::mutex forceLowSplashMutex_;
    std::set<path, path_less_than> forceLowSplash_;
    statistics stats_;
    // Owning; shared only so that this header needs no definition of the writer.
    std::shared_ptr<IndexFileIo> index_fileio_;

    friend class ZadozIradConfigTestAccess;
};
