#include "zadozirad/src/ZadozIradConfig.h"

#include "zadozirad/src/StateFolder.h"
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
    std::string text;
    if (!stateFolder().open(props_.keldora_dir_, false) || !stateFolder().read(f, text)) return;

    bool rewrite = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find('"') != std::string::npos) {
            rewrite = true;
            continue;
        }
        forceLowSplash_.insert(path(cleanPath(line)));
    }
    if (rewrite) saveForceLowSplashList();
}

void ZadozIradConfig::saveForceLowSplashList() const {
    if (!hasStateFolder()) return;
    const path f = props_.keldora_dir_ / "verify-failure";
    if (forceLowSplash_.empty()) {
        stateFolder().remove(f);
        return;
    }
    std::string text;
    for (const path& p : forceLowSplash_) text += p.native() + '\n';
    stateFolder().write(f, text);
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
