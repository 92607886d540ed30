// Summary lines at the end of a completed copy run; the agent parses them for its
// statistics and sizes.

#include <algorithm>
#include <string>

#include "qrn/common/utils/FileUtils.h"
#include "zadozirad/src/BlockDeviceSize.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/FileMetadata.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"

static_assert(kMetadataChangeReasonCount == FileMetadata::MetadataChangeReasonCount,
              "one counter per metadata change reason");

namespace {

// A zero denominator gives 0.00%.
double percentOf(unsigned long long part, unsigned long long whole) {
    if (whole == 0) return 0.0;
    return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

void SC_ZadozIrad::impl::printSummary() {
    const auto& p = props_.props();
    statistics& s = stats_;

    if (!p.block_device_copy_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Examined %Q directories\n", s.dirs_examined_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Examined %Q files (%Q bytes)\n", s.files_examined_.load(),
                s.bytes_examined_.load());
        if (p.bSizeOnly_)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Byte count with files rounded up to 4K: %q bytes",
                    s.bytes_examined_with_slack_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Created %Q directories\n", s.dirs_created_.load());
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Skipped %u directories completed in a previous onboarding job",
                s.dirs_skipped_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Copied %Q files (%Q bytes)\n", s.copied_.load(),
                s.bytes_copied_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Ignored %Q bytes due to low-splash\n", s.bytes_ignored_.load());
        const unsigned long long base = p.changeList_.empty() ? s.bytes_examined_.load() : s.target_disk_used_.load();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Data Change: %.2f%%\n", percentOf(s.bytes_copied_.load(), base));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Hardlinked %Q files\n", s.hardlinked_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Updated metadata for %Q files\n",
                s.files_updated_metadata_.load());
        for (size_t r = 0; r < kMetadataChangeReasonCount; ++r) {
            unsigned long long n = s.files_updated_metadata_reason_[r].load();
            if (n != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "   File metadata updated due to %s: %Q\n",
                        FileMetadata::toString(static_cast<FileMetadata::MetadataChangeReason>(r)), n);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Updated metadata for %Q directories\n",
                s.dirs_updated_metadata_.load());
        for (size_t r = 0; r < kMetadataChangeReasonCount; ++r) {
            unsigned long long n = s.dirs_updated_metadata_reason_[r].load();
            if (n != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "   Directory metadata updated due to %s: %Q\n",
                        FileMetadata::toString(static_cast<FileMetadata::MetadataChangeReason>(r)), n);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Deleted %Q files\n", s.files_deleted_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Deleted %Q directories\n", s.dirs_deleted_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Renamed %Q entries\n", s.renamed_.load());
        if (p.cifs_)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Copied ACLs on %Q files and %Q directories\n",
                    s.files_copied_acls_.load(), s.dirs_copied_acls_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Excluded %Q files\n", s.files_excluded_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Pruned %Q files\n", s.files_pruned_.load());
        if (s.force_alloc_bytes_.load() != 0)
            KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Wrote %u bytes to force VHDX block allocation",
                    s.force_alloc_bytes_.load());
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Bytes Copied: %Q bytes\n", s.bytes_copied_.load());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Data Change: %.2f%%\n",
                percentOf(s.bytes_copied_.load(), s.bytes_examined_.load()));
    }

    struct Timing {
        const char* format;
        const kdr_counter& total;
        const kdr_counter& count;
    };
    const Timing timings[] = {
        {"Source read times: %Q ms total, %Q reads, %Q ms average\n", s.read_source_total_, s.read_source_count_},
        {"Target read times: %Q ms total, %Q reads, %Q ms average\n", s.read_target_total_, s.read_target_count_},
        {"Target write times: %Q ms total, %Q writes, %Q ms average\n", s.write_target_total_, s.write_target_count_},
        {"Source enum times: %Q ms total, %Q calls, %Q ms average\n", s.enum_source_total_, s.enum_source_count_},
        {"Target enum times: %Q ms total, %Q calls, %Q ms average\n", s.enum_target_total_, s.enum_target_count_},
        {"Source stat times: %Q ms total, %Q calls, %Q ms average\n", s.stat_source_total_, s.stat_source_count_},
        {"Target stat times: %Q ms total, %Q calls, %Q ms average\n", s.stat_target_total_, s.stat_target_count_},
        {"Source open times: %Q ms total, %Q calls, %Q ms average\n", s.open_source_total_, s.open_source_count_},
        {"Target open times: %Q ms total, %Q calls, %Q ms average\n", s.open_target_total_, s.open_target_count_},
    };
    for (const Timing& t : timings)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, t.format, t.total.load() / 1000, t.count.load(),
                avg(t.total.load(), t.count.load()));
    if (p.bdd_) {
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Copy ACL times: %d ms total, %d calls, %d ms average",
                s.acl_copy_total_.load() / 1000, s.acl_copy_count_.load(),
                avg(s.acl_copy_total_.load(), s.acl_copy_count_.load()));
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Stream copy times: %d ms total, %d calls, %d ms average",
                s.stream_copy_total_.load() / 1000, s.stream_copy_count_.load(),
                avg(s.stream_copy_total_.load(), s.stream_copy_count_.load()));
    }

    if (p.block_device_copy_) {
        uint64_t size = 0;
        getEngineBlockDeviceSize(p.source_, &size);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Application-size: %Q\n", size);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Application-Reserved-size: %Q\n", size);
        return;
    }
    uint64_t sourceTotal = 0, sourceFree = 0, targetTotal = 0, targetFree = 0;
    if (!GetDiskSpace(p.source_, sourceTotal, sourceFree)) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "GetDiskSpace(%s) failed: %s", p.source_.string(), err.str());
        return;
    }
    if (!GetDiskSpace(p.target_, targetTotal, targetFree)) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "GetDiskSpace(%s) failed: %s", p.target_.string(), err.str());
        return;
    }
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Application-Reserved-size: %d", std::min(sourceTotal, targetTotal));
    KDR_LOG(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_INFO, "Application-size: %d", targetTotal - targetFree);
}
