#include "framework/unix/Zpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/MountRecords.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace zfs_text {

std::string quote(const std::string& value) { return EscapeHelper::shellQuote(value); }

std::string lastLine(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    std::string last;
    while (std::getline(in, line)) last = line;
    return strings::trim_copy(last);
}

std::vector<std::string> lines(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        strings::trim(line);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::vector<std::string> columns(const std::string& row) {
    std::vector<std::string> out;
    if (row.find('\t') != std::string::npos) {
        size_t from = 0;
        for (;;) {
            const size_t tab = row.find('\t', from);
            out.push_back(row.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        return out;
    }
    std::istringstream in(row);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

std::string unquote(const std::string& value) {
    std::string out;
    for (char c : value)
        if (c != '\'') out += c;
    return out;
}

}  // namespace zfs_text

using zfs_text::quote;

namespace {

std::atomic<Zpool*> installedZpool{nullptr};

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

bool startsWithBlank(const std::string& piece) { return !piece.empty() && (piece[0] == ' ' || piece[0] == '\t'); }

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when a device's name ends in a slice ("c2t5d0s0"), false for a whole disk ("c2t5d0").
bool namesSlice(const std::string& name) {
    size_t end = name.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    return end >= 2 && end < name.size() && name[end - 1] == 's' &&
           std::isdigit(static_cast<unsigned char>(name[end - 2]));
}

// A private folder (0700) holding one link per device, named as the device: what zpool
// import searches with -d, which names folders. It goes with what it holds.
class DeviceLinks {
public:
    DeviceLinks() = default;
    DeviceLinks(const DeviceLinks&) = delete;
    DeviceLinks& operator=(const DeviceLinks&) = delete;
    ~DeviceLinks() {
        if (fd_ < 0) return;
        for (const std::string& n : names_) ::unlinkat(fd_, n.c_str(), 0);
        ::close(fd_);
        ::rmdir(folder_.c_str());
    }

    bool make(const std::vector<std::string>& devices) {
        const std::string& tmp = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
        const std::string base = tmp.empty() ? std::string("/tmp") : tmp;
        ::mkdir(base.c_str(), 0755);
        std::string templ = base + "/zpoolimport.XXXXXX";
        if (::mkdtemp(&templ[0]) == nullptr) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "importPool: Could not make a folder in %s: %s",
                    base.c_str(), std::strerror(errno));
            return false;
        }
        folder_ = templ;
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            ::rmdir(folder_.c_str());
            return false;
        }
        for (const std::string& d : devices) {
            std::string name = lastComponent(d);
            if (name.empty() || name == "." || name == "..") continue;
            std::string target = d[0] == '/' ? d : "/dev/dsk/" + name;
            // A whole disk's pool label is on its slice 0; slice 2 names the whole disk
            // too (a LUN seen before the pool labelled it), so its slice 0 goes along.
            if (!namesSlice(name)) {
                name += "s0";
                target += "s0";
            } else if (name.compare(name.size() - 2, 2, "s2") == 0) {
                if (!link(target.substr(0, target.size() - 1) + "0", name.substr(0, name.size() - 1) + "0"))
                    return false;
            }
            if (!link(target, name)) return false;
        }
        return !names_.empty();
    }
    const std::string& folder() const { return folder_; }

private:
    bool link(const std::string& target, const std::string& name) {
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
        if (::symlinkat(target.c_str(), fd_, name.c_str()) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "importPool: Could not link %s in %s: %s",
                    target.c_str(), folder_.c_str(), std::strerror(errno));
            return false;
        }
        names_.push_back(name);
        return true;
    }

    std::string folder_;
    int fd_ = -1;
    std::vector<std::string> names_;
};

// The awk program that keeps the third field of rows naming the pool, the name being
// followed by "/" or a double quote.
std::string poolFilter(const std::string& pool) {
    const std::string lit = EscapeHelper::regexLiteral(pool, '/');
    return quote("/pool_name=" + lit + "\\/|pool_name=" + lit + "\"/ {print $3}");
}

}  // namespace

Zpool& Zpool::instance() {
    Zpool* z = installedZpool.load(std::memory_order_acquire);
    return z != nullptr ? *z : KeldoraSingleton<Zpool>::ref();
}

void Zpool::install(Zpool* zpool) { installedZpool.store(zpool, std::memory_order_release); }

uint64_t Zpool::sizeInBlocks(const std::string& text, bool& empty) {
    empty = false;
    if (text.empty()) {
        empty = true;
        return 0;
    }
    const char unit = text.back();
    double multiplier = 1;
    switch (unit) {
        case 'K': multiplier = 2; break;
        case 'M': multiplier = 2048; break;
        case 'G': multiplier = 2097152; break;
        case 'T': multiplier = 2147483648.0; break;
        // Large pools print their sizes in these units too.
        case 'P': multiplier = 2199023255552.0; break;
        case 'E': multiplier = 2251799813685248.0; break;
        default: break;
    }
    const bool digit = unit >= '0' && unit <= '9';
    const std::string num = digit ? text : text.substr(0, text.size() - 1);
    if (num.empty()) {
        empty = true;
        return 0;
    }
    const double value = std::strtod(num.c_str(), nullptr) * multiplier;
    return value <= 0 ? 0 : static_cast<uint64_t>(std::llround(value));
}

int Zpool::runUnderLock(const std::string& cmd, int& exitcode, std::string& output, bool logged, bool logfailure) {
    std::lock_guard<std::mutex> hold(getZpoolCmdLock());
    UnixUtils& u = UnixUtils::instance();
    return logged ? u.runPopenCmdLogAll(cmd, exitcode, output, LOGGED_LINES)
                  : u.runPopenCmd(cmd, exitcode, logfailure, 0, output, true);
}

int Zpool::readPropertyRow(const std::string& cmd, bool tabsOnly, int failCode, PropertyRow& row) {
    int exitcode = 0;
    std::string out;
    if (runUnderLock(cmd, exitcode, out, false) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %s", cmd.c_str(),
                std::strerror(errno));
        return failCode;
    }
    const std::string last = zfs_text::lastLine(out);
    const std::vector<std::string> f = tabsOnly ? StringUtils::split(last, '\t', 0) : zfs_text::columns(last);
    if (f.size() != 4) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Value columns != 4 for %s", "getProperty", cmd.c_str());
        return failCode;
    }
    row.name = f[0];
    row.property = f[1];
    row.value = f[2];
    row.source = f[3];
    return 0;
}

int Zpool::getProperty(const std::string& property, const std::string& pool, ZpoolProperty& result) {
    return readPropertyRow("zpool get " + quote(property) + " " + quote(pool) + " 2>/dev/null | sed 1d", false,
                           GET_PROPERTY_FAILED, result);
}

int Zpool::getZpoolDedupratio(const std::string& pool, std::string& ratio) {
    ZpoolProperty p;
    const int rc = getProperty("dedupratio", pool, p);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get dedupratio property for %s",
                "getZpoolDedupratio", pool.c_str());
        return rc;
    }
    ratio = ratioNumber(p.value);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zpool dedupratio value = %s", ratio.c_str());
    return 0;
}

int Zpool::createZpool(std::string& pool, const std::vector<std::string>& devices) {
    std::vector<std::string> names;
    const int lrc = getZpoolList(names);
    if (lrc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get pool list %d", "createZpool", lrc);
    for (const std::string& n : names) {
        if (n == pool) {
            pool += "_" + UnixUtils::instance().getUniqStr();
            break;
        }
    }
    std::string cmd = "zpool create -f -o failmode=continue " + quote(pool);
    for (const std::string& d : devices) cmd += " " + quote(d);
    cmd += " 2>&1";
    int exitcode = 0;
    std::string out;
    return runUnderLock(cmd, exitcode, out, true) != 0 || exitcode != 0 ? CREATE_FAILED : 0;
}

int Zpool::extendZpool(const std::string& pool, const std::vector<std::string>& devices) {
    std::string cmd = "zpool add -f " + quote(pool);
    for (const std::string& d : devices) cmd += " " + quote(d);
    cmd += " 2>&1";
    int exitcode = 0;
    std::string out;
    return runUnderLock(cmd, exitcode, out, true) != 0 || exitcode != 0 ? EXTEND_FAILED : 0;
}

int Zpool::exportPool(const std::string& pool) {
    if (pool.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Empty pool name passed for export", "exportPool");
        return EXPORT_FAILED;
    }
    int exitcode = 0;
    std::string out;
    if (runUnderLock("zpool export " + quote(pool) + " 2>&1", exitcode, out, true) != 0 || exitcode != 0)
        return EXPORT_FAILED;
    UnixUtils::instance().runPopenCmdLogAll("rmdir " + quote("/" + pool) + " 2>&1", exitcode, out, LOGGED_LINES);
    return 0;
}

int Zpool::importPool(const std::vector<std::string>& devices, const std::string& poolGuid,
                      const std::string& poolName) {
    // Only the caller's devices are searched: the same GUID on another disk of the host
    // (a mapped image's copy of the pool, a second image of it) is never brought up.
    if (devices.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "importPool: No devices given for zpool %s", poolName.c_str());
        return IMPORT_FAILED;
    }
    DeviceLinks links;
    if (!links.make(devices)) return IMPORT_FAILED;
    if (mount_records::recording()) {
        std::vector<std::string> imported;
        getZpoolList(imported);
        if (std::find(imported.begin(), imported.end(), poolName) == imported.end()) mount_records::notePool(poolName);
    }
    const std::string cmd =
        "zpool import -f -d " + quote(links.folder()) + " " + quote(poolGuid) + " " + quote(poolName) + " 2>&1";
    int exitcode = 0;
    std::string out;
    if (runUnderLock(cmd, exitcode, out, true) == 0 && exitcode == 0) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "importPool: Failed to import zpool %s with exitcode %d error %d",
            poolName.c_str(), exitcode, errno);
    return IMPORT_FAILED;
}

int Zpool::zpoolStatus() {
    int exitcode = 0;
    int rc;
    {
        std::lock_guard<std::mutex> hold(getZpoolCmdLock());
        rc = UnixUtils::instance().runPopenCmd("zpool status  2>/dev/null", exitcode);
    }
    return rc != 0 || exitcode != 0 ? STATUS_FAILED : 0;
}

bool Zpool::poolStatusLines(std::vector<std::string>& lines) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int exitcode = 0;
        std::string out;
        const int rc = runUnderLock("zpool status", exitcode, out, false, true);
        if (rc == 0 && exitcode == 0) {
            lines = zfs_text::lines(out);
            return true;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed to run cmd %s with error %d exitcode %d in retries %d",
                "zpool status", rc, exitcode, attempt);
    }
    return false;
}

int Zpool::getZpoolList(std::vector<std::string>& names) {
    if (!Zfs::instance().zfsAvailable()) return 0;
    // Unlisted, no pool may be taken for absent.
    std::vector<std::string> status;
    if (!poolStatusLines(status)) return STATUS_FAILED;
    // The header's first word only: a config row repeats the pool's name, which may hold
    // "pool:" itself.
    size_t found = 0;
    for (const std::string& l : status) {
        const std::vector<std::string> f = zfs_text::columns(l);
        if (f.size() < 2 || f[0] != "pool:") continue;
        names.push_back(f[1]);
        ++found;
    }
    if (found == 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Pool list is empty");
    return 0;
}

int Zpool::getZpoolList(std::map<std::string, std::string>& states) {
    if (!Zfs::instance().zfsAvailable()) return 0;
    std::vector<std::string> status;
    if (!poolStatusLines(status)) return STATUS_FAILED;
    // Each pool's header: its "pool:" row, then its "state:" row.
    std::string name;
    bool pending = false;
    for (const std::string& l : status) {
        const std::vector<std::string> f = zfs_text::columns(l);
        if (f.size() < 2) continue;
        if (f[0] == "pool:") {
            name = f[1];
            pending = true;
        } else if (f[0] == "state:" && pending) {
            states.insert({name, f[1]});
            pending = false;
        }
    }
    if (states.empty()) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Pool Status list is empty");
    return 0;
}

int Zpool::bringPoolOnline(const std::string& pool) {
    UnixUtils& u = UnixUtils::instance();
    auto run = [&u](const std::string& cmd, std::string& out) {
        int exitcode = 0;
        const int rc = u.runPopenCmd(cmd, exitcode, true, 0, out, true);
        return std::make_pair(rc, exitcode);
    };
    auto repairAll = [&](const std::string& listing) {
        std::string out;
        const auto r = run(listing, out);
        if (r.first != 0 || r.second != 0) return;
        for (const std::string& fmri : zfs_text::lines(out)) {
            std::string ignored;
            const auto rr = run("fmadm repaired " + quote(fmri), ignored);
            if (rr.first != 0 || rr.second != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fmadm repaired returned err: %d, exitcode: %d",
                        rr.first, rr.second);
        }
    };
    repairAll("fmadm faulty |grep 'FMRI' |awk " + poolFilter(pool));
    repairAll("fmadm faulty |awk '/FRU/ {getline;if($1==\"Name\") print $0}' |awk " + poolFilter(pool));
    std::string out;
    run("zpool clear " + quote(pool), out);
    out.clear();
    const auto r = run("zpool status " + quote(pool) + " |awk '/state:/{print $2}'", out);
    const std::string state = zfs_text::lastLine(out);
    if (r.first != 0 || r.second != 0 || state.empty()) return 1;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Zpool::bringPoolOnline - pool state: %s", state.c_str());
    return state == "ONLINE" ? 0 : 1;
}

std::string Zpool::getDevPoolname(const std::string& dataset) {
    if (!dataset.empty() && dataset[0] == '/') return std::string();
    return dataset.substr(0, dataset.find('/'));
}

int Zpool::getZdbZpoolLabel(const std::string& device, ZpoolLabel& label) {
    const std::string cmd = "zdb -l " + quote(fillDeviceName(device, true)) + " 2>/dev/null";
    int exitcode = 0;
    std::vector<std::string> pieces;
    int rc;
    {
        std::lock_guard<std::mutex> hold(getZpoolCmdLock());
        rc = UnixUtils::instance().runPopenRaw(cmd, exitcode, pieces, 1023);
    }
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s : %s", cmd.c_str(), std::strerror(errno));
        return LABEL_FAILED;
    }
    bool inVdev = false;
    for (const std::string& piece : pieces) {
        if (!startsWithBlank(piece)) {
            if (inVdev) break;
            continue;
        }
        std::string line = strings::trim_copy(piece);
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) line.replace(eq, 1, ": ");
        std::istringstream words(line);
        std::string key;
        std::string value;
        words >> key >> value;
        if (!inVdev) {
            if (key == "timestamp:") label.setTimestamp(value);
            else if (key == "version:") label.setVersion(number(value));
            else if (key == "state:") label.setState(number(value));
            else if (key == "txg:") label.setTxg(number(value));
            else if (key == "pool_guid:") label.setPoolGuid(number(value));
            else if (key == "hostid:") label.setHostid(number(value));
            else if (key == "top_guid:") label.setTopGuid(number(value));
            else if (key == "guid:") label.setGuid(number(value));
            else if (key == "vdev_children:") label.setVdevChildren(number(value));
            else if (key == "name:") label.setPoolName(zfs_text::unquote(value));
            else if (key == "hostname:") label.setHostname(zfs_text::unquote(value));
            else if (key == "vdev_tree" || key == "vdev_tree:") inVdev = true;
        } else {
            if (key == "ashift:") label.setAshift(number(value));
            else if (key == "asize:") label.setAsize(number(value));
            else if (key == "islog:" || key == "is_log:") label.setIslog(number(value));
            else if (key == "metaslab_array:") label.setMetaslabArray(number(value));
            else if (key == "metaslab_shift:") label.setMetaslabShift(number(value));
        }
    }
    return 0;
}

int Zpool::fetchPoolPvList(const std::string& pool, std::vector<std::string>& devices) {
    if (pool.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: poolName is not set", "fetchPoolPvList");
        return PV_LIST_FAILED;
    }
    const std::string cmd = "zpool status " + quote(pool) +
                            " 2>/dev/null | awk 'NR>1' | sed -n '/NAME/,$p' | grep -v 'NAME' |  grep -v 'errors' | "
                            "awk '{print $1}' | sort -u";
    int exitcode = 0;
    std::string out;
    const int rc = runUnderLock(cmd, exitcode, out, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return PV_LIST_FAILED;
    }
    static const char* const groups[] = {"mirror", "raidz", "log", "cache", "replacing", "spare"};
    for (const std::string& l : zfs_text::lines(out)) {
        bool group = false;
        for (const char* g : groups) group = group || l.compare(0, std::strlen(g), g) == 0;
        if (group || l == pool) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: PV is : %s", "fetchPoolPvList", l.c_str());
        devices.push_back(l);
    }
    return 0;
}

int Zpool::fetchDevPoolName(const std::string& device, std::string& pool) {
    zpoolStatus();
    const std::string dev = fillDeviceName(device, true);
    const std::string cmd =
        "zdb -l " + quote(dev) + " 2>/dev/null | grep ' name:' |awk '{print $2}' |sed \"s/'//g\"";
    int exitcode = 0;
    std::string out;
    const int rc = runUnderLock(cmd, exitcode, out, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return NO_POOL_FOR_DEVICE;
    }
    std::istringstream words(out);
    std::string first;
    words >> first;
    pool = first;
    if (pool.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get the poolname for phyisical disk %s with error %d",
                dev.c_str(), errno);
        return NO_POOL_FOR_DEVICE;
    }
    std::vector<std::string> pvs;
    if (fetchPoolPvList(pool, pvs) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed fetching pvlist for %s, assuming exported pool",
                "fetchDevPoolName", pool.c_str());
        return NO_POOL_FOR_DEVICE;
    }
    if (pvs.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "No PVs for poolName %s", pool.c_str());
        return NO_POOL_FOR_DEVICE;
    }
    // A slice and its disk are the same device: the pool may list either.
    auto disk = [](const std::string& name) {
        const std::string base = lastComponent(name);
        size_t i = base.size();
        while (i > 0 && base[i - 1] >= '0' && base[i - 1] <= '9') --i;
        return i > 0 && i < base.size() && base[i - 1] == 's' ? base.substr(0, i - 1) : base;
    };
    const std::string match = dev.find("/dev/mapper/") != std::string::npos || dev.empty()
                                  ? dev
                                  : dev.substr(0, dev.size() - 1);
    for (std::string pv : pvs) {
        if (pv.find("scsi-") != std::string::npos && match.find("sd") != std::string::npos) {
            std::string real;
            if (UnixUtils::instance().realPath("/dev/disk/by-id/" + pv, real) == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Translated %s to %s", "fetchDevPoolName",
                        pv.c_str(), real.c_str());
                pv = real;
            }
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Matching %s with %s", pv.c_str(), match.c_str());
        if (lastComponent(pv) == lastComponent(match) || disk(pv) == disk(dev)) return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to match poolName %s, for %s in zpool",
            "fetchDevPoolName", pool.c_str(), dev.c_str());
    return NO_POOL_FOR_DEVICE;
}

int Zpool::getZpoolDedupDataSize(const std::string& pool, uint64_t& allocated, uint64_t& referenced) {
    const std::string cmd = "zpool status -D " + quote(pool) + " 2>/dev/null | grep 'Total'";
    int exitcode = 0;
    std::string out;
    const int rc = runUnderLock(cmd, exitcode, out, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %s", cmd.c_str(),
                std::strerror(errno));
        return DEDUP_STATUS_FAILED;
    }
    const std::string row = zfs_text::lastLine(out);
    std::vector<std::string> f;
    std::istringstream words(row);
    std::string w;
    while (words >> w) f.push_back(w);
    if (f.size() != 9) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Value columns expected 9 Actual %d for %s",
                "getZpoolDedupDataSize", static_cast<int>(f.size()), row.c_str());
        return DEDUP_STATUS_FAILED;
    }
    allocated = getValueInBlocks(f[2]);
    referenced = getValueInBlocks(f[6]);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Zpool Dedup allocated logical size: %s(%Q blocks) referenced logical size: %s(%Q blocks)", f[2].c_str(),
            allocated, f[6].c_str(), referenced);
    return 0;
}

uint64_t Zpool::getValueInBlocks(const std::string& text) {
    bool empty = false;
    const uint64_t v = sizeInBlocks(text, empty);
    if (empty) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: value is null", "getValueInBlocks");
    return v;
}
