#pragma once
// The application-aware mount: each database of a mounted Oracle image brought up under
// a new SID by the clone scripts, a switch handed to ASM, or the mount points of a
// restore recorded. What it does to the host goes through Actions, which tests replace.

#include <map>
#include <string>

class OracleInstance;

namespace appmount {

class Actions {
public:
    virtual ~Actions() = default;
    // Clone-script runs: 0 or -1; the secrets reach the child's environment only.
    virtual int runAsRoot(const std::string& cmd, const std::map<std::string, std::string>& secrets);
    virtual int runAsOwner(const std::string& cmd, const std::string& username,
                           const std::map<std::string, std::string>& secrets);
    virtual int prepareCloneFolder(const std::string& folder, const std::string& username);
    virtual bool isCSH(const std::string& username);
    virtual int asmMajorVersion();
    virtual void stopDiskgroup(const std::string& diskgroup);
    virtual void startDiskgroup(const std::string& diskgroup);
    virtual std::string asmBase();
    virtual std::string asmHome();
    // The grid user the agent knows (its ASM credentials, else the ASM monitor's owner,
    // else the recorded one); empty when none.
    virtual std::string asmUser();
    virtual std::string hostIp();
    virtual void waitSeconds(unsigned seconds);
    // The new database's record: version, log mode and properties read from it, or the
    // fixed texts when it cannot be logged into.
    virtual void describeMounted(OracleInstance& mounted);
    virtual void gatherSysInfo();
};

}  // namespace appmount
