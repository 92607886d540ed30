// The boot-time ASM initialiser.

#include "framework/src/asminit/InitializeASM.h"

#include <ace/Thread.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/solaris/ASMService.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/TreeFiles.h"
#include "qrn/common/utils/TrustedPath.h"

boost::scoped_ptr<InitializeASM> InitializeASM::monitor;

const char* const InitializeASM::kCrsDependencyTrack = "/kdr/touch/.crs_dependency_track";

namespace {

const char* const kFn = "doinitialize";
const unsigned kSleepStep = 15;

// Guards stopping, running, runHandle and joinable; all four are read and written under it.
std::mutex stateMutex;
// Signals two events, a stop request and the end of a run, so waiters test their own condition and
// notify_all wakes both kinds.
std::condition_variable stateChanged;
bool stopping = false;
int running = 0;
// The run's thread, joined once it has ended: its own end (what the thread-specific data
// of the libraries it used frees) comes before the agent's.
ACE_hthread_t runHandle{};
bool joinable = false;

bool stopRequested()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return stopping;
}

#define INIT_LOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

// format needs two %s, for the function name and the group. Groups already mounted are passed
// over, so a name in both of the caller's lists is not mounted twice; a failed mount is logged and
// the rest go on.
void mountAll(const std::set<std::string>& names, const char* format)
{
    ASMInstance& asmi = ASMInstance::instance();
    for (const std::string& dg : names) {
        if (asmi.isDiskgroupMounted(dg, ""))
            continue;
        if (asmi.mountDiskgroup(dg) != 0)
            INIT_LOG(KELDORA_WARN, format, kFn, dg);
    }
}

// The count drops under the mutex after the run's work, and nothing after that takes the mutex
// again; this is what lets others join the thread while they hold it.
void* runThread(void* object)
{
    InitializeASM::run(object);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        --running;
    }
    stateChanged.notify_all();
    return nullptr;
}

}  // namespace

// Starts at most one run at a time. The mutex is held to the return, so the new thread cannot
// lower running before runHandle and joinable are set.
bool InitializeASM::runinitialize()
{
    if (!monitor)
        monitor.reset(new InitializeASM());
    const long flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED;
    std::lock_guard<std::mutex> lock(stateMutex);
    if (running != 0) {
        INIT_LOG(KELDORA_WARN, "%s: the ASM initializer runs already\n", "runinitialize");
        return true;
    }
    if (joinable) {
        // An ended run that nobody joined is collected first, or the spawn would overwrite its
        // handle.
        ACE_Thread::join(runHandle);
        joinable = false;
    }
    ++running;
    if (ACE_Thread::spawn(&runThread, monitor.get(), flags, nullptr, &runHandle) != 0) {
        INIT_LOG(KELDORA_WARN, "%s: Failed to start the ASM initializer thread\n", "runinitialize");
        // No thread will lower the count, so it is taken back here; otherwise waitForEnd would
        // wait in vain and later calls would start nothing.
        --running;
        return true;
    }
    joinable = true;
    return true;
}

// Takes effect at the checks in doinitialize and wakes its wait for ASM at once; a call under way,
// and the mounts after the last check, run to their end.
void InitializeASM::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        stopping = true;
    }
    stateChanged.notify_all();
}

// True at once when no run is active, false when limit passes first. The thread is not joined
// here; that is left to joinEnded.
bool InitializeASM::waitForEnd(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, limit, [] { return running == 0; });
}

// Does nothing while a run is active, so waitForEnd has to answer true first; a second call finds
// joinable false and returns.
void InitializeASM::joinEnded()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (running != 0 || !joinable)
        return;
    // The run has signalled its end: what is left of its thread is its return.
    ACE_Thread::join(runHandle);
    joinable = false;
}

int InitializeASM::run(void* /*object*/)
{
    doinitialize();
    return 0;
}

// Prepares the disks of unmounted disk groups, waits for ASM, puts back the clusterware settings
// and mounts the groups. Failures on single disks or groups are logged and the rest goes on;
// without the device list or the grid owner it ends.
void InitializeASM::doinitialize()
{
    OsdepVdsManager& dm = KeldoraSingleton<OsdepVdsManager>::ref();
    ASMInstance& asmi = ASMInstance::instance();

    dm.loadLunidsTrack();
    const bool trackingFileUpdated = dm.isLunidsTrackUpdated();
    // With the tracking list already filled, a host without ASM needs no device scan. Otherwise
    // the scan runs regardless, since the list has to be filled, and the same test follows it.
    if (trackingFileUpdated && !asmi.hasASMIndication()) {
        INIT_LOG(KELDORA_INFO, "%s: Skipping ASM initialize as ASM is not configured on this host\n", kFn);
        return;
    }

    std::map<std::string, LunDesc> lunDescMap;
    if (dm.fetchKdrDevices(lunDescMap, true, !trackingFileUpdated) != 0) {
        INIT_LOG(KELDORA_WARN, "%s: Failed to fetch Keldora disks\n", kFn);
        return;
    }
    INIT_LOG(KELDORA_INFO, "%s: Found %d devices in Keldora disk list\n", kFn, static_cast<int>(lunDescMap.size()));

    if (!trackingFileUpdated) {
        std::vector<std::string> ids;
        for (const auto& entry : lunDescMap)
            ids.push_back(entry.second.lunUuid);
        // The mark is set only after the ids were added, so a failed add leaves it unset.
        if (dm.addLunidTrack(ids) != 0)
            INIT_LOG(KELDORA_WARN, "%s: Failed to add luns found during connector restart to tracking list", kFn);
        else if (dm.setLunidsTrackUpdated() != 0)
            INIT_LOG(KELDORA_WARN, "%s: Failed to create lunid track update file", kFn);
    }

    if (!asmi.hasASMIndication()) {
        INIT_LOG(KELDORA_INFO, "%s: Skipping ASM initialize as ASM is not configured on this host\n", kFn);
        return;
    }
    if (stopRequested())
        return;

    uid_t user = 0;
    gid_t group = 0;
    if (asmi.getGridOwner(user, group) != 0) {
        INIT_LOG(KELDORA_WARN, "%s: Failed to get grid owner details of ASM\n", kFn);
        return;
    }

    std::set<std::string> dgList;
    std::map<std::string, LunDesc> asmlunDescMap;
    std::vector<LunDesc> asmLunDescList;
    for (const auto& entry : lunDescMap) {
        std::string partition;
        // The device manager lists whole disks; their user partition is found from a slice.
        const bool wholeDisk = !entry.first.empty() && std::isdigit(static_cast<unsigned char>(entry.first.back())) &&
                               entry.first.find_last_of("sp") < entry.first.find_last_of('d');
        // For /dev/rdsk/c0t1d0 the last "s" or "p" is in "rdsk", before the last "d", so it is a
        // whole disk and c0t1d0s0 is looked up; in c0t1d0s6 the "s" comes after it and the name is
        // used unchanged.
        if (dm.getUserPartition(wholeDisk ? entry.first + "s0" : entry.first, partition) != 0) {
            INIT_LOG(KELDORA_WARN, "%s: Failed to get user partition for %s\n", kFn, entry.first);
            continue;
        }
        INIT_LOG(KELDORA_INFO, "%s: Checking ASM diskgroup header on %s\n", kFn, partition);
        const std::string dg = asmi.getDeviceDiskgroup(partition);
        if (dg.empty())
            continue;
        // Disks of a mounted group are left alone; if ASM is down, every group found is taken as
        // unmounted.
        if (asmi.isASMRunning() && asmi.isDiskgroupMounted(dg, ""))
            continue;
        dgList.insert(dg);
        INIT_LOG(KELDORA_INFO, "%s: Added ASM disk %s for prepare\n", kFn, partition);
        asmlunDescMap[partition] = entry.second;
        asmLunDescList.push_back(entry.second);
    }

    std::map<std::string, LunDesc> blockDevMap;
    if (dm.findAllDevices(asmLunDescList, blockDevMap, true) != 0)
        INIT_LOG(KELDORA_WARN, "%s: Failed to find block devices for ASM disks\n", kFn);

    if (stopRequested())
        return;
    std::set<std::string> unmounteddgList;
    for (const auto& entry : asmlunDescMap) {
        if (ASMService::instance().prepareVolume(entry.first, entry.second, user, group, true, unmounteddgList,
                                                 blockDevMap) != 0)
            INIT_LOG(KELDORA_WARN, "%s: Failed to prepare volume %s for ASM operations\n", kFn, entry.first);
    }

    const int timeout = KeldoraSingleton<ConnectorConfig>::ref().get<int>(ConnectorConfig::ASM_INITIALIZE_TIMEOUT);
    // Counts whole steps: a timeout of 40 allows waits at 0, 15 and 30, so 45 seconds in all
    // before scaling; 0 means no wait. Running out of time is no error, the steps below go on.
    for (int waited = 0; !asmi.isASMRunning() && waited < timeout; waited += kSleepStep) {
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            if (stateChanged.wait_for(lock, Clock::scaled(std::chrono::seconds(kSleepStep)), [] { return stopping; }))
                return;
        }
        INIT_LOG(KELDORA_INFO, "%s: Sleep %d seconds when waiting for ASM to come online", kFn,
                 static_cast<int>(kSleepStep));
    }

    if (stopRequested())
        return;
    // ASM discovers only disks that match its disk string, so the pattern goes in ahead of the
    // mounts.
    const int rc = asmi.addDiskstring(std::string(ASMService::KDR_ASM_DEVPATH) + "*", false);
    if (rc != 0)
        INIT_LOG(KELDORA_WARN, "%s: Failed to add disk string to ASM with error %d\n", kFn, rc);

    // Without ASM the clusterware takes no setting back, and the file is the only record
    // of the originals: it stays for the next start.
    if (asmi.isASMRunning())
        cleanupCRSDependencies();
    else
        INIT_LOG(KELDORA_WARN, "%s: ASM is not running, %s is kept for the next start\n", "cleanupCRSDependencies",
                 kCrsDependencyTrack);

    mountAll(unmounteddgList, "%s: Failed to mount disk group %s after recreating links\n");
    mountAll(dgList, "%s: Failed to mount disk group %s after creating links\n");
}

// Replays the recorded settings line by line, then removes the file. The read and the removal both
// go through the folder descriptor dir, so they act on the same folder even if the path changes
// meanwhile.
void InitializeASM::cleanupCRSDependencies(const std::string& track)
{
    static const char* const fn = "cleanupCRSDependencies";
    // A backup that starts meanwhile appends its record only after the file is gone.
    std::lock_guard<std::mutex> lock(ASMInstance::crsDependencyTrackMutex());
    // Written as root by the backups, only into a folder of root's that others may not
    // write: a file anyone else could have put there is no record of ours.
    std::string name, text;
    const kdrtree::Fd dir(trusted_path::openParent(track, name, false));
    struct stat st;
    if (!dir.IsValid() || ::fstat(dir, &st) != 0 || !kdrtree::readFileAt(dir, name, text)) {
        if (errno == ENOENT)
            INIT_LOG(KELDORA_INFO, "%s: %s not found, no need to perform CRS dependency cleanup.", fn, track);
        else
            INIT_LOG(KELDORA_WARN, "%s: %s is no file to read (%s), not replayed\n", fn, track, std::strerror(errno));
        return;
    }
    // st is the status of the folder, not the file. On this return the file stays where it is.
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) {
        INIT_LOG(KELDORA_WARN, "%s: %s is in a folder others may write, not replayed\n", fn, track);
        return;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        // Database names may hold "_" themselves: the name ends where the type written
        // with it begins, so ORCL_B's line is never read as one of ORCL.
        size_t underscore = std::string::npos;
        // npos is the largest size_t, so min keeps the earliest marker found.
        // ORCL_B_START_DEPENDENCY=x is cut at 6 into ORCL_B and _START_DEPENDENCY=x.
        for (const char* type : {"_START_DEPENDENCY=", "_STOP_DEPENDENCY="})
            underscore = std::min(underscore, line.find(type));
        // With neither marker, the first "_" ends the name: ORCL_X=1 gives ORCL.
        if (underscore == std::string::npos)
            underscore = line.find('_');
        if (underscore == std::string::npos)
            continue;
        const std::string database = line.substr(0, underscore);
        const std::string rest = line.substr(underscore);
        INIT_LOG(KELDORA_INFO, "%s: CRS processing dependency track  %s", fn, rest);
        const size_t eq = rest.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string type = rest.substr(0, eq);
        INIT_LOG(KELDORA_INFO, "%s: CRS dependency type: %s", fn, type);
        // Only the first "=" splits, so a setting may hold more of them.
        const std::string setting = rest.substr(eq + 1);
        INIT_LOG(KELDORA_INFO, "%s: CRS %s reset for db %s with original dependency %s\n", fn, type, database,
                 setting);
        ASMInstance::instance().setCRSDependency(database, setting);
    }
    ::unlinkat(dir, name.c_str(), 0);
}
