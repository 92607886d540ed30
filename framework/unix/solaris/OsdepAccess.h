#pragma once
// The Solaris device manager as the providers reach it: the installed storage manager
// when it is one, else the process-wide instance.

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/KeldoraSingleton.h"

inline OsdepVdsManager& osdepVdsManager() {
    if (auto* installed = dynamic_cast<OsdepVdsManager*>(&vdsManager())) return *installed;
    return KeldoraSingleton<OsdepVdsManager>::ref();
}
