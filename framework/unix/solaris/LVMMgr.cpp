/*
 * Hands out the process-wide manager: the pointer last stored by install, or the built-in
 * singleton while that pointer is null.
 */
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
