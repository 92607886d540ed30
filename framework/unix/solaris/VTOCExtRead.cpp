#include "framework/unix/solaris/VTOCExtRead.h"

#include <dlfcn.h>

#include "qrn/common/utils/KeldoraLogger.h"

libadm_loader libadm;

void libadm_loader::init() {
    if (initialized_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(loading_);
    if (initialized_.load(std::memory_order_relaxed)) {
        return;
    }
    // The handle stays open for the life of the process.
    void* handle = ::dlopen("libadm.so", RTLD_LAZY);
    if (handle == nullptr) {
        return;
    }
    read_extvtoc = reinterpret_cast<int (*)(int, struct extvtoc*)>(::dlsym(handle, "read_extvtoc"));
    if (read_extvtoc == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Entry point %s not found\n", "read_extvtoc");
    }
    // Published last: a reader that sees either flag sees the address too.
    readextvtoc_exists_.store(read_extvtoc != nullptr, std::memory_order_release);
    initialized_.store(true, std::memory_order_release);
}

VTOCExtRead::VTOCExtRead() { libadm.init(); }

int VTOCExtRead::read_extvtoc(int fd, struct extvtoc* vtoc) {
    if (!libadm.readextvtoc_exists()) {
        return -1;
    }
    return libadm.read_extvtoc(fd, vtoc);
}
