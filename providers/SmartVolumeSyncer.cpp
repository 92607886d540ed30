/*
 * Supplies what syncFilesets needs around a run of the copy engine: the name of the catalogue
 * index, the volume map file and the message for a lost snapshot device. Both files go under
 * jobFolder(), which the syncers of one job share, so index names are claimed through a
 * process-wide table and the map is written under a temporary name and then renamed. syncFilesets
 * asks isCatalogEnabled first and getCatalogIndexFilename after it; setFailureMsg comes after the
 * run, since it relies on the snapshot device recorded while the command line was built.
 */
#include "providers/SmartVolumeSyncer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agentutils/AgentDirs.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringFormat.h"
#include "qrn/common/utils/StringUtils.h"

const char* const SmartVolumeSyncer::CLEAR_VOLMAP_MARKER = "/tmp/clear-zadozirad-volmap-relative-paths";

namespace {
// The string is allocated once and never freed, so it stays usable while other statics are
// destroyed at exit. Returning a reference lets the test setter replace the path.
std::string& markerPath() {
    static std::string* path = new std::string(SmartVolumeSyncer::CLEAR_VOLMAP_MARKER);
    return *path;
}

// Only a root-owned regular file counts: anyone may create names in /tmp.
bool markerPresent() {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link to a root-owned file does not pass. A
    // failing call counts as no marker.
    if (::lstat(markerPath().c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == 0;
}

// An option given twice does not match, even when both values are equal to the text.
bool oneValueEquals(const std::vector<std::string>& values, const char* text) {
    return values.size() == 1 && strings::iequals(values.front(), text);
}

// The map file separates fields by tabs and records by newlines, so both are escaped in a field,
// and the backslash too, as the escape character.
std::string escapeField(const std::string& field) {
    return EscapeHelper::escapeFilename(field, EscapeHelper::NEWLINE | EscapeHelper::BACKSLASH | EscapeHelper::TAB);
}

// The catalogue index numbers given out in each job folder, to the volume set that has it.
// Every volume set of a file-system job lists only its own staging volume, so the place
// in that list alone would give all of them one file, written by all their copies at once.
size_t claimIndexNumber(const std::string& folder, const std::string& uuid, size_t wanted) {
    static std::mutex mutex;
    static std::map<std::string, std::map<size_t, std::string>>* claims =
        new std::map<std::string, std::map<size_t, std::string>>();
    // Held over clean-up, search and claim together; otherwise two volume sets could both find the
    // same number free.
    std::lock_guard<std::mutex> lock(mutex);
    // A folder the clean-up removed takes its numbers with it.
    for (auto it = claims->begin(); it != claims->end();) {
        std::error_code ec;
        if (it->first != folder && !std::filesystem::is_directory(it->first, ec)) {
            it = claims->erase(it);
        } else {
            ++it;
        }
    }
    std::map<size_t, std::string>& taken = (*claims)[folder];
    // Steps over numbers held by other volume sets and stops at a free one or at the caller's own,
    // so asking again gives the same number. With A and B both wanting 0, A gets 0 and B gets 1; B
    // asking again passes A's 0 and stops at its own 1.
    for (auto it = taken.find(wanted); it != taken.end() && it->first == wanted && it->second != uuid; ++it) ++wanted;
    taken[wanted] = uuid;
    return wanted;
}
}  // namespace

void SmartVolumeSyncer::setClearVolmapMarkerForTests(const std::string& path) {
    markerPath() = path.empty() ? std::string(CLEAR_VOLMAP_MARKER) : path;
}

// With the flag false, a thread count from "connectoroptions" wins over the one in connector.conf.
SmartVolumeSyncer::SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                                     const std::string& username, const std::string& password,
                                     const std::string& options, JobSession* session)
    : VolumeSyncer(std::move(volumeSet), metadataMap, username, password, options, session),
      bPreferConnectorOptions_(false) {}

SmartVolumeSyncer::SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                                     const std::string& username, const std::string& password,
                                     const std::string& options, JobSession* session, bool noUnmount,
                                     const std::string& stagingMountPoint, const std::vector<std::string>& appoptions,
                                     bool bPreferConnectorOptions)
    : VolumeSyncer(std::move(volumeSet), metadataMap, username, password, options, session, noUnmount,
                   stagingMountPoint, appoptions),
      bPreferConnectorOptions_(bPreferConnectorOptions) {}

// Only composes the path; getCatalogIndexFilename is what creates the folder. Without a job name
// this is the temporary-data folder itself.
std::string SmartVolumeSyncer::jobFolder() {
    std::string folder = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
    const std::string job = boundJobName();
    if (!job.empty()) folder += "/" + job;
    return folder;
}

bool SmartVolumeSyncer::isCatalogEnabled(int64_t& maxSizeMB) const {
    // The job option can only veto; the application option must still say "true". On false,
    // `maxSizeMB` is left as it was.
    if (oneValueEquals(getOptionValues("enableglobalcatalog"), "false")) return false;
    if (!oneValueEquals(getAppOptionValues("enablecatalog"), "true")) return false;
    maxSizeMB = -1;
    const std::vector<std::string> size = getAppOptionValues("maxindexfilesize");
    if (size.size() == 1) {
        // strtoll sets errno only on failure, so an old ERANGE must be cleared first. "500" gives
        // 500 and "abc" leaves -1; zero and negative numbers are returned as they are, and
        // syncFilesets passes on only a limit above 0.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(size.front().c_str(), &end, 10);
        // No number, or one out of range: no limit.
        if (end != size.front().c_str() && errno != ERANGE) maxSizeMB = v;
    }
    return true;
}

bool SmartVolumeSyncer::forceFullIndex() const { return oneValueEquals(getAppOptionValues("fullindexscan"), "true"); }

std::string SmartVolumeSyncer::getCatalogIndexFilename() const {
    auto set = std::dynamic_pointer_cast<BackupVolumeSet>(volumeSet_);
    if (!set) return std::string();
    const std::vector<StagingVolumeDetails> details = set->getStagingVolumeDetails();
    // The wanted number is the set's place in its own list, or the list's length when it is not in
    // it. claimIndexNumber may raise it.
    size_t n = 0;
    while (n < details.size() && details[n].getUuid() != set->getUuid()) ++n;
    const std::string folder = jobFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to create the job folder %s: %s", folder, ec.message());
        return std::string();
    }
    n = claimIndexNumber(folder, set->getUuid(), n);
    return folder + "/" + strings::format("index%d.txt.gz", static_cast<int>(n));
}

bool SmartVolumeSyncer::writeVolumeMapping(std::string& filename) {
    // Set before anything can fail, so each return of false leaves this name behind; callers go by
    // the return value.
    filename = "bogus";
    std::vector<NASVolumeMap> maps;
    if (!getNasVolumeMap(maps)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "writeVolumeMapping: No volume mappings are available");
        return false;
    }
    const std::string path = jobFolder() + "/volmap.txt";
    if (markerPresent()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "FOUND /tmp/clear-zadozirad-volmap-relative-paths, CLEARING VOLUME MAP RELATIVE PATHS");
        // Clears only this call's copies of the maps. It also forces the derivation from junction
        // paths below.
        for (NASVolumeMap& m : maps) m.setRelativePath("");
    }
    // Syncers of one job share the file: each writes a whole copy and renames it in place.
    static std::atomic<unsigned> sequence{0};
    // The process id keeps processes apart and the counter keeps threads apart. The temporary file
    // lies in the target's folder, so the rename stays within one file system and readers see
    // either the old map or the new one.
    const std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "writeVolumeMapping: Failed to open %s for writing: %s", path,
                err.str());
        return false;
    }
    // One empty path is enough to derive the paths of all maps under the base again, so that they
    // share one root instead of mixing given and derived ones.
    bool anyEmpty = false;
    for (const NASVolumeMap& m : maps) anyEmpty = anyEmpty || m.getRelativePath().empty();
    if (anyEmpty) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "No relative paths found for the volume mappings, attempting to determine the proper relative paths");
        std::string base;
        // The shortest junction path serves as the base, since a parent is shorter than its
        // folders.
        for (const NASVolumeMap& m : maps) {
            if (base.empty() || m.getJunctionPath().size() < base.size()) base = m.getJunctionPath();
        }
        for (NASVolumeMap& m : maps) {
            const std::string junction = m.getJunctionPath();
            // A folder of the base, not a sibling whose name merely begins with it.
            const bool under = junction.compare(0, base.size(), base) == 0 &&
                               (junction.size() == base.size() || base.empty() || base.back() == '/' ||
                                junction[base.size()] == '/');
            if (under) {
                // With base "/vol", "/vol/a" becomes "/a" and "/vol" itself becomes "/". With base
                // "/", "/a" leaves "a", which gets its slash back. "/vol2" is not under "/vol" and
                // keeps the path it had.
                std::string rest = junction.substr(base.size());
                if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
                m.setRelativePath(rest);
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "   junction path %s; setting relative path to %s", junction,
                    m.getRelativePath());
        }
    }
    for (const NASVolumeMap& m : maps) {
        // The engine takes an empty relative path for the root: a map that could not be
        // placed would take the root from the base's volume.
        if (m.getRelativePath().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "writeVolumeMapping: leaving out the volume mapping of junction path %s, which has no relative "
                    "path",
                    m.getJunctionPath());
            continue;
        }
        out << escapeField(m.getRelativePath()) << '\t' << escapeField(m.getMntpt()) << '\t'
            << escapeField(m.getExportPath()) << '\n';
    }
    // Closing flushes the last data, so a write error such as a full disk shows in the stream
    // state before the rename can replace a good map.
    out.close();
    if (!out || std::rename(temp.c_str(), path.c_str()) != 0) {
        LastError err;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "writeVolumeMapping: Failed to open %s for writing: %s", path,
                err.str());
        std::remove(temp.c_str());
        return false;
    }
    filename = path;
    return true;
}

void SmartVolumeSyncer::setFailureMsg(int exitCode) {
    const std::string device = getSnapshotDevice();
    // Without a known snapshot device no message is set. Exit codes other than the two below also
    // leave the error message alone.
    if (device.empty()) return;
    if (exitCode == 35) {
        setErrorMsg("The LVM Snapshot device " + device + " got deleted during data copy." +
                    " Increase the snapshot reserve space on production volumegroup.");
    } else if (exitCode == 52) {
        setErrorMsg("The LVM Snapshot device " + device + " became Invalid during data copy." +
                    " It might have ran out-of-space because of large I/O activity on the protected "
                    "volume/application during zadozirad." +
                    " Increase the snapshot reserve space on production volumegroup.");
    }
}
