#include "framework/src/utils/DiskAccessChecker.h"

#include <unistd.h>

#include <cerrno>

#include <boost/filesystem.hpp>

#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

DiskAccessChecker::DiskAccessChecker(const std::string& diskPath) : diskPath_(diskPath) {}

void DiskAccessChecker::pause() { Clock::sleepSeconds(5); }

bool DiskAccessChecker::checkAccess() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            boost::filesystem::directory_iterator it(diskPath_);
            (void)it;
            return true;
        } catch (const boost::filesystem::filesystem_error& e) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Error when enumerating files on %s: %s\n",
                    diskPath_, e.code().message());
            pause();
            errno = e.code().value();
        }
    }
    return false;
}
