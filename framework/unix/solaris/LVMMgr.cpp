#include "framework/unix/solaris/LVMMgr.h"

#include <atomic>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {
std::atomic<LVMMgr*> installedMgr{nullptr};
}

LVMMgr& LVMMgr::instance() {
    LVMMgr* m = installedMgr.load(std::memory_order_acquire);
    return m != nullptr ? *m : KeldoraSingleton<LVMMgr>::ref();
}

void LVMMgr::install(LVMMgr* mgr) { installedMgr.store(mgr, std::memory_order_release); }

void LVMMgr::fetchLvVg(const std::string& path, std::string& setName) {
    setName.clear();
    if (path.find("/dev/md/dsk/") != std::string::npos) return;
    const size_t at = path.find("/dev/md/");
    if (at == std::string::npos) return;
    const size_t from = at + 8;
    const size_t dsk = path.find("/dsk/", from);
    if (dsk != std::string::npos) setName = path.substr(from, dsk - from);
}

int LVMMgr::fetchLvSize(const std::string& lvdevpath, std::string& size) {
    if (isZfsPool(lvdevpath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchLvSize: ZFS %s", lvdevpath.c_str());
        return fetchZfsLvSize(lvdevpath, size);
    }
    return LV_DETAILS_FAILED;
}
