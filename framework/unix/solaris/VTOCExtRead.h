#pragma once
// Reads an extended VTOC through the platform's libadm, looked up at run time: the
// agent does not link read_extvtoc, and a host without it gives a failure result.

#include <atomic>
#include <mutex>

#ifdef __sun
#include <sys/vtoc.h>
#else
struct extvtoc;  // the platform's record; only passed through here
#endif

class libadm_loader {
public:
    // Opens "libadm.so" once; while it cannot be opened, every call tries again. Safe
    // to call from many threads: the entry point is stored before it is said to exist.
    void init();
    bool readextvtoc_exists() const { return readextvtoc_exists_.load(std::memory_order_acquire); }

    // Set once, before readextvtoc_exists() answers true.
    int (*read_extvtoc)(int fd, struct extvtoc* vtoc) = nullptr;

private:
    std::atomic<bool> initialized_{false};
    std::atomic<bool> readextvtoc_exists_{false};
    std::mutex loading_;
};

// The process-wide loader.
extern libadm_loader libadm;

class VTOCExtRead {
public:
    VTOCExtRead();
    virtual ~VTOCExtRead() = default;
    // -1 when the library or its read_extvtoc is missing, else the library's result
    // (the slice number of the opened device, negative on failure).
    virtual int read_extvtoc(int fd, struct extvtoc* vtoc);
};
