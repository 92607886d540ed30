#include "zadozirad/src/ZadozIradConfig.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "zadozirad/src/VolumeMap.h"
#include "zadozirad/src/path_filter.h"

ZadozIradConfig::properties::properties() : path_filter_(new path_filter()) {}
ZadozIradConfig::properties::~properties() = default;

ZadozIradConfig::ZadozIradConfig() = default;
ZadozIradConfig::~ZadozIradConfig() = default;

std::string ZadozIradConfig::cleanPath(const std::string& text) {
    if (text.find("//") == std::string::npos && !(text.size() > 1 && text.back() == '/')) return text;
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r += c;
    }
    if (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

// Force-low-splash list. Kept as raw bytes so any name reads back as written.

void ZadozIradConfig::loadForceLowSplashList() {
    if (!hasStateFolder()) return;
    const path f = props_.keldora_dir_ / "verify-failure";
    boost::system::error_code ec;
    if (!boost::filesystem::exists(f, ec) || ec) return;

    bool rewrite = false;
    {
        std::ifstream in(f.string(), std::ios::in | std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find('"') != std::string::npos) {
                rewrite = true;
                continue;
            }
            forceLowSplash_.insert(path(cleanPath(line)));
        }
    }
    if (rewrite) saveForceLowSplashList();
}

void ZadozIradConfig::saveForceLowSplashList() const {
    if (!hasStateFolder()) return;
    const path f = props_.keldora_dir_ / "verify-failure";
    if (forceLowSplash_.empty()) {
        boost::system::error_code ec;
        boost::filesystem::remove(f, ec);
        return;
    }
    std::ofstream out(f.string(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) return;
    for (const path& p : forceLowSplash_) out << p.native() << '\n';
    out.flush();
}

void ZadozIradConfig::notifyVerifyFailure(const path& filename) {
    std::lock_guard<std::mutex> lock(forceLowSplashMutex_);
    forceLowSplash_.insert(filename);
    saveForceLowSplashList();
}

void ZadozIradConfig::notifyLowSplash(const path& filename) {
    std::lock_guard<std::mutex> lock(forceLowSplashMutex_);
    if (forceLowSplash_.empty()) return;
    forceLowSplash_.erase(filename);
    saveForceLowSplashList();
}

bool ZadozIradConfig::isForceLowSplash(const path& filename) const {
    std::lock_guard<std::mutex> lock(forceLowSplashMutex_);
    return forceLowSplash_.count(filename) != 0;
}
