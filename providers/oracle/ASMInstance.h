#pragma once
// The one ASM manager of the process: who owns the local ASM instance, with which role
// and release it runs, the runners of its SQL scripts and tools as the grid user, the
// switch lock files and the ASM indication file.

#include <mutex>
#include <string>
#include <sys/types.h>

#include "providers/oracle/ASMHelper.h"
#include "providers/oracle/ShellUtil.h"

class ASMInstance {
public:
    // Results of the runners that ran nothing.
    enum { NO_GRID_USER = 5178 };

    static ASMInstance& instance();

    ASMInstance() = default;
    // Fills the user with the owner of the running ASM when it is empty.
    ASMInstance(const std::string& username, const std::string& password);
    ASMInstance(const ASMInstance&) = delete;
    ASMInstance& operator=(const ASMInstance&) = delete;

    // Plain fields.
    void setName(const std::string& name);
    void setUsername(const std::string& name);
    void setPassword(const std::string& password);
    void setVersion(const std::string& version);
    void setOracleBase(const std::string& base);
    std::string getUsername() const;
    std::string getVersion() const;
    void setAUSize(int mb);
    int getAUSize() const;  // 4 until set
    void setMajorVersion(int major);
    int getMajorVersion() const;

    // Takes the user only while it owns the ASM process monitor, else the monitor's
    // owner; the user taken is recorded in the grid keeper.
    void setCredentials(const std::string& user, const std::string& password);
    int validateCredentials() const { return 0; }

    bool isASMInstanceRunning() const;
    std::string getName();
    std::string getASMHome() const;
    int getASMOwner(uid_t& uid, gid_t& gid);
    void processVersion();

    static std::string getSqlfileDirpath() { return "/kdr/kdr_scripts/"; }
    // The SQL*Plus frame around statement, mode 0755; false when the mode could not be set.
    static bool generateSqlfile(const std::string& path, const std::string& statement);

    // sqlplus on file (a name in the helper-scripts folder) as the grid user; params are
    // blank-separated words. With processResults the marked values, one a line, else
    // the trimmed output. 0 on success; NO_GRID_USER or -1 when nothing ran.
    int executeASMSql(const std::string& file, std::string params, std::string& result, bool processResults);
    // command (its values already quoted) with the ASM environment: as root, or as the
    // grid user framed by the markers, with the framed words run together in result.
    // The status is the command's. NO_GRID_USER, or -1 without a running ASM unless
    // skipchecking, when nothing ran.
    int executeASMCmd(const std::string& command, std::string& result, bool asroot, bool skipchecking);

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

    // Output filter: lines starting with prefix (any case), none naming a template or an
    // internal resource, appended to result; 0 when one was kept, else -1.
    static int processShOutput(const std::string& output, const std::string& prefix, std::string& result,
                               bool firstOnly);

    // Users, versions and roles.
    int getGridUserName(std::string& user) const;
    int getGridOwner(uid_t& uid, gid_t& gid);
    int getUserProperties(const std::string& user, uid_t& uid, gid_t& gid);
    std::string getOSRelease();
    bool is12cOrHigher();
    bool is10g() const;
    std::string getRole();
    std::string getOracleBase();
    std::string getasmcmd();
    int getPowerFactorCeiling() const;
    static int powerFactorCeiling(const std::string& version);
    static bool is12cOrHigherVersion(const std::string& version);

    // Switch lock files and the ASM indication file.
    static std::string switchLockPath(const std::string& diskgroup);
    static std::string indicationPath();
    int checkDGSwitchStatus(const std::string& diskgroup, bool& inSwitch, bool& removalAllowed) const;
    bool usedInSwitch(const std::string& diskgroup) const;
    int unsetUnmapFlag(const std::string& diskgroup) const;
    bool isundoSwitch(const std::string& diskgroup) const;
    void deleteSwitchLock(const std::string& diskgroup) const;
    bool hasASMIndication() const;
    static bool hasASMIndicationFromOratab();
    static void setASMIndication();

    // The ASM command-line tool's cp of file into dest as the owner of the running ASM
    // instance; -1 when none runs.
    int copyASMLogFiles(const std::string& file, const std::string& dest) const
    {
        std::string grid;
        if (!ASMHelper::getASMUser(grid))
            return -1;
        std::string out;
        return ShellUtil::executeShellSu("asmcmd cp " + ShellUtil::quote(file) + " " + ShellUtil::quote(dest), grid, out,
                                         0, true);
    }

private:
    // The grid user, found from the process monitor when none is known; empty when none.
    std::string gridUser(const char* fn, const std::string& what);
    Env environment();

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
