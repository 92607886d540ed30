/*
 * Answers ASM calls from in-memory maps, so code that uses ASMInstance can run where no ASM
 * exists. A test fills groups, headers and failures, runs the code, then inspects the maps and the
 * ordered call log. Operations that change a disk group log themselves first, then ask fails(),
 * and only then touch the maps, so a failed call is logged but changes no group. Simple queries
 * such as isDiskgroupMounted read the maps without logging. Creating, adding and renaming also
 * write headers, which getDeviceDiskgroup reads back by path.
 */
#pragma once
// An ASM instance for tests: disk groups with their members, mounted flag, compatibility,
// clusterware resource and switch file; disk headers keyed by device number (a node and
// the disk it stands for read alike); failures on demand; every call logged. Installed
// as the process-wide ASMInstance while it lives.

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "providers/oracle/host/ASMInstance.h"

class FakeASMInstance : public ASMInstance {
public:
    // The defaults describe a healthy group: one that a test adds by name alone is mounted, has a
    // clusterware resource and is in no switch.
    struct Group {
        std::vector<std::string> members;
        bool mounted = true;
        std::string asmCompat;
        std::string dbCompat;
        bool crsResource = true;
        bool inSwitch = false;
        bool removalAllowed = false;
    };

    // Registers itself at once, so the fake must exist before the code under test asks for the
    // instance. Keep one at a time: the destructor sets the instance to null and does not bring
    // back an earlier one.
    FakeASMInstance() { ASMInstance::setInstance(this); }
    ~FakeASMInstance() override { ASMInstance::setInstance(nullptr); }

    std::map<std::string, Group> groups;
    std::map<dev_t, std::string> headers;
    // Operation name to the number of calls that fail next (-1: every call).
    std::map<std::string, int> failures;
    // One line per logged call: the operation, then its arguments separated by spaces, with words
    // such as "force" or "replace" added only when that flag is set.
    std::vector<std::string> calls;
    // What generateDGName answers (empty: no name found).
    std::string generatedName = "GENERATED";
    bool running = true;
    bool tenG = false;
    // When false, getASMOwner returns 5178 and leaves uid and gid as the caller had them.
    bool ownerKnown = true;
    uid_t ownerUid = 54321;
    gid_t ownerGid = 54322;

    // Writes the disk group's name into the header of path's device.
    void label(const std::string& path, const std::string& dg) {
        struct stat st;
        // A path that cannot be read is passed over silently and gets no header. The number used
        // is st_rdev, which has meaning for device nodes only.
        if (::stat(path.c_str(), &st) == 0) headers[st.st_rdev] = dg;
    }
    // Compares whole lines: after "mountDiskgroup DATA" was logged, count("mountDiskgroup DATA")
    // is 1, but count("mountDiskgroup") is 0.
    size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

    bool isASMInstanceRunning() const override { return running; }
    bool is10g() const override { return tenG; }
    int getASMOwner(uid_t& uid, gid_t& gid) override {
        log("getASMOwner");
        if (!ownerKnown) return 5178;
        uid = ownerUid;
        gid = ownerGid;
        return 0;
    }
    bool isASMDiskgroup(const std::string& dg) override { return groups.count(dg) != 0; }
    bool isDiskgroupMounted(const std::string& dg, const std::string&) override {
        const auto it = groups.find(dg);
        return it != groups.end() && it->second.mounted;
    }
    std::string getDeviceDiskgroup(const std::string& disk) override {
        struct stat st;
        // A path that does not exist and a device without a header look the same to the caller:
        // both give an empty name.
        if (::stat(disk.c_str(), &st) != 0) return std::string();
        const auto it = headers.find(st.st_rdev);
        return it == headers.end() ? std::string() : it->second;
    }
    int getASMDisks(const std::string& dg, std::list<std::string>& disks, const std::string&) override {
        log("getASMDisks " + dg);
        const auto it = groups.find(dg);
        // fails() is asked first, so a planned failure is used up even when the group does not
        // exist. On success the members are appended to the caller's list.
        if (fails("getASMDisks") || it == groups.end()) return 5143;
        disks.insert(disks.end(), it->second.members.begin(), it->second.members.end());
        return 0;
    }
    int addDiskstring(const std::string& ds, bool replace) override {
        log("addDiskstring " + ds + (replace ? " replace" : ""));
        return fails("addDiskstring") ? -1 : 0;
    }
    int createDiskgroup(const std::list<std::string>& devices, const std::string& dg, const std::string& dbname,
                        const std::string& dbCompat, const std::string& asmCompat, int auSize = 0) override {
        std::string line = "createDiskgroup " + dg + " " + dbname + " [" + dbCompat + "] [" + asmCompat + "]";
        // The allocation unit shows up in the log only when it is not 0, so an expected line for a
        // default call must leave it out.
        if (auSize != 0) line += " au=" + std::to_string(auSize);
        for (const std::string& d : devices) line += " " + d;
        log(line);
        if (fails("createDiskgroup") || groups.count(dg)) return 5145;
        // The entry starts with the defaults of Group, so a newly created disk group counts as
        // mounted straight away.
        Group& g = groups[dg];
        g.members.assign(devices.begin(), devices.end());
        g.asmCompat = asmCompat;
        g.dbCompat = dbCompat;
        for (const std::string& d : devices) label(d, dg);
        return 0;
    }
    int updateAsmCompatibility(const std::string& dg, const std::string& asmCompat,
                               const std::string& dbCompat) override {
        log("updateAsmCompatibility " + dg + " [" + asmCompat + "] [" + dbCompat + "]");
        if (fails("updateAsmCompatibility") || !groups.count(dg)) return -1;
        // An empty value means no change: updating with "11.2" and "" sets the ASM level and keeps
        // the database level.
        if (!asmCompat.empty()) groups[dg].asmCompat = asmCompat;
        if (!dbCompat.empty()) groups[dg].dbCompat = dbCompat;
        return 0;
    }
    int mountDiskgroup(const std::string& dg) override {
        log("mountDiskgroup " + dg);
        if (fails("mountDiskgroup") || !groups.count(dg)) return 5146;
        groups[dg].mounted = true;
        return 0;
    }
    int unmountDiskgroup(const std::string& dg, bool, bool force) override {
        log("unmountDiskgroup " + dg + (force ? " force" : ""));
        if (fails("unmountDiskgroup") || !groups.count(dg)) return 5147;
        groups[dg].mounted = false;
        return 0;
    }
    int addDiskToDiskgroup(const std::string& dg, const std::string& disk) override {
        log("addDiskToDiskgroup " + dg + " " + disk);
        if (fails("addDiskToDiskgroup") || !groups.count(dg)) return 5149;
        groups[dg].members.push_back(disk);
        label(disk, dg);
        return 0;
    }
    int rebalanceDiskgroup(const std::string& dg, const std::string& power) override {
        log("rebalanceDiskgroup " + dg + " " + power);
        return fails("rebalanceDiskgroup") ? 5151 : 0;
    }
    int stopDiskgroup(const std::string& dg, const std::string&, bool) override {
        log("stopDiskgroup " + dg);
        return fails("stopDiskgroup") ? -1 : 0;
    }
    int dropDiskgroup(const std::string& dg) override {
        log("dropDiskgroup " + dg);
        if (fails("dropDiskgroup") || !groups.count(dg)) return 5148;
        // Removes the headers of all the group's devices, so they read as unused afterwards.
        // erase() returns the next iterator, which keeps the loop valid while entries disappear.
        for (auto it = headers.begin(); it != headers.end();)
            it = it->second == dg ? headers.erase(it) : std::next(it);
        groups.erase(dg);
        return 0;
    }
    int removeCRSStartDependency(const std::string& dg) override {
        log("removeCRSStartDependency " + dg);
        return fails("removeCRSStartDependency") ? -1 : 0;
    }
    int clearCRSResource(const std::string& dg) override {
        log("clearCRSResource " + dg);
        if (fails("clearCRSResource")) return -1;
        // An unknown group is no error here: the call returns 0 and, thanks to the test, does not
        // create an entry.
        if (groups.count(dg)) groups[dg].crsResource = false;
        return 0;
    }
    std::string generateDGName(const std::string& base) override {
        log("generateDGName " + base);
        return generatedName;
    }
    // Rewrites the headers of the devices; the disk group follows its new name.
    int renameDiskgroup(const std::list<std::string>& devices, const std::string& from,
                        const std::string& to) override {
        std::string line = "renameDiskgroup " + from + " " + to;
        for (const std::string& d : devices) line += " " + d;
        log(line);
        if (fails("renameDiskgroup")) return 5154;
        for (const std::string& d : devices) label(d, to);
        // A known group moves with its members and settings, mounted flag included. An unknown one
        // is entered from the devices and left unmounted, as for a group that has been seen only
        // on its disks.
        if (groups.count(from)) {
            groups[to] = groups[from];
            groups.erase(from);
        } else {
            groups[to].members.assign(devices.begin(), devices.end());
            groups[to].mounted = false;
        }
        return 0;
    }
    // An unknown group reports false for both flags, still with 0. The call is not logged, so it
    // cannot be found in calls.
    int checkDGSwitchStatus(const std::string& dg, bool& inSwitch, bool& removalAllowed) const override {
        const auto it = groups.find(dg);
        inSwitch = it != groups.end() && it->second.inSwitch;
        removalAllowed = it != groups.end() && it->second.removalAllowed;
        return 0;
    }

private:
    void log(const std::string& call) { calls.push_back(call); }
    // Uses up one planned failure per call: with 2 the next two calls fail and the third succeeds,
    // while -1 is never counted down and fails each time. An operation without an entry succeeds.
    bool fails(const std::string& op) {
        auto it = failures.find(op);
        if (it == failures.end() || it->second == 0) return false;
        if (it->second > 0) --it->second;
        return true;
    }
};
