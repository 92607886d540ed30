#pragma once
// The end of an ASM rebalance or online migration that followed a restore: the unmount
// step moves the database off the appliance's disks, waits for ASM to finish, allows the
// devices to be removed and ends the sessions that still hold the old disks.

#include <list>
#include <string>

class OracleRestoreService;

namespace oracle_asm_completion {

enum {
    kCanceled = 5140,
    kLockNotUpdated = 5478,
    kNotMounted = 5716,
    kDropError = 5722,
    kGuardedSuccess = 5723,
    kMigrateFailed = 5753,
    kStartFailed = 5801,
};

// Seconds of the waits.
constexpr unsigned kFirstPause = 120;
constexpr unsigned kCheckInterval = 300;
constexpr unsigned kDropWaitLimit = 86400;

// What the completion needs of the service, ASM and the host.
class Host {
public:
    virtual ~Host() = default;
    virtual int initializeASMService(const std::string& type) = 0;
    virtual int startMigrate() = 0;
    virtual std::string migrateMountTarget() = 0;
    virtual std::string rebalanceDiskgroup() = 0;
    virtual std::string rebalancePower() = 0;
    // The devices the rebalance adds to the disk group.
    virtual std::list<std::string> newDevices() = 0;
    virtual int startRebalance() = 0;
    // Refreshes the estimate of rebalance work left (minutes); left as it was when the
    // query fails.
    virtual void refreshEstimate(int& minutes) = 0;
    virtual int getASMDisks(const std::string& diskgroup, std::list<std::string>& paths) = 0;
    // 0, 5722, 5723 or the query's error.
    virtual int diskStatus(const std::string& diskgroup, const std::string& disks, bool regenerate) = 0;
    virtual void undrop(const std::string& diskgroup, const std::string& power) = 0;
    // 0 once the switch lock allows removing the disks.
    virtual int unsetUnmapFlag(const std::string& diskgroup) = 0;
    virtual void deleteSwitchLock(const std::string& name) = 0;
    // Ends the database sessions of the processes that hold any of paths.
    virtual void stopHoldingSessions(const std::list<std::string>& paths) = 0;
    virtual bool cancelled() = 0;
    virtual void setCompleted() = 0;
};

// 0 when the datafiles moved; 5753 otherwise. The switch lock goes either way.
int completeMigrate(Host& host);
// 0 when ASM finished (or left a disk dropping that the undrops could not bring back);
// a rebalance that an earlier run started (its new devices all in the group) is waited
// for, not started again; 5801 for a power of 0, which would halt it;
// the start's error, the disk query's error, 5723 when disks stayed after a day of
// checks, 5140 when the job was cancelled during a wait, 5478 when the switch lock could
// not be updated after the rebalance.
int completeRebalance(Host& host);
// Waits seconds on the clock seam in one-second steps; false as soon as the job is
// cancelled.
bool pause(Host& host, unsigned seconds);

// 'p1','p2'
std::string diskString(const std::list<std::string>& paths);
// The process ids in the output of fuser on a disk (its standard error included): the
// leading digits of each blank- or line-separated word, without the disk's own path.
std::list<std::string> holdingPids(const std::string& fuserOutput);

// The host bound to a restore service, the process-wide ASM and the machine.
class ServiceHost : public Host {
public:
    explicit ServiceHost(OracleRestoreService& service) : service_(service) {}
    int initializeASMService(const std::string& type) override;
    int startMigrate() override;
    std::string migrateMountTarget() override;
    std::string rebalanceDiskgroup() override;
    std::string rebalancePower() override;
    std::list<std::string> newDevices() override;
    int startRebalance() override;
    void refreshEstimate(int& minutes) override;
    int getASMDisks(const std::string& diskgroup, std::list<std::string>& paths) override;
    int diskStatus(const std::string& diskgroup, const std::string& disks, bool regenerate) override;
    void undrop(const std::string& diskgroup, const std::string& power) override;
    int unsetUnmapFlag(const std::string& diskgroup) override;
    void deleteSwitchLock(const std::string& name) override;
    void stopHoldingSessions(const std::list<std::string>& paths) override;
    bool cancelled() override;
    void setCompleted() override;

private:
    OracleRestoreService& service_;
    unsigned unreadSeconds_ = 0;  // how long the rebalance's progress has failed to read
};

}  // namespace oracle_asm_completion
