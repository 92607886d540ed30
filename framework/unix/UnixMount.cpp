// Mounting a volume from its metadata on the first mount point that works, and the
// patient unmount of a busy mount point.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <strings.h>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using unix_text::kNotXml;
using unix_text::kXmlContent;

namespace {

constexpr int kNoMountPoints = 5380;
constexpr int kUnmountFailed = 5386;
// Each failed attempt in unmountMntpt is followed by 12 seconds of sleep, so six of them spread
// over 72 seconds.
constexpr int kAttemptsPerWait = 6;

// An unused candidate directory goes; only an empty one can.
void removeCandidate(const std::string& dir) {
    int exitcode = 0;
    // The exit code is not read: a directory that rmdir refuses simply stays.
    unix_text::runRmdir(dir, exitcode);
}

// Two spellings of one mount point: slashes doubled or at the end do not count.
bool sameMountPath(const std::string& a, const std::string& b) {
    // Compares text only and follows no links: "//mnt//a/" and "/mnt/a" are equal. The size tests
    // below keep "/" from shrinking to nothing.
    std::string x = unix_text::collapseSlashes(a), y = unix_text::collapseSlashes(b);
    while (x.size() > 1 && x.back() == '/') x.pop_back();
    while (y.size() > 1 && y.back() == '/') y.pop_back();
    return x == y;
}

}  // namespace

// Each call opens the table anew, so a walk starts at the first entry and sees mounts made since
// the last one. The caller owns the object.
std::unique_ptr<FSMntEnt> UnixVdsManager::mountTable() { return std::unique_ptr<FSMntEnt>(new FSMntEnt()); }

// With several mounts of one device the first in table order wins; an empty string means none was
// found.
std::string UnixVdsManager::getDevMountpoint(std::string dev) {
    const std::vector<std::string> points = mountPointsOf(dev);
    return points.empty() ? std::string() : points.front();
}

// Lists mount points in table order, leaving out the entries FSMntEnt skips. An empty list can
// also mean that the table could not be opened.
std::vector<std::string> UnixVdsManager::mountPointsOf(const std::string& special) {
    std::vector<std::string> out;
    // "srv:/x/" and "srv:/x" name one share: a slash at the end counts on neither side.
    std::string wanted = special;
    if (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, sp;
    bool network = false;
    while (table->nextMntEnt(mp, sp, network)) {
        if (mp.empty() || sp.empty()) continue;
        if (sp.size() > 1 && sp.back() == '/') sp.pop_back();
        if (sp == wanted) out.push_back(mp);
    }
    return out;
}

namespace {
// gMounting holds the specials a live SpecialMountGuard has claimed. The mutex protects the set,
// and the condition variable tells waiters that a claim has ended.
std::mutex gMountingMutex;
std::condition_variable gMountingDone;
std::set<std::string> gMounting;
}  // namespace

// Lets one holder at a time work on a special, while other specials go on in parallel. Specials
// are compared by their exact text. A thread that already holds a guard must not take a second one
// for the same special: it would wait for itself forever.
UnixVdsManager::SpecialMountGuard::SpecialMountGuard(const std::string& special) : special_(special) {
    std::unique_lock<std::mutex> g(gMountingMutex);
    // The condition is tested again under the lock after each wakeup, so of several waiters for
    // one special only the first to get the lock goes on.
    gMountingDone.wait(g, [&] { return gMounting.count(special_) == 0; });
    gMounting.insert(special_);
}

UnixVdsManager::SpecialMountGuard::~SpecialMountGuard() {
    {
        std::lock_guard<std::mutex> g(gMountingMutex);
        gMounting.erase(special_);
    }
    // Waiters for different specials share one condition variable. Waking a single one could pick
    // a thread whose special is still claimed and leave the right one asleep.
    gMountingDone.notify_all();
}

// Finds where a mount really landed by comparing the mount points of the special with those in
// `before`, which must be taken ahead of the mount. With {"/a"} before and {"/a", "/b"} now, "/b"
// is the new one. False means nothing new, or one new mount in the right place.
bool UnixVdsManager::undoMisplacedMount(const std::string& special, const std::vector<std::string>& before,
                                        const std::string& mntpt, const FolderId& id,
                                        const std::function<void(const std::string&)>& unmount) {
    std::vector<std::string> fresh;
    for (const std::string& mp : mountPointsOf(special))
        if (std::find(before.begin(), before.end(), mp) == before.end()) fresh.push_back(mp);
    if (fresh.empty()) return false;
    // The path alone does not settle it: the table may show the expected name although the folder
    // was exchanged, so mountPointCovered must agree for the same folder id.
    if (fresh.size() == 1 && sameMountPath(fresh.front(), mntpt) && mountPointCovered(mntpt, id)) return false;
    for (const std::string& mp : fresh) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Mount point %s was replaced while %s was mounted on it: the mount landed on %s, unmounting it", mntpt,
                special, mp);
        if (unmount) {
            unmount(mp);
        } else {
            // By the special, which names this mount alone unless it was mounted before.
            const std::string what = before.empty() && fresh.size() == 1 ? special : mp;
            // The table decides success, not the exit code: the forced umount runs only if mp is
            // still listed after the plain one. Quoting keeps a name with spaces one shell word.
            for (const char* cmd : {"umount ", "umount -f "}) {
                int exitcode = 0;
                UnixUtils::instance().runPopenCmd(cmd + EscapeHelper::shellQuote(what) + " 2>&1", exitcode);
                const std::vector<std::string> now = mountPointsOf(special);
                if (std::find(now.begin(), now.end(), mp) == now.end()) break;
            }
        }
        // Read again because the callback returns no result, and so that both ways of unmounting
        // are judged alike.
        const std::vector<std::string> now = mountPointsOf(special);
        if (std::find(now.begin(), now.end(), mp) != now.end())
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s is still mounted on %s: it could not be unmounted",
                    special, mp);
    }
    // True even when an unmount failed, which only the log shows: it tells that the mount did not
    // end up as asked.
    return true;
}

// The path must match the table's text exactly, so "/x/" does not find "/x". Empty when there is
// no entry.
std::string UnixVdsManager::getMountpointDev(std::string mntpnt) {
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, sp;
    bool network = false;
    while (table->nextMntEnt(mp, sp, network))
        if (!mp.empty() && !sp.empty() && mp == mntpnt) return sp;
    return std::string();
}

// Tries the candidates in order through the mountDev overload for a single device. On success
// vecMountPoints is cut down to the one used and volMeta gains the mount point; if all fail, the
// last candidate's error is returned and the list stays whole.
int UnixVdsManager::mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints,
                             std::vector<std::string>& mountDirs, const std::string& logVolume,
                             const std::string& jobName, bool /*wantDriveLetter*/) {
    if (vecMountPoints.empty()) return kNoMountPoints;
    VolumeDetails details;
    int rc = getVolumeDetailsFromMetadata(volMeta, details);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "mountDev - Failed to get volume details from metadata for mounting %s", volMeta);
        return rc;
    }
    std::string used;
    // An unused candidate goes, unless it is a folder of the user's that was there before.
    const auto drop = [this](const std::string& candidate) {
        if (isFoundDir(candidate)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "mountDev - %s was there before the mount, it stays",
                    candidate);
            return;
        }
        // rmdir keeps the last name, not the way to it: a link swapped in on the way (the
        // reason the mount may have been refused) leaves the folder where it is.
        const size_t up = candidate.rfind('/');
        // The part before the last slash is the parent: "/mnt/x" gives "/mnt", and "/x" gives "/"
        // since the slash is at 0. A name without a slash has no parent to check and is left
        // alone.
        if (up == std::string::npos || !reachedByRootsLinks(up == 0 ? "/" : candidate.substr(0, up), candidate))
            return;
        removeCandidate(candidate);
        forgetJudgedDir(candidate);
    };
    for (const std::string& named : vecMountPoints) {
        // A backslash before a space in the agent's text stands for the space.
        const std::string candidate = unix_text::hostPath(named);
        // The loop goes on after a success instead of ending, so that the remaining candidate
        // folders are removed too.
        if (!used.empty()) {
            drop(candidate);
            continue;
        }
        std::string dev = details.getVolUuid();
        const std::string& fs = details.getFsProp().getDisplayName();
        // A share such as "srv:/x" or a dataset such as "pool/fs" is no path under "/dev/" and
        // must stay as it is. For other types "dsk/c1t0d0s0" becomes "/dev/dsk/c1t0d0s0".
        if (dev.compare(0, 5, "/dev/") != 0 && strcasecmp(fs.c_str(), "nfs") != 0 &&
            strcasecmp(fs.c_str(), "zfs") != 0) {
            const std::string fixed = "/dev/" + dev;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - Fixing up volume uuid from %s to %s", "mountDev", dev,
                    fixed);
            dev = fixed;
        }
        // A list of one keeps the choice of the next candidate, and the removal of a failed one,
        // in this loop.
        std::vector<std::string> one(1, candidate);
        rc = mountDev(dev, one, logVolume, jobName, details.getFsProp(), false);
        if (rc == 0) {
            used = candidate;
            // Nested mounts can follow only now, because their folders lie inside the volume just
            // mounted.
            remountNestedMounts(candidate);
        } else {
            drop(candidate);
        }
    }
    if (used.empty()) return rc;
    // The volume is mounted from here on. An error below concerns the metadata alone: the mount
    // stays, and vecMountPoints already names it.
    vecMountPoints.assign(1, used);
    XmlCommandPtr root = unix_text::parseVolumeDocument(volMeta);
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "mountDev - Failed to update mount details to volume metadata: Failed to deserialize XML string");
        return kNotXml;
    }
    if (root->name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "mountDev - Failed to update mount details to volume metadata: Invalid XML string");
        return kXmlContent;
    }
    root->addAttr("mountPoint", used);
    if (!mountDirs.empty()) root->addAttr("mountDirectories", mountDirs.front());
    // Replaced only after both attributes are set, so the error returns above leave the caller's
    // text as it was.
    volMeta = root->serialize(false);
    return 0;
}

// Tries a plain unmount, then repeats it after growing waits. It blocks the calling thread: one
// cycle sleeps 2+4+8+16+32 = 62 minutes, plus up to 5 x 72 seconds = 6 minutes between attempts.
int UnixVdsManager::unmountMntpt(const std::string& named, bool deleteAllMountPoints, bool force) {
    const std::string mntpt = unix_text::hostPath(named);
    // A table that cannot be read (out of descriptors) is no proof that nothing is mounted.
    if (!mountTable()->isOpen()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "unmountMntpt: the mount table cannot be read: %s not unmounted",
                mntpt);
        return kUnmountFailed;
    }
    // A path that is not mounted counts as success, so the call can be repeated.
    if (!isDirMountPoint(mntpt, true)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted. Ignoring the unmount request", mntpt);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "unmountMntpt: unmounting %s force: %s", mntpt,
            force ? "true" : "false");
    // The first try is unforced even when force is set; force takes effect only after a wait has
    // given users of the mount time to leave.
    if (umountFS(mntpt, false) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unmount succeeded for %s", mntpt);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount %s, error: %d", mntpt, errno);

    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    // With 0 cycles the loop is skipped and the failed first try is final.
    const unsigned long cycles = config.get<unsigned long>(ConnectorConfig::UNMOUNT_RETRY_DURATION);
    // Inner mounts are unmounted here only if the caller keeps its mount points and the setting
    // allows it. unmountLun passes true, so its inner mounts are not touched from here.
    const bool nested = !deleteAllMountPoints && config.isEnabled(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE);
    // The slash keeps neighbours out: "/mnt/a/b" lies below "/mnt/a", but "/mnt/ab" does not.
    const std::string below = mntpt + "/";
    for (unsigned long cycle = 0; cycle < cycles; ++cycle) {
        for (int minutes = 2; minutes <= 32; minutes *= 2) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "unmountMntpt: sleeping for %d minutes", minutes);
            Clock::sleepFor(std::chrono::minutes(minutes));
            for (int attempt = 0; attempt < kAttemptsPerWait; ++attempt) {
                // The mount may have gone during the sleep, and then nothing is left to do.
                if (!isDirMountPoint(mntpt, true)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted. Ignoring the unmount request",
                            mntpt);
                    return 0;
                }
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Finding active processes using %s", mntpt);
                uint32_t procs = 0;
                // The count is not used: the unmount is tried whatever is found.
                UnixUtils::instance().checkFSProcs(mntpt, procs);
                if (umountFS(mntpt, force) == 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unmount succeeded for %s", mntpt);
                    return 0;
                }
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount %s, force: %s error: %d", mntpt,
                        force ? "true" : "false", errno);
                // Without nested handling one look per wait is enough, as it only serves the
                // message; with it, mounts that are still there are tried again after each
                // failure.
                if (attempt == 0 || nested) {
                    std::vector<std::string> inner;
                    std::unique_ptr<FSMntEnt> table = mountTable();
                    std::string mp, sp;
                    bool network = false;
                    while (table->nextMntEnt(mp, sp, network))
                        if (!mp.empty() && !sp.empty() && mp.compare(0, below.size(), below) == 0) inner.push_back(mp);
                    // Deeper paths before the paths they lie under.
                    std::sort(inner.rbegin(), inner.rend());
                    if (!inner.empty() && nested) {
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Nested mountpoints present under %s",
                                "unmountMntpt", mntpt);
                        for (const std::string& n : inner) {
                            // Recorded before the attempt, so an inner mount that then fails to
                            // unmount is in the record as well. Inner mounts are not forced, even
                            // if the outer one is.
                            addEntryToNestedUnmounts(n);
                            if (umountFS(n, false) == 0)
                                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unmount succeeded for %s", n);
                            else
                                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount %s, error: %d", n,
                                        errno);
                        }
                    } else if (!inner.empty()) {
                        std::string msg = "Nested mountpoints present under " + mntpt + ". Unmount the mountpoints";
                        for (const std::string& n : inner) msg += " " + n;
                        msg += " in the order mentioned before unmounting " + mntpt;
                        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", msg);
                        // Leaves only the attempt loop: the other five tries are skipped, and the
                        // next longer wait begins, for example 4 minutes after 2.
                        break;
                    }
                }
                Clock::sleepSeconds(12);
            }
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount %s after trying to wait for active processes",
            mntpt);
    return kUnmountFailed;
}

int UnixVdsManager::unmountLun(std::vector<LunDesc>& lunDescList, std::vector<std::string>& devList) {
    for (const LunDesc& lun : lunDescList)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "unmountLun: Unmounting mountpoints on lun %s", lun.lunUuid);
    std::vector<std::string> mountpoints;
    const int rc = findLunMountpoints(lunDescList, mountpoints, devList);
    if (rc != 0) return rc;
    // A file system mounted inside another keeps the outer one busy: inner ones go first.
    std::map<std::string, size_t> inner;
    // Counts for each mount point how many others lie below it. For "/a", "/a/b" and "/a/b/c" the
    // counts are 2, 1 and 0, so the sort puts "/a/b/c" first and "/a" last.
    for (const std::string& mp : mountpoints) {
        // The lookup creates an entry of 0 even for a path with nothing below it; the sort relies
        // on that, since at() throws on a missing key.
        size_t& n = inner[mp];
        for (const std::string& o : mountpoints)
            if (o.size() > mp.size() + 1 && o.compare(0, mp.size() + 1, mp + "/") == 0) ++n;
    }
    std::stable_sort(mountpoints.begin(), mountpoints.end(),
                     [&](const std::string& a, const std::string& b) { return inner.at(a) < inner.at(b); });
    // One failure does not stop the rest: the remaining mounts are still tried, and the first
    // error is what the caller gets.
    int firstFailure = 0;
    for (const std::string& mp : mountpoints) {
        const int urc = unmountMntpt(mp, true, false);
        if (urc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount %s", mp);
            if (firstFailure == 0) firstFailure = urc;
            continue;
        }
        // Reached only after unmountMntpt returned 0, which includes a path that was no longer
        // mounted; a folder still in use is not released.
        releaseMountPoint(mp, true, "", "");
    }
    return firstFailure;
}

// The sync covers all file systems, not just one mount point. It may return before the data is
// written, so the pause gives the writes time to finish.
void UnixVdsManager::syncMountPoint(std::string /*mountPoint*/) {
    ::sync();
    Clock::sleepSeconds(30);
}
