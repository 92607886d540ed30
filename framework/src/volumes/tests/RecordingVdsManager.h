/*
 * Takes the place of the installed storage manager while a test runs: the constructor installs the
 * object and the destructor puts the earlier one back, so instances nest like a stack. Most
 * overrides follow one path: log the call, take the next scripted result, and fill outputs from
 * the public tables or from fixed values. The order of the last two steps differs, so some
 * overrides fill outputs even when the scripted result is a failure, while others then leave them
 * untouched. Log and script share a mutex; the tables do not, so a test fills them before it
 * starts threads.
 */
#pragma once
// A storage manager for the volume-model tests: every call it gets is logged as one
// line "operation arg ..." in `calls`, results come from a per-operation script
// (default 0), and the outputs from the tables below.

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/src/JobSession.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "qrn/common/config/XmlCommand.h"

// Tests compare the logged lines as whole strings, so a changed word, space or argument order in a
// log call breaks their expectations.
class RecordingVdsManager : public DefaultVdsManager {
public:
    // Installed for the object's life; the manager it replaced comes back afterwards.
    RecordingVdsManager() : previous_(&vdsManager()) { setVdsManager(this); }
    // Reinstalls whatever was active at construction, so a manager made inside a loop hands
    // control back to the fixture's one at the end of each round.
    ~RecordingVdsManager() override { setVdsManager(previous_); }

    // ---- script
    // The next results of `op`, in order; after them `op` answers 0 again.
    void answer(const std::string& op, std::vector<int> results)
    {
        // Results are appended, so a second call continues the script instead of replacing it: {0,
        // 7} and then {3} gives 0, 7, 3 and after that the fallback. The queue is filled without
        // the mutex, so do this before threads that use it start.
        for (int r : results)
            script_[op].push_back(r);
    }
    // Matches the bare name or the name followed by a space, so an operation does not pick up
    // another one whose name merely begins the same: removeLun finds its own lines but not those
    // of removeLuns. The log is read without the mutex, so call this after copy threads have
    // finished.
    std::vector<std::string> callsOf(const std::string& op) const
    {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c == op || c.compare(0, op.size() + 1, op + " ") == 0)
                out.push_back(c);
        return out;
    }
    bool called(const std::string& op) const { return !callsOf(op).empty(); }

    std::vector<std::string> calls;
    // A path that is missing here counts as capacity 0, because the lookup adds a zero entry.
    std::map<std::string, uint64_t> capacities;         // computeSize: path -> capacity
    std::map<std::string, FileSystemProp> fsProps;      // getFSProp: path -> properties
    std::map<std::string, std::string> fsMountPoints;   // getFSProp: path -> mount point
    std::map<std::string, std::vector<LunExtent>> extents;  // findLunExtents
    std::map<std::string, std::string> metadata;        // getFsMetadata: path -> text
    bool firstStageOnFailure = false;                   // a failed getFsMetadata leaves its first stage
    std::map<std::string, std::string> devices;         // scanLuns: LUN id -> device
    std::map<std::string, std::string> volumeUuids;     // findVolumeUuid: path -> uuid (else "uuid-of:<path>")
    // Handed out together with the two flags below when fetchPartition succeeds. Tests also set a
    // plain pool name here to play a host that answers with a pool.
    std::string partitionDevice = "/dev/dsk/c2t1d0s0";  // fetchPartition
    bool partitionMakeFs = true;
    bool partitionExtendFs = false;
    std::string makeFsDevice;                           // makeFS replaces the device when set
    bool expandable = false;
    bool multiDisk = false;
    // Raised before it is used, so the first mount point handed out ends in 1.
    int mountPointSeq = 0;
    bool locked = false;                                // the shared device-manager lock

    // ---- sizing and file systems
    int computeSize(const std::string& path, uint64_t* cap, uint64_t* freeSpace, bool forceoob) override
    {
        log("computeSize " + path + (forceoob ? " oob" : ""));
        *cap = capacities[path];
        *freeSpace = 0;
        // Both outputs are set before the script is asked, so a scripted failure still leaves a
        // capacity behind, and a test can see whether the caller ignores it.
        return result("computeSize");
    }
    int getFSProp(const std::string& path, FileSystemProp& fsprop, std::string& mnt, const std::string&,
                  bool stagingVol) override
    {
        log("getFSProp " + path + (stagingVol ? " staging" : ""));
        // The result is drawn first: on failure fsprop and mnt keep what the caller had. An
        // unknown path succeeds with default properties and an empty mount point.
        int rc = result("getFSProp");
        if (rc == 0) {
            fsprop = fsProps[path];
            mnt = fsMountPoints[path];
        }
        return rc;
    }
    // This question and the next one are answered from plain flags and not logged, so they do not
    // show up in a test's list of calls.
    bool isExpandable(const FileSystemProp&) override { return expandable; }
    bool multiDiskVolumeSupported(const FileSystemProp&) override { return multiDisk; }
    int findVolumeUuid(const std::string& path, std::string& uuid, bool) override
    {
        log("findVolumeUuid " + path);
        auto it = volumeUuids.find(path);
        // The fallback contains the path, so a test can tell which component was asked without
        // filling the table: /data1 gives uuid-of:/data1. The uuid is set on a scripted failure as
        // well.
        uuid = it != volumeUuids.end() ? it->second : "uuid-of:" + path;
        return result("findVolumeUuid");
    }
    void createVolConfigFile(std::string& path, uint64_t size) override
    {
        // There is no return value to script, so the logged line is the one trace of this call.
        log("createVolConfigFile " + path + " " + std::to_string(size));
    }
    int fetchPartition(StagingVolumeDetails svd, const PartitionProp& pp, std::string& partDev, bool, bool& makeFs,
                       bool& extendFs, bool&, bool unmap, const std::string& job) override
    {
        // Records the length and the zpool flag as the caller had set them by now, which lets a
        // test prove that they were set before this step. Size 1000 with the flag set logs
        // "fetchPartition stg 1000 job=Job_42 zpool=1".
        log("fetchPartition " + svd.getUuid() + " " + std::to_string(pp.getLength()) + (unmap ? " unmap" : "") +
            " job=" + job + " zpool=" + (svd.getZpool() ? "1" : "0"));
        int rc = result("fetchPartition");
        // On failure the device name and both flags keep the caller's values.
        if (rc == 0) {
            partDev = partitionDevice;
            makeFs = partitionMakeFs;
            extendFs = partitionExtendFs;
        }
        return rc;
    }
    int extendFS(const std::string& dev, const std::string& src, const FileSystemProp& in,
                 FileSystemProp& out) override
    {
        // As on the host: the extension reports nothing back in `out`.
        (void)out;
        // An empty label leaves two spaces in a row, which expectations have to repeat.
        log("extendFS " + dev + " " + src + " " + in.getDisplayName());
        return result("extendFS");
    }
    int makeFS(std::string& dev, const std::string& label, const FileSystemProp& in, FileSystemProp& out,
               bool canRetry) override
    {
        log("makeFS " + dev + " " + label + " " + in.getDisplayName() + (canRetry ? " retry" : ""));
        int rc = result("makeFS");
        if (rc == 0) {
            // Reports the requested properties back as what was made. An empty type becomes ufs,
            // so a test can check that a caller which named no type takes over the one reported
            // here. Nothing is written on failure.
            out = in;
            if (out.getDisplayName().empty())
                out.setDisplayName("ufs");
            if (!makeFsDevice.empty())
                dev = makeFsDevice;
        }
        return rc;
    }

    // ---- LUNs and locks
    int lockDeviceManagerShared() override
    {
        log("lockDeviceManagerShared");
        int rc = result("lockDeviceManagerShared");
        // A refused lock leaves the flag down, so a removal attempted anyway would be logged as
        // unlocked.
        if (rc == 0)
            locked = true;
        return rc;
    }
    int unlockDeviceManager() override
    {
        log("unlockDeviceManager");
        // Clears the flag whatever its state was. This call has no script, so an unlock without a
        // matching lock shows in the log alone.
        locked = false;
        return 0;
    }
    int removeLun(std::vector<LunDesc>& luns, const std::vector<SanPortDetails>&, bool stale, bool unmount,
                  bool permanent, bool ignoreDeps, bool migrate) override
    {
        // The five digits follow the argument order stale, unmount, permanent, ignoreDeps,
        // migrate, so 11000 means stale and unmount. The last word is the lock state at the moment
        // of the call.
        log("removeLun" + ids(luns) + flags({stale, unmount, permanent, ignoreDeps, migrate}) +
            (locked ? " locked" : " unlocked"));
        return result("removeLun");
    }
    int unmountLun(std::vector<LunDesc>& luns, std::vector<std::string>&) override
    {
        // Unlike removeLun, this line does not tell the lock state.
        log("unmountLun" + ids(luns));
        return result("unmountLun");
    }
    int removeUnmountedEmptyDirectories() override
    {
        log("removeUnmountedEmptyDirectories");
        return 0;
    }
    int scanLuns(std::vector<ScanMap>& scanMap, bool&, const std::vector<SanPortDetails>&,
                 const std::vector<SanPortDetails>& hostPorts, bool online, bool enumerate, int retries) override
    {
        std::string line = "scanLuns";
        for (const ScanMap& m : scanMap)
            line += " " + m.lunDesc_.lunUuid + "/" + std::to_string(m.lunDesc_.lunIdType) + "/" + m.lunDesc_.lunLocalId;
        // A LUN is written as uuid/id type/local id, with the last part empty when there is none,
        // as in 6D0C4E2A/0/. The two digits are online and then enumerate.
        line += std::string(locked ? " locked" : " unlocked") + " hostports=" + std::to_string(hostPorts.size()) +
                flags({online, enumerate}) + " retries=" + std::to_string(retries);
        log(line);
        // A scripted failure returns before any device is filled in, so it tests the caller with
        // an untouched scan map.
        int rc = result("scanLuns");
        if (rc != 0)
            return rc;
        // The loop stops at the first entry it cannot resolve, so entries before it already carry
        // their device when 5375 or 5377 is returned. Entries with the same LUN id get the same
        // device.
        for (ScanMap& m : scanMap) {
            if (m.lunDesc_.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER)
                return 5375;  // only NAA identifiers are scanned for
            auto it = devices.find(m.lunDesc_.lunUuid);
            if (it == devices.end())
                return 5377;
            m.device_ = it->second;
        }
        return 0;
    }

    // ---- NAS
    int hasNFSPackges() override
    {
        log("hasNFSPackges");
        return result("hasNFSPackges");
    }
    int hasNFSConnectivity(const std::string& server) override
    {
        log("hasNFSConnectivity " + server);
        return result("hasNFSConnectivity");
    }

    // ---- mounting
    using DefaultVdsManager::mountDev;
    // The using declaration above keeps the base overloads callable, as an override declared here
    // would otherwise hide them. Both overrides draw from the mountDev script, but this one logs
    // as mountDev and the metadata form as mountMeta, so callsOf can tell them apart.
    int mountDev(const std::string& dev, std::vector<std::string>& mps, const std::string& logVolume,
                 const std::string& job, const FileSystemProp&, bool) override
    {
        log("mountDev " + dev + join(mps) + " log=" + logVolume + " job=" + job);
        return result("mountDev");
    }
    int mountDev(std::string& volMeta, std::vector<std::string>& mps, std::vector<std::string>&,
                 const std::string& logVolume, const std::string& job, bool wantDL) override
    {
        XmlCommandPtr md(XmlCommand::deserialize(volMeta));
        // Metadata that does not parse is logged with a question mark as its name, so the call is
        // still recorded.
        std::string name = md ? md->optValue("volName", "?") : "?";
        log("mountMeta " + name + join(mps) + " log=" + logVolume + " job=" + job + (wantDL ? " dl" : ""));
        // Kept even when the scripted mount fails; the next mount from metadata overwrites it.
        lastMountedMetadata = volMeta;
        return result("mountDev");
    }
    int prepareForMount(std::vector<std::string>& mps, std::vector<std::string>&) override
    {
        log("prepareForMount" + join(mps));
        return result("prepareForMount");
    }
    int unmountMntpt(const std::string& mntpt, bool deleteAll, bool force) override
    {
        // The digits are deleteAll and then force.
        log("unmountMntpt " + mntpt + flags({deleteAll, force}));
        return result("unmountMntpt");
    }
    int unmountZFS(std::string&) override
    {
        log("unmountZFS");
        // Without a script this answers 5518, where the other scripted operations fall back to 0.
        // A test that wants the ZFS unmount to succeed has to queue a 0.
        return result("unmountZFS", 5518);
    }
    int lockDev(const std::string& dev, void*&) override
    {
        log("lockDev " + dev);
        return result("lockDev");
    }
    int unlockDev(const std::string& dev, void*&) override
    {
        log("unlockDev " + dev);
        return result("unlockDev");
    }
    int getNextFreeMountPoint(const std::string& prefix, std::string& mp) override
    {
        log("getNextFreeMountPoint " + prefix);
        // The first call with prefix Staging gives /kdr/mnt/Staging_mountpoint_1, and with an
        // empty prefix /kdr/mnt/mountpoint_1. The counter moves on even if the result is a
        // scripted failure, so a later number may follow a gap.
        mp = "/kdr/mnt/" + (prefix.empty() ? std::string() : prefix + "_") + "mountpoint_" +
             std::to_string(++mountPointSeq);
        return result("getNextFreeMountPoint");
    }
    int getNextFreeClusterMountPoint(const std::string& prefix, std::string src, std::string&) override
    {
        log("getNextFreeClusterMountPoint " + prefix + " " + src);
        // The mount point argument is not written, even on success.
        return result("getNextFreeClusterMountPoint");
    }
    int releaseMountPoint(std::string mp, bool force, std::string job, std::string dir) override
    {
        // Force, job and directory appear when they are given, so a plain release logs just the
        // path.
        log("releaseMountPoint " + mp + (force ? " force" : "") + (job.empty() ? "" : " job=" + job) +
            (dir.empty() ? "" : " dir=" + dir));
        return result("releaseMountPoint");
    }
    int exportVolume(const std::string& uuid) override
    {
        log("exportVolume " + uuid);
        return result("exportVolume");
    }
    int importVolume(const std::string&) override
    {
        log("importVolume");
        return result("importVolume");
    }

    // ---- metadata
    using DefaultVdsManager::getFsMetadata;
    int getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                      const std::vector<DiskMapDetails>& maps, std::string& out) override
    {
        std::string line = "getFsMetadata " + volPath + " mnt=" + mntpt + " fs=" + fsprop.getDisplayName();
        for (const auto& m : maps)
            line += " " + m.getCompUuid() + "/" + m.getLunId();
        log(line);
        int rc = result("getFsMetadata");
        // By default a failure leaves the output alone. The partial element written for
        // firstStageOnFailure has no volName, so getVolumeDetailsFromMetadata below refuses it
        // with 5189.
        if (rc != 0) {
            // As the device manager: the file-system attributes written before the
            // provider's part failed.
            if (firstStageOnFailure)
                out = "<logicalVolume fsType=\"" + fsprop.getDisplayName() + "\" mountPoint=\"" + mntpt + "\"/>";
            return rc;
        }
        // A text from the table is returned as it stands, even where its mount point or type
        // disagrees with the arguments, so a test can see whether the caller corrects it. Without
        // an entry the element is built from the arguments.
        auto it = metadata.find(volPath);
        if (it != metadata.end()) {
            out = it->second;
        } else {
            XmlCommand lv("logicalVolume", 0u);
            lv.addAttr("volName", volPath);
            lv.addAttr("mountPoint", mntpt);
            lv.addAttr("fsType", fsprop.getDisplayName());
            lv.addAttr("mountOptions", fsprop.getMountOptions());
            out = lv.serialize(false);
        }
        return 0;
    }
    // Uses neither log nor script but parses the text. Anything other than a logicalVolume element
    // with a non-empty volName returns 5189 before d is touched; other attributes that are missing
    // become empty strings or false.
    int getVolumeDetailsFromMetadata(const std::string& xml, VolumeDetails& d) override
    {
        XmlCommandPtr md(XmlCommand::deserialize(xml));
        if (!md || md->name != "logicalVolume" || md->optValue("volName", "").empty())
            return 5189;
        d.setSourceXml(xml);
        d.setVolUuid(md->optValue("volName", ""));
        d.setMountPoint(md->optValue("mountPoint", ""));
        d.setLogVolume(md->optValueBool("isLogVolume", false));
        d.setLogvolUuid(md->optValue("logVolumeUniqueId", ""));
        d.setUniqueId(md->optValue("uniqueId", ""));
        d.setLvmType(md->optValue("lvmType", ""));
        FileSystemProp fs;
        fs.setDisplayName(md->optValue("fsType", ""));
        fs.setMountOptions(md->optValue("mountOptions", ""));
        d.setFsProp(fs);
        return 0;
    }
    // Affected when every "hostObject" of the metadata names a mapped component.
    int updateVolumeWithLunMaps(std::string& md, std::vector<DiskMapDetails>& lunmaps,
                                std::map<std::string, std::string>&, bool& affected) override
    {
        XmlCommandPtr root(XmlCommand::deserialize(md));
        // The metadata is parsed ahead of this line because the line names the volume; text that
        // does not parse logs an empty name.
        log("updateVolumeWithLunMaps " + (root ? root->optValue("volName", "") : std::string()));
        int rc = result("updateVolumeWithLunMaps");
        if (rc != 0)
            return rc;
        // Reached after a successful script result, so on a scripted failure the caller's value
        // stays. Metadata that does not parse ends as success and not affected.
        affected = false;
        if (!root)
            return 0;
        bool all = true;
        bool any = false;
        // findChild starts the walk and findNext goes on from it on the same root, so the loop
        // body must not begin another search on root.
        for (XmlCommand* h = root->findChild("hostObject"); h != nullptr; h = root->findNext()) {
            any = true;
            std::string id = h->optValue("uniqueId", "");
            bool mapped = false;
            for (const auto& m : lunmaps)
                mapped = mapped || m.getCompUuid() == id;
            all = all && mapped;
        }
        // At least one hostObject is required, or metadata without any would count as affected.
        // With objects A and B and a map for A alone, any is true but all is false, so the volume
        // is not affected.
        affected = any && all;
        return 0;
    }
    int scanVolumeAndUpdateMetadata(std::string&, std::string& voluuid, std::string& mp,
                                    std::map<std::string, FILE*>, bool&, bool mounted,
                                    const std::vector<SanPortDetails>&, const std::vector<SanPortDetails>&,
                                    const std::string&, const std::vector<std::string>&, const bool& never,
                                    bool) override
    {
        log("scanVolumeAndUpdateMetadata " + voluuid + (mounted ? " mounted" : "") + (never ? " never" : ""));
        if (!scanMountPoint.empty())
            mp = scanMountPoint;
        // The mount point has been replaced by now, so it changes on a scripted failure too.
        return result("scanVolumeAndUpdateMetadata");
    }
    int removeVolume(const std::string&) override
    {
        log("removeVolume");
        return result("removeVolume");
    }
    int removeLuns(const std::string&, const std::vector<SanPortDetails>&, bool, bool) override
    {
        log("removeLuns");
        return result("removeLuns");
    }
    int fetchMountOptions(const std::string&, const std::string& opts, const NameValueCollection&,
                          const std::string& prefix, const std::string& postfix, const bool& mapOnlyPerImage,
                          std::vector<std::string>&, bool&, bool&) override
    {
        log("fetchMountOptions " + opts + " prefix=" + prefix + " postfix=" + postfix +
            (mapOnlyPerImage ? " maponly" : ""));
        return result("fetchMountOptions");
    }
    int fetchMountOptions(const std::string&, std::vector<std::string> volmap, const std::string&,
                          std::vector<std::string>&, bool usesrc, bool&) override
    {
        // Logged and scripted under a name of its own, so the two overloads can be given different
        // results. Of the map, just the number of entries is recorded.
        log("fetchVolmapMountOptions " + std::to_string(volmap.size()) + (usesrc ? " usesrc" : ""));
        return result("fetchVolmapMountOptions");
    }
    int getVolumeConfigFiles(const std::string& vol, std::multimap<std::string, FILE*>& files) override
    {
        log("getVolumeConfigFiles " + vol);
        int rc = result("getVolumeConfigFiles");
        // The stream comes from tmpfile and is not kept here, so closing it falls to whoever
        // receives the map; closing it also deletes the file.
        if (rc == 0)
            files.emplace(vol + ".conf", tmpfile());
        return rc;
    }
    int findLunExtents(const std::string& path, std::vector<LunExtent>& out, std::vector<LunDesc>&, bool) override
    {
        log("findLunExtents " + path);
        int rc = result("findLunExtents");
        // Extents are appended, so whatever the caller's list already held stays in front of them.
        if (rc == 0)
            for (const auto& e : extents[path])
                out.push_back(e);
        return rc;
    }
    int doSnapshot(const std::string& vol, const std::string&, std::string&, std::string&, DATA_MOVEMENT_MODE, bool,
                   uint32_t space) override
    {
        log("doSnapshot " + vol + " space=" + std::to_string(space));
        return result("doSnapshot");
    }
    int deleteSnapshot(const std::string& snap, const FileSystemProp&) override
    {
        log("deleteSnapshot " + snap);
        return result("deleteSnapshot");
    }

    int findDisksOfVolume(const std::string& vol, std::set<std::string>& disks) override
    {
        log("findDisksOfVolume " + vol);
        // The name is derived from the volume, so /dev/x gives disk-of:/dev/x. It is inserted
        // before the result is drawn and therefore also on a scripted failure.
        disks.insert("disk-of:" + vol);
        return result("findDisksOfVolume");
    }
    int setUniqueDiskSignature(const std::string& disk) override
    {
        log("setUniqueDiskSignature " + disk);
        return result("setUniqueDiskSignature");
    }
    int removeVolumeLv(const std::string& dev) override
    {
        log("removeVolumeLv " + dev);
        return result("removeVolumeLv");
    }

    std::string lastMountedMetadata;
    std::string scanMountPoint;  // scanVolumeAndUpdateMetadata sets the mount point when not empty

protected:
    // For managers that record more operations. Copy threads of a test call in at the
    // same time.
    void log(const std::string& line)
    {
        // The lock covers the append alone. Because log and result take it separately, the order
        // of lines from several threads need not match the order in which scripted results were
        // handed out.
        std::lock_guard<std::mutex> lock(recordMutex_);
        calls.push_back(line);
    }
    int result(const std::string& op, int fallback = 0)
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // The lookup creates an empty queue for an operation that was not scripted, so it changes
        // the map and needs the lock even when the fallback is returned.
        auto& q = script_[op];
        if (q.empty())
            return fallback;
        int r = q.front();
        q.pop_front();
        return r;
    }
    // Puts a space before each id, so the text can follow the operation name directly and an empty
    // list adds nothing.
    static std::string ids(const std::vector<LunDesc>& luns)
    {
        std::string s;
        for (const auto& l : luns)
            s += " " + l.lunUuid;
        return s;
    }
    static std::string join(const std::vector<std::string>& v)
    {
        std::string s;
        for (const auto& x : v)
            s += " " + x;
        return s;
    }
    static std::string flags(std::initializer_list<bool> fs)
    {
        // One leading space and then a digit per flag without separators: {true, false} becomes a
        // space and 10.
        std::string s = " ";
        for (bool f : fs)
            s += f ? "1" : "0";
        return s;
    }

private:
    std::mutex recordMutex_;
    std::map<std::string, std::deque<int>> script_;
    // Not owned. It must outlive this object, and managers have to be destroyed in the reverse
    // order of their creation, as nested locals are, or one that is already gone would be
    // installed again.
    VdsManager* previous_;
};

// Binds a job named `name` to the calling thread for the object's life.
class TestJobSession : public StubJobSession {
public:
    // The base is built before the member, so the registration is given a finished stub session;
    // on destruction the registration goes first, while that session still exists.
    explicit TestJobSession(const std::string& name) : StubJobSession(name), registration_(this) {}

private:
    Registration registration_;
};
