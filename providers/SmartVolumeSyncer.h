#pragma once
// The volume syncer that copies with the agent's own copy engine, run as a child process:
// its settings and counters, the catalogue index and volume-mapping decisions of a run,
// and the run itself (syncFilesets). The two copy directions derive from it.

#include <cstdint>
#include <string>
#include <vector>

#include "providers/VolumeSyncer.h"
#include "qrn/common/config/HostEvent.h"

class SmartVolumeSyncer : public VolumeSyncer {
public:
    SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                      const std::string& username, const std::string& password, const std::string& options,
                      JobSession* session);
    SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                      const std::string& username, const std::string& password, const std::string& options,
                      JobSession* session, bool noUnmount, const std::string& stagingMountPoint,
                      const std::vector<std::string>& appoptions, bool bPreferConnectorOptions);

    int syncFilesets() override;

    virtual bool copyFiles() { return false; }
    virtual std::vector<std::string> getFilesToCopy() { return std::vector<std::string>(); }
    virtual void setFailureMsg(int exitCode);
    virtual std::string getSrcMountpoint() = 0;
    virtual std::string getSnapMountpoint() = 0;
    virtual std::string getTgtMountpoint() = 0;
    virtual std::string getSnapshotDevice() const { return snapshotDevice_; }
    virtual std::string getOptions() const { return options_; }
    virtual bool isSrcSnapshot() { return false; }
    virtual std::string getOriginalPath() { return getSrcMountpoint(); }
    virtual std::string getRootPath() const { return getOptionValue("root"); }
    virtual std::vector<std::string> getStartPaths() const { return getAppOptionValues("startpaths"); }
    virtual std::vector<std::string> getPrunePaths() const { return getAppOptionValues("prunepaths"); }
    virtual std::vector<std::string> getExcludePatterns() const { return getAppOptionValues("excludepatterns"); }
    virtual std::vector<std::string> getIncludePatterns() const { return getAppOptionValues("includepatterns"); }
    virtual int64_t getThreadCount() const { return 0; }
    virtual bool forceCopy() const { return false; }
    virtual bool hasOpenFiles() const { return false; }
    virtual std::vector<std::string> getOpenFiles() { return std::vector<std::string>(); }
    // Whether the run writes a catalogue index; on true `maxSizeMB` is its limit, -1 none.
    virtual bool isCatalogEnabled(int64_t& maxSizeMB) const;
    virtual bool forceFullIndex() const;
    // "" when the volume set is no backup set, or the job's folder cannot be made.
    virtual std::string getCatalogIndexFilename() const;
    // Writes "volmap.txt" of the job; false (and "bogus") without NAS maps or when it fails.
    virtual bool writeVolumeMapping(std::string& filename);
    virtual std::string getChangedBitmapUuidLabelFilename() const { return changedBitmapUuidLabelFilename_; }
    virtual void setChangedBitmapUuidLabelFilename(const std::string& v) { changedBitmapUuidLabelFilename_ = v; }
    virtual void setSkipFiles(const std::vector<std::string>& v) { skipFiles_ = v; }
    virtual const std::vector<std::string>& getSkipFiles() const { return skipFiles_; }
    virtual const std::vector<HostEvent>& getHostEvents() const { return hostEvents_; }
    virtual void setThreadCount(int64_t v) { threadCount_ = v; }
    virtual void setSkipRestore(bool v) { skipRestore_ = v; }
    virtual void setZeroTarget(bool v) { zeroTarget_ = v; }
    virtual bool getZeroTarget() const { return zeroTarget_; }
    virtual void setSizeOnly() { bSizeOnly_ = true; }
    virtual void setDirsExamined(uint64_t v) { dirsExamined_ = v; }
    virtual uint64_t getDirsExamined() const { return dirsExamined_; }
    virtual void setFilesExamined(uint64_t v) { filesExamined_ = v; }
    virtual uint64_t getFilesExamined() const { return filesExamined_; }
    virtual void setFileBytesExamined(uint64_t v) { fileBytesExamnined_ = v; }
    virtual uint64_t getFileBytesExamined() const { return fileBytesExamnined_; }
    virtual void setFileBytesExaminedRounded(uint64_t v) { fileBytesExamninedRounded_ = v; }
    virtual uint64_t getFileBytesExaminedRounded() const { return fileBytesExamninedRounded_; }

    // The live result the output handling updates (under resultMutex()).
    ExecutionResult& liveResult() { return result; }

    // Marker whose presence (a root-owned regular file) clears the appliance's relative
    // paths of the volume maps.
    static const char* const CLEAR_VOLMAP_MARKER;
    // Tests point the marker elsewhere; "" restores the default.
    static void setClearVolmapMarkerForTests(const std::string& path);

protected:
    // The job's folder under the temporary-data folder ("" without a job name).
    static std::string jobFolder();

    std::string changedBitmapUuidLabelFilename_;
    std::vector<std::string> skipFiles_;
    bool bPreferConnectorOptions_;
    std::vector<HostEvent> hostEvents_;
    int64_t threadCount_ = 0;
    bool skipRestore_ = false;
    bool zeroTarget_ = false;
    std::string snapshotDevice_;
    bool bSizeOnly_ = false;
    uint64_t dirsExamined_ = 0;
    uint64_t filesExamined_ = 0;
    uint64_t fileBytesExamnined_ = 0;
    uint64_t fileBytesExamninedRounded_ = 0;
};
