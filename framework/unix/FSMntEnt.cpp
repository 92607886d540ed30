/*
 * Walks a mount table line by line and hands out the entries whose file system type can be
 * protected. The constructor opens the table, and each nextMntEnt call then moves that one stream
 * forward: readEntry splits a line, and the type and the "ignore" option decide whether the entry
 * is passed on. The shorter nextMntEnt forms end in the one that fills type and options. The
 * position lives in the object, so a second walk needs a setFsEnt first or an object of its own.
 */
#include "framework/unix/FSMntEnt.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "qrn/common/utils/KeldoraLogger.h"

const char* const FSMntEnt::MNTTAB = "/etc/mnttab";

namespace {

const char* const kNonProtectable[] = {
    "rootfs", "proc",     "procfs", "sysfs",      "debugfs",  "tmpfs",      "devpts",       "securityfs",
    "autofs", "cpuset",   "sockfs", "pipefs",     "futexfs",  "inotifyfs",  "eventpollfs",  "ramfs",
    "hugetlbfs", "iso9660", "mqueue", "hyxfs",    "rpc_pipefs", "devtmpfs", "selinuxfs",    "usbfs",
    "bdev",   "cgroup",   "binfmt_misc", "anon_inodefs", "fuse.gvfs-fuse-daemon", "fusectl", "swap",
    "devfs",  "dev",      "ctfs",   "mntfs",      "objfs",    "sharefs",    "fd",           "oracleasmfs",
};
const char* const kNetwork[] = {"nfs", "nfs4", "ntfs"};

}  // namespace

FSMntEnt::FSMntEnt() : FSMntEnt(MNTTAB) {}

FSMntEnt::FSMntEnt(const std::string& table) : table_(table) { setFsEnt(); }

FSMntEnt::~FSMntEnt() { endFsEnt(); }

// Closing first lets a walk start again without leaking the stream of the walk before. After a
// failed open fsEntDesc_ is null, so readEntry reports the end at once and isOpen tells the two
// cases apart.
int FSMntEnt::setFsEnt() {
    endFsEnt();
    fsEntDesc_ = std::fopen(table_.c_str(), "r");
    if (fsEntDesc_ == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, " Failed to open %s for reading, errno %d ", table_.c_str(),
                errno);
        return OPEN_FAILED;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "Open %s for reading ", table_.c_str());
    return 0;
}

int FSMntEnt::endFsEnt() {
    if (fsEntDesc_ != nullptr) std::fclose(fsEntDesc_);
    // Clearing the pointer makes a second call harmless: setFsEnt calls this on a table not yet
    // opened, and the destructor after an explicit close.
    fsEntDesc_ = nullptr;
    return 0;
}

bool FSMntEnt::isFsTypeProtectable(const std::string& fsType) {
    for (const char* t : kNonProtectable) {
        if (fsType == t) {
            return false;
        }
    }
    return true;
}

bool FSMntEnt::isNetworkFs(const std::string& fsType) {
    for (const char* t : kNetwork) {
        if (fsType == t) {
            return true;
        }
    }
    return false;
}

// Looks for a whole option, bare or with a value. With "rw,ignore" the items are "rw" (0 to 2) and
// "ignore" (3 to 9); "ignored" does not match "ignore", but "ignore=1" does.
bool FSMntEnt::hasOption(const std::string& options, const std::string& name) {
    size_t start = 0;
    while (start <= options.size()) {
        size_t end = options.find(',', start);
        if (end == std::string::npos) {
            end = options.size();
        }
        const std::string item = options.substr(start, end - start);
        if (item == name || item.compare(0, name.size() + 1, name + "=") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// One entry; a line that is not five fields with a special, mount point and type is skipped.
bool FSMntEnt::readEntry(Entry& e) {
    if (fsEntDesc_ == nullptr) {
        return false;
    }
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::fgetc(fsEntDesc_)) != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
        }
        // Only end of file with nothing collected ends the walk: a last line without a newline is
        // still parsed, and the next call finds the end.
        if (c == EOF && line.empty()) {
            return false;
        }
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        // Five fields mean exactly four tabs. The options in f[3] may be empty, as in two tabs
        // side by side.
        if (f.size() == 5 && !f[0].empty() && !f[1].empty() && !f[2].empty()) {
            e.special = f[0];
            e.mountp = f[1];
            e.fstype = f[2];
            e.mntopts = f[3];
            return true;
        }
    }
}

bool FSMntEnt::nextMntEnt(std::string& mountpoint, std::string& mountdev, bool& networkshare) {
    std::string type;
    std::string opts;
    return nextMntEnt(mountpoint, mountdev, type, opts, networkshare);
}

bool FSMntEnt::nextMntEnt(std::string& mountpoint, std::string& mountdev, bool& networkshare,
                          std::string& logdevice) {
    logdevice.clear();
    return nextMntEnt(mountpoint, mountdev, networkshare);
}

bool FSMntEnt::nextMntEnt(std::string& mountpoint, std::string& mountdev, std::string& mnttype,
                          std::string& mntopts, bool& networkshare, std::string& logdevice) {
    logdevice.clear();
    return nextMntEnt(mountpoint, mountdev, mnttype, mntopts, networkshare);
}

bool FSMntEnt::nextMntEnt(std::string& mountpoint, std::string& mountdev, std::string& mnttype,
                          std::string& mntopts, bool& networkshare) {
    Entry e;
    while (readEntry(e)) {
        if (!isFsTypeProtectable(e.fstype) || hasOption(e.mntopts, "ignore")) {
            continue;
        }
        // The arguments are written only for an entry that passes both tests, which keeps them
        // untouched at the end of the table.
        mountpoint = e.mountp;
        mountdev = e.special;
        mnttype = e.fstype;
        mntopts = e.mntopts;
        networkshare = isNetworkFs(e.fstype);
        return true;
    }
    return false;
}
