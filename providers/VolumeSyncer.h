#pragma once
// The copy task of one volume: a thread of its own makes the application's side ready,
// mounts the staging volume mapped from the appliance, copies between the two and undoes
// both preparations. Its owner starts it, polls its result, may ask it to quit and waits
// for its thread before reading the copied figures.

#include <atomic>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Task.h>

#include "agentutils/NASVolumeMap.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "qrn/common/framework/ExecutionResult.h"

class ChildProcessLauncher;
class JobSession;
class MountableVolume;
class VolumeSet;

class VolumeSyncer : public ACE_Task<ACE_MT_SYNCH> {
public:
    VolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                 const std::string& username, const std::string& password, const std::string& options,
                 JobSession* session, bool noUnmount = false, const std::string& stagingMountPoint = std::string(),
                 const std::vector<std::string>& appoptions = std::vector<std::string>());
    // Joins a thread that still runs: deleting a running task would pull its state away.
    ~VolumeSyncer() override;

    // Starts the one thread: 0, or the activation's result (no thread then).
    int open(void* args = nullptr) override;
    int close(u_long flags = 0) override;
    int svc() override;

    virtual void getExecutionResult(ExecutionResult& out);
    // Also ends a running copy-engine child, so an engine that prints nothing still ends.
    virtual void notifyQuit();
    virtual bool quitNotified() const { return notifyQuit_.load(); }
    virtual void setLastBackupDate(time_t t) { lastBackupDate_ = t; }
    virtual time_t getLastBackupDate() const { return lastBackupDate_; }
    virtual void setDisableCbt(bool v) { disableCbt_ = v; }
    virtual bool getDisableCbt() const { return disableCbt_; }
    virtual void setLinuxCbt(bool v) { linuxCbt_ = v; }
    virtual bool getLinuxCbt() const { return linuxCbt_; }
    virtual void setRct(const std::string& rct);
    virtual const std::string& getRct() const { return rct_; }
    virtual bool isRctEnabled() const { return bRctEnabled_; }
    virtual uint64_t getMdlBytesCopied() const { return mdlBytesCopied_.load(); }
    virtual uint64_t getMdlApplicationSize() const { return mdlApplicationSize_.load(); }
    virtual uint64_t getMdlApplicationReservedSpace() const { return mdlApplicationReservedSpace_.load(); }
    virtual void setMdlBytesCopied(uint64_t v) { mdlBytesCopied_ = v; }
    virtual bool getRestartJob() const { return restartJob_; }
    virtual void setMdlApplicationSize(uint64_t v) { mdlApplicationSize_ = v; }
    virtual void setMdlApplicationReservedSpace(uint64_t v) { mdlApplicationReservedSpace_ = v; }
    virtual void setRestartJob(bool v) { restartJob_ = v; }
    virtual std::string getUuid() const;
    virtual bool isLowSplashEnabled() const { return enableLowSplash_; }
    virtual void setLowSplash(bool v) { enableLowSplash_ = v; }
    virtual bool zadoziradFailOnFileError() const { return zadoziradFailOnFileError_; }
    virtual void setZadoziradFailOnFileError(bool v) { zadoziradFailOnFileError_ = v; }
    virtual std::string getRemoteBitmapDir() const { return remoteBitmapDir_; }
    virtual void setRemoteBitmapDir(const std::string& v) { remoteBitmapDir_ = v; }
    virtual bool isBdd() const { return isBdd_; }
    virtual void setIsBdd(bool v) { isBdd_ = v; }
    virtual void setOnBoardTimeOut(uint64_t v) { onBoardTimeout_ = v; }
    virtual uint64_t getOnBoardTimeOut() const { return onBoardTimeout_; }
    virtual bool getNasVolumeMap(std::vector<NASVolumeMap>&) { return false; }
    virtual void setMigrate(bool v) { migrate_ = v; }
    virtual bool getMigrate() const { return migrate_; }
    virtual bool isNoDelete() const { return enableNoDelete_; }
    virtual void setNoDelete(bool v) { enableNoDelete_ = v; }
    virtual bool checkIOError();
    virtual int prepareStagingVolume();
    virtual int unprepareStagingVolume();
    virtual int preparePrimaryVolume() = 0;
    virtual int unpreparePrimaryVolume() = 0;
    virtual int syncFilesets() = 0;
    virtual std::string getErrorMsg() const { return errorMsg_; }
    virtual void setErrorMsg(const std::string& v) { errorMsg_ = v; }
    // Policy-option lookups: the job's options, or the applications' options first.
    virtual std::string getOptionValue(const std::string& name) const;
    virtual std::string getAppOptionValue(const std::string& name) const;
    virtual std::vector<std::string> getOptionValues(const std::string& name) const;
    virtual std::vector<std::string> getAppOptionValues(const std::string& name) const;
    virtual void setGPFSStagingDisk(bool v) { is_gpfs_ = v; }
    virtual bool isGPFSStagingDisk() const { return is_gpfs_; }

    // Every change of the live result goes through this lock (the owner copies it meanwhile).
    std::mutex& resultMutex() const { return resultMutex_; }
    std::shared_ptr<MountableVolume> getStagingVolumeObject() const { return stagingVolume_; }

protected:
    // The child that notifyQuit ends; null when none runs.
    void setActiveLauncher(ChildProcessLauncher* launcher);
    // The job name of the session bound to the calling thread, "" without one.
    static std::string boundJobName();

    std::shared_ptr<VolumeSet> volumeSet_;
    SyncerVolumeMetadataMap metadataMap_;
    std::string username_;
    std::string password_;
    std::string options_;
    std::vector<std::string> appoptions_;
    std::shared_ptr<MountableVolume> stagingVolume_;
    bool stagingVolCleanup_ = true;
    std::atomic<bool> notifyQuit_{false};
    ExecutionResult result;
    JobSession* sessionContext_;
    bool noUnmount_;
    bool reverseDataDir_ = false;
    bool enableLowSplash_ = false;
    std::string stagingMountPoint_;
    time_t lastBackupDate_ = 0;
    bool disableCbt_ = false;
    bool linuxCbt_ = false;
    std::string remoteBitmapDir_;
    bool migrate_ = false;
    bool bRctEnabled_ = false;
    std::string rct_;
    uint64_t onBoardTimeout_ = 0;
    bool enableNoDelete_ = false;
    std::string errorMsg_;
    bool restartJob_ = false;
    std::atomic<uint64_t> mdlBytesCopied_{0};
    std::atomic<uint64_t> mdlApplicationSize_{0};
    std::atomic<uint64_t> mdlApplicationReservedSpace_{0};
    bool is_gpfs_ = false;
    bool zadoziradFailOnFileError_ = false;
    bool isBdd_ = false;

private:
    mutable std::mutex resultMutex_;
    std::mutex launcherMutex_;
    ChildProcessLauncher* activeLauncher_ = nullptr;
};
