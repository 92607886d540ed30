#pragma once
// What the device manager and the Oracle layers below the ASM manager (host access, the
// RMAN driver) ask of ASM, and the process-wide manager that answers it. Header-only, so
// that the device manager links no Oracle code: until the daemon installs its ASM manager,
// the built-in form answers "no ASM here" (queries false or empty, operations that need
// ASM fail with their codes).

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <sys/types.h>

// One member host of a clustered database: its name and IP address.
class MemberHostDetails {
public:
    MemberHostDetails(const std::string& hostName, const std::string& hostIp) : hostName_(hostName), hostIp_(hostIp) {}
    const std::string& getHostName() const { return hostName_; }
    const std::string& getHostIp() const { return hostIp_; }

private:
    std::string hostName_;
    std::string hostIp_;
};

class ASMInstance {
public:
    virtual ~ASMInstance() = default;

    // The process-wide ASM manager: the installed one, else the built-in "no ASM" form.
    static ASMInstance& instance()
    {
        ASMInstance* installed = installed_.load(std::memory_order_acquire);
        if (installed != nullptr)
            return *installed;
        static ASMInstance none;
        return none;
    }
    // Puts asmi in place of the process-wide manager (null: the built-in form again). The
    // caller keeps it alive while installed.
    static void setInstance(ASMInstance* asmi) { installed_.store(asmi, std::memory_order_release); }
    // The lock of the cluster-dependency track file: a backup's record and the replay at
    // start take it, so that a record is never written while the replay removes the file.
    static std::mutex& crsDependencyTrackMutex()
    {
        static std::mutex m;
        return m;
    }

    virtual bool isASMInstanceRunning() const { return false; }
    // ASM serves this node: its own instance, or on a Flex ASM node the cluster's elsewhere.
    virtual bool reachesASM() { return isASMInstanceRunning(); }
    // The ASM user and password the appliance configured; kept by the manager only.
    virtual void setCredentials(const std::string& /*user*/, const std::string& /*password*/) {}
    // The ASM software version text; empty when unknown.
    virtual std::string getVersion() const { return std::string(); }
    // The same, asked of ASM when nothing has read it yet (a discovery may come before any
    // job asked ASM anything).
    virtual std::string readVersion() { return getVersion(); }
    // The highest rebalance power the installed ASM takes; 11 while no ASM release is known.
    virtual int getPowerFactorCeiling() const { return 11; }
    // Appends one entry per member host of the clustered database; 0, else an error code
    // (5117 when no ASM runs).
    virtual int getMemberHostDetails(const std::string& /*database*/, std::list<MemberHostDetails>& /*hosts*/)
    {
        return 5117;
    }
    virtual bool is10g() const { return false; }
    // uid and gid of the ASM owner; 0 on success.
    virtual int getASMOwner(uid_t& /*uid*/, gid_t& /*gid*/) { return 5178; }
    virtual bool isASMDiskgroup(const std::string& /*diskgroup*/) { return false; }
    virtual bool isDiskgroupMounted(const std::string& /*diskgroup*/, const std::string& /*devpath*/) { return false; }
    // The disk group named in the disk's ASM header; empty when there is none to read.
    virtual std::string getDeviceDiskgroup(const std::string& /*disk*/) { return std::string(); }
    // Appends the disk group's disk paths; 0 or 5143.
    virtual int getASMDisks(const std::string& /*diskgroup*/, std::list<std::string>& /*disks*/,
                            const std::string& /*devpath*/)
    {
        return 5143;
    }
    virtual int addDiskstring(const std::string& /*newds*/, bool /*replaceds*/) { return -1; }
    // A disk-group name derived from base that no disk group has; empty when none found.
    virtual std::string generateDGName(const std::string& /*base*/) { return std::string(); }
    // auSize: allocation unit in MB; 0 takes the manager's own (4 until set).
    virtual int createDiskgroup(const std::list<std::string>& /*devices*/, const std::string& /*diskgroup*/,
                                const std::string& /*dbname*/, const std::string& /*dbCompatibility*/,
                                const std::string& /*asmCompatibility*/, int /*auSize*/ = 0)
    {
        return 5145;
    }
    virtual int updateAsmCompatibility(const std::string& /*diskgroup*/, const std::string& /*asmCompatibility*/,
                                       const std::string& /*dbCompatibility*/)
    {
        return -1;
    }
    virtual int mountDiskgroup(const std::string& /*diskgroup*/) { return 5146; }
    virtual int unmountDiskgroup(const std::string& /*diskgroup*/, bool /*skipgetasmdisks*/, bool /*forceCleanup*/)
    {
        return 5147;
    }
    virtual int addDiskToDiskgroup(const std::string& /*diskgroup*/, const std::string& /*disk*/) { return 5149; }
    virtual int rebalanceDiskgroup(const std::string& /*diskgroup*/, const std::string& /*power*/) { return 5151; }
    virtual int renameDiskgroup(const std::list<std::string>& /*devices*/, const std::string& /*olddgname*/,
                                const std::string& /*newdgname*/)
    {
        return 5154;
    }
    virtual int startDiskgroup(const std::string& /*diskgroup*/, const std::string& /*nodes*/) { return 5146; }
    // 0 when the disk group does not run or has stopped.
    virtual int stopDiskgroup(const std::string& /*diskgroup*/, const std::string& /*nodes*/, bool /*force*/)
    {
        return 0;
    }
    virtual int dropDiskgroup(const std::string& /*diskgroup*/) { return 5148; }
    // Without a clusterware there is nothing to remove.
    virtual int removeCRSStartDependency(const std::string& /*diskgroup*/) { return 0; }
    virtual int clearCRSResource(const std::string& /*diskgroup*/) { return 0; }
    // Whether this host has shown ASM use (the indication file, else an ASM SID in oratab).
    virtual bool hasASMIndication() const { return false; }
    virtual bool isASMRunning() { return false; }
    // uid and gid of the grid installation's owner; 0 on success.
    virtual int getGridOwner(uid_t& /*uid*/, gid_t& /*gid*/) { return 5178; }
    // Writes a saved dependency setting (attribute=value) back to the database's resource.
    virtual int setCRSDependency(const std::string& /*dbname*/, const std::string& /*saved*/) { return 0; }
    virtual int checkDGSwitchStatus(const std::string& /*diskgroup*/, bool& inSwitch, bool& removalAllowed) const
    {
        inSwitch = false;
        removalAllowed = false;
        return 0;
    }
    // The first control-file copy (a "cf-D" name, not a standby one) in an ASM folder; 0 with
    // its path in controlfile, else 5162 and controlfile untouched.
    virtual int findBackupCrtlFileOnASM(const std::string& /*directory*/, std::string& /*controlfile*/) { return 5162; }
    // Copies a host file into an ASM folder; 0, else the copy's failure.
    virtual int copyASMLogFiles(const std::string& /*file*/, const std::string& /*dest*/) { return -1; }

protected:
    ASMInstance() = default;
    ASMInstance(const ASMInstance&) = delete;
    ASMInstance& operator=(const ASMInstance&) = delete;

private:
    static inline std::atomic<ASMInstance*> installed_{nullptr};
};
