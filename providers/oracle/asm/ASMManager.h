#pragma once
// The one ASM manager of the process: who owns the local ASM instance, with which role
// and release it runs, the runners of its SQL scripts and tools as the grid user, the
// switch lock files and the ASM indication file.

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/asm/ASMRebalanceStatus.h"
#include "providers/oracle/host/ShellUtil.h"

class ASMManager : public ASMInstance {
public:
    // Results of the runners that ran nothing.
    enum { NO_GRID_USER = 5178, ASM_NOT_RUNNING = -2 };

    // The manager itself; the daemon installs it as the process-wide ASMInstance.
    static ASMManager& instance();

    ASMManager() = default;
    ~ASMManager() override = default;
    // Fills the user with the owner of the running ASM when it is empty.
    ASMManager(const std::string& username, const std::string& password);
    
    // Plain fields.
    void setName(const std::string& name);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    void setVersion(const std::string& version);
    void setOracleBase(const std::string& base);
    std::string getUsername() const;
    std::string getVersion() const override;
    std::string readVersion() override;
    void setAUSize(int mb);
    int getAUSize() const;  // 4 until set
    void setMajorVersion(int major);
    int getMajorVersion() const;

    // Takes the user only while it owns the ASM process monitor, else the monitor's
    // owner; the user taken is recorded in the grid keeper.
    void setCredentials(const std::string& user, const std::string& password) override;
    int validateCredentials() const { return 0; }

    bool isASMInstanceRunning() const override;
    // Where this node reaches ASM: its own instance; an instance on another node of a Flex
    // ASM cluster, as the clusterware's "srvctl status asm" tells it; or none.
    enum class Reach { Local, FlexRemote, None };
    Reach asmReach();
    bool reachesASM() override { return asmReach() != Reach::None; }
    std::string getName();
    std::string getASMHome() const;
    int getASMOwner(uid_t& uid, gid_t& gid) override;
    void processVersion();

    // The folder by which the runners name the scripts, and where a generated one is written.
    static std::string getSqlfileDirpath() { return "/kdr/kdr_scripts/"; }
    static std::string sqlfilePath(const std::string& file);
    // The SQL*Plus frame around statement, mode 0755; false when the mode could not be set.
    static bool generateSqlfile(const std::string& path, const std::string& statement);

    // sqlplus on file (a name in the helper-scripts folder) as the grid user; params are
    // blank-separated words. With processResults the marked values, one a line, else
    // the trimmed output. 0 on success; NO_GRID_USER, or ASM_NOT_RUNNING when ASM runs
    // nowhere in the cluster, when nothing ran. Without an instance on this node (Flex
    // ASM) it runs as SYSDBA in a database instance of this node, or not at all. Virtual only so that tests can answer for ASM.
    virtual int executeASMSql(const std::string& file, std::string params, std::string& result,
                              bool processResults);
    // command (its values already quoted) with the ASM environment: as root, or as the
    // grid user framed by the markers, with the framed words run together in result.
    // The status is the command's. NO_GRID_USER, or ASM_NOT_RUNNING unless skipchecking
    // when ASM runs neither here nor elsewhere in the cluster, when nothing ran.
    virtual int executeASMCmd(const std::string& command, std::string& result, bool asroot, bool skipchecking);
    // Whether tool (and every folder above it) is root's and writable by root alone, so
    // that running it as root runs nothing another account put there.
    static bool rootMayRun(const std::string& tool);

    // Line builders of the runners.
    struct Env {
        std::string sid, home, nls, base;
    };
    static std::string environmentPrefix(const Env& env, bool csh, bool crsFlag);
    // A backslash before every character of params the grid user's shell would read;
    // false for a line end, which no backslash keeps inside a word.
    static bool escapeParams(const std::string& params, std::string& escaped);
    // The echo markers around line, keeping the line's own status.
    static std::string frameCommand(const std::string& line, bool csh);
    // The lines between the two marker lines of a framed run.
    static std::string framedLines(const std::string& output);

    // Output filter: lines starting with prefix (any case), none naming a template or an
    // internal resource, appended to result; 0 when one was kept, else -1.
    static int processShOutput(const std::string& output, const std::string& prefix, std::string& result,
                               bool firstOnly);

    // Users, versions and roles.
    int getGridUserName(std::string& user) const;
    int getGridOwner(uid_t& uid, gid_t& gid) override;
    int getUserProperties(const std::string& user, uid_t& uid, gid_t& gid);
    std::string getOSRelease();
    bool is12cOrHigher();
    bool is10g() const override;
    // What sqlplus -version of the ASM home prints after its label; virtual for tests.
    virtual std::string getClientVersion() const;
    std::string getRole();
    std::string getOracleBase();
    std::string getasmcmd();
    // Reads the ASM release first when none is known yet.
    int getPowerFactorCeiling() const override;
    static int powerFactorCeiling(const std::string& version);
    static bool is12cOrHigherVersion(const std::string& version);

    // Disk groups. Names, paths, powers, attributes and versions that could change what a
    // generated statement does are refused with the operation's failure code.
    bool isASMDiskgroup(const std::string& diskgroup) override;
    // 1: ASM has the disk group; 0: it has none of that name (or the name is none ASM takes);
    // -1: ASM could not be asked, or its answer is no count.
    int diskgroupExists(const std::string& diskgroup);
    bool isDiskgroupMounted(const std::string& diskgroup, const std::string& devpath) override;
    int createDiskgroup(const std::list<std::string>& devices, const std::string& diskgroup,
                        const std::string& dbname, const std::string& dbCompatibility,
                        const std::string& asmCompatibility, int auSize = 0) override;
    int mountDiskgroup(const std::string& diskgroup) override;
    int unmountDiskgroup(const std::string& diskgroup, bool skipgetasmdisks, bool forceCleanup) override;
    int cleanupDiskgroup(const std::string& diskgroup);
    int dropDiskgroup(const std::string& diskgroup) override;
    int addDiskToDiskgroup(const std::string& diskgroup, const std::string& disk) override;
    int dropDiskFromDiskgroup(const std::string& diskgroup, const std::string& diskname);
    int rebalanceDiskgroup(const std::string& diskgroup, const std::string& power) override;
    int rebalanceDiskgroup(const std::string& diskgroup, const std::string& power,
                           const std::list<std::string>& newDisks, const std::list<std::string>& oldDisks);
    int updateAttribute(const std::string& diskgroup, const std::string& attribute, const std::string& value);
    int updateAsmCompatibility(const std::string& diskgroup, const std::string& asmCompatibility,
                               const std::string& dbCompatibility) override;
    std::string generateDGName(const std::string& base) override;
    // The disk paths (or ASM disk names) of a disk group, mounting it for the query when
    // needed; 0 or 5143.
    int getASMDisks(const std::string& diskgroup, std::list<std::string>& disks, const std::string& devpath) override;
    int getASMDiskNames(const std::string& diskgroup, std::list<std::string>& names);
    bool validPower(const std::string& power) const;

    // State probes, sizes and rebalance checks. Disk groups must pass validDiskgroupName,
    // node lists be host names joined by ",", and paths plain absolute paths; anything
    // else runs nothing and gives "not running", or the failure code.
    static bool validDiskgroupName(const std::string& name);
    static bool validNodeList(const std::string& nodes);
    static bool validDevicePath(const std::string& path);
    bool isASMRunning() override;
    bool isDiskgroupRunning(const std::string& diskgroup, const std::string& nodes);
    int startDiskgroup(const std::string& diskgroup, const std::string& nodes) override;
    int stopDiskgroup(const std::string& diskgroup, const std::string& nodes, bool force) override;
    bool isDatabaseRunning(const std::string& dbname);
    int stopDatabase(const std::string& dbname);
    int getCandidateDisks(std::list<std::string>& disks);
    bool hasASMDiskstring();
    int getDiskgroupCompatibility(const std::string& diskgroup, std::string& compatibility);
    int getDiskgroupDatabaseCompatibility(const std::string& diskgroup, std::string& compatibility);
    int getDiskgroupFreeMB(const std::string& diskgroup, uint64_t& mb);
    // What files with their mirrors may still take (USABLE_FILE_MB, never below 0).
    int getDiskgroupUsableMB(const std::string& diskgroup, uint64_t& mb);
    int getDiskgroupTotalMB(const std::string& diskgroup, uint64_t& mb);
    uint64_t getDeviceOSSizeMB(const std::string& device);
    int checkRebalanceStatus(const boost::shared_ptr<ASMRebalanceStatus>& status, const std::string& diskgroup);
    // disks: SQL literals of device paths joined by ","; 5800 when the check's script
    // could not be written.
    int checkStatusOfASMDisks(const std::string& diskgroup, const std::string& disks, bool deleteScript);
    int undropWithRebalanceDiskgroup(const std::string& diskgroup, const std::string& power);
    int findBackupCrtlFileOnASM(const std::string& directory, std::string& controlfile) override;

    // Ends the processes holding any of devices whose command name holds one of tags
    // (any case), after giving the devices to root:disk. Nothing when none matches.
    void cleanupHoldingProcess(const std::list<std::string>& devices, const std::list<std::string>& tags);
    // A command as root; virtual only so that tests can answer for the host.
    virtual int runAsRoot(const std::string& command, std::string& output);

    // Cluster-resource dependencies of databases on disk groups.
    int removeCRSStartDependency(const std::string& diskgroup) override;
    int removeCRSStartDependency(const std::string& diskgroup, const std::string& resource);
    int removeCRSStopDependency(const std::string& diskgroup, const std::string& resource);
    std::string getCRSDependency(const std::string& dbname, const std::string& attribute);
    std::string getCRSStartDependency(const std::string& dbname);
    std::string getCRSStopDependency(const std::string& dbname);
    int setCRSDependency(const std::string& dbname, const std::string& saved) override;
    static void cleanDependencyStr(const std::string& remove, std::string& text);
    int clearCRSResource(const std::string& diskgroup) override;
    // One attribute of a resource as crsctl shows it: 0 with its value, 1 when the
    // resource has none, -1 when crsctl could not tell.
    int getCRSAttribute(const std::string& resource, const std::string& name, std::string& value);
    // Sets one attribute to value (put back as it was read); 0 once crsctl shows it so.
    int setCRSAttribute(const std::string& resource, const std::string& name, const std::string& value);
    int getCRSDiskgroups(const std::string& dbname, std::set<std::string>& diskgroups);
    int checkCRSStatus(std::string& message);
    // A cluster tool's command: as root when the tool is root's alone, else as the grid
    // user; the output keeps its lines either way.
    int runClusterTool(const std::string& tool, const std::string& command, std::string& output);
    // command framed as the grid user; the output lines between the markers.
    virtual int executeASMCmdLines(const std::string& command, std::string& output, bool skipchecking = false);

    // Member hosts of a clustered database: the local node with the host's primary
    // address, the others with their address in the host's domain; nodes no lookup
    // knows are left out. Always 0.
    int getMemberHostDetails(const std::string& database, std::list<MemberHostDetails>& hosts) override;
    // The instance names of a clustered database; 5158 without an ASM home.
    int getMembers(const std::string& database, std::vector<std::string>& instances);
    // The node names of a clustered database and this host's name and primary address;
    // virtual only so that tests can answer for the cluster and the host.
    virtual std::string racMemberNodes(const std::string& database);
    virtual void localHost(std::string& name, std::string& ip);

    // Switch lock files and the ASM indication file.
    static std::string switchLockPath(const std::string& diskgroup);
    static std::string indicationPath();
    int checkDGSwitchStatus(const std::string& diskgroup, bool& inSwitch, bool& removalAllowed) const override;
    bool usedInSwitch(const std::string& diskgroup) const;
    // 0 once the lock allows removal (or there is none); -1, the lock as it was, when it
    // could not be rewritten.
    int unsetUnmapFlag(const std::string& diskgroup) const;
    bool isundoSwitch(const std::string& diskgroup) const;
    void deleteSwitchLock(const std::string& diskgroup) const;
    bool hasASMIndication() const override;
    static bool hasASMIndicationFromOratab();
    static void setASMIndication();

    // Disks, disk strings, disk headers and files inside disk groups. The header of
    // each device is read with kfed (as root only when no other account could have put
    // the tool there).
    std::string getDeviceDiskgroup(const std::string& disk) override;
    // kind "parameter" or "profile"; 0, 5164 or 5181.
    int getASMDiskstring(const std::string& kind, std::set<std::string>& patterns);
    int addDiskstring(const std::string& newds, bool replaceds) override;
    // Dumps every header first, rewrites them all, then merges them; a failed merge puts
    // back the headers merged before it.
    int renameDiskgroup(const std::list<std::string>& devices, const std::string& olddgname,
                        const std::string& newdgname) override;
    int createASMDeviceConfig(const std::string& device, const std::string& diskgroup, const std::string& file);
    int modifyASMDeviceConfig(const std::string& file, const std::string& provstr, const std::string& olddg,
                              const std::string& newdg);
    int mergeASMDeviceConfig(const std::string& device, const std::string& file);
    // The value of a "field: value ; offset: length=n" line of a header dump.
    static void replaceStringValue(const std::string& value, std::string& line);
    static void cleanupConfigfile(const std::string& path);
    // 0 when the folder exists, else 1.
    int isASMDirExist(const std::string& diskgroup, const std::string& sid, const std::string& folder);
    int mkASMdir(const std::string& diskgroup, const std::string& dbname, const std::string& folder);
    int rmFilesFromASMDir(const std::string& folder, const std::string& file);
    int rmFilesFromASMDir(const std::string& path);
    int getASMDirFilecount(const std::string& folder);
    // asmcmd cp of file into dest as the grid user; the runner's status.
    int copyASMLogFiles(const std::string& file, const std::string& dest) override;

private:
    // The grid user, found from the process monitor when none is known, else on a Flex ASM
    // node the grid home's owner; empty when none.
    std::string gridUser(const char* fn, const std::string& what);
    // The owner of the ASM home's oracle binary; empty for none or root.
    std::string homeOwner();
    Env environment();
    // A database instance of this node (ora_pmon_ of its home's owner, the home from
    // oratab) through which the cluster's ASM is asked: its environment and that owner.
    bool clientInstance(Env& env, std::string& owner);
    int runASMCmd(const char* fn, const std::string& command, bool asroot, bool skipchecking, std::string& out);
    // 1 when the output holds word, 0 when not, PROBE_FAILED when the command failed; the
    // runner's code when nothing could run.
    enum { PROBE_FAILED = -3 };
    int srvctlProbe(const std::string& command, const char* word);
    // ASM's own word on a disk group when the clusterware cannot give one: 1 while ASM here
    // has it (in any state but dismounted), 0 when ASM here has it dismounted or knows no
    // such group, PROBE_FAILED without an instance here or when the query failed.
    int heldByASMHere(const std::string& diskgroup);
    int sizeOf(const char* fn, const std::string& query, const char* label, const std::string& diskgroup,
               uint64_t& mb);
    int removeDependency(const std::string& diskgroup, const std::string& resource, bool start);
    int listDisks(const char* fn, const std::string& query, const std::string& diskgroup,
                  std::list<std::string>& disks, const std::string& devpath);
    // The paths of the group's disks from their headers (asmcmd lsdsk -I) under the disk
    // string of the node's profile; 5143 when none is found.
    int headerDisks(const char* fn, const std::string& diskgroup, std::list<std::string>& disks);
    int runQuery(const std::string& query, const std::string& params, int failure);
    // keepStartupList: ASM's start-up list is left as it is.
    int dismount(const std::string& diskgroup, bool skipgetasmdisks, bool forceCleanup, bool keepStartupList);
    // The names of ASM's start-up list (asm_diskgroups); 0, else the failed lookup's or run's code.
    int startupDiskgroups(const char* fn, std::vector<std::string>& names);
    int runKfed(const std::string& command, std::string& output);
    int compatibilityOf(const char* fn, const std::string& query, const std::string& diskgroup,
                        std::string& compatibility);

    mutable std::mutex mutex_;  // guards the lazily filled fields
    std::string name_;
    std::string username_;
    std::string password_;
    std::string version_;
    std::string osrelease_;
    std::string jobname_;
    int ausize_ = 0;
    std::string role_;
    std::string oraclebase_;
    int majorVersion_ = 0;
};
