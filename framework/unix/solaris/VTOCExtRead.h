#pragma once
// Reads an extended VTOC through the platform's libadm, looked up at run time: the
// agent does not link read_extvtoc, and a host without it gives a failure result.

#ifdef __sun
#include <sys/vtoc.h>
#else
struct extvtoc;  // the platform's record; only passed through here
#endif

class libadm_loader {
public:
    // Opens "libadm.so" once; while it cannot be opened, every call tries again.
    void init();
    bool readextvtoc_exists() const { return readextvtoc_exists_; }

    int (*read_extvtoc)(int fd, struct extvtoc* vtoc) = nullptr;

private:
    bool initialized_ = false;
    bool readextvtoc_exists_ = false;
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
