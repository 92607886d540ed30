// libadm.so of the simulated host: the one entry point the agent looks up at run time,
// answering from the state like the rest of the disk API. `extvtoc` is hostsim::ExtVtoc.

#include "hostsim/api/HostsimApi.h"

extern "C" __attribute__((visibility("default"))) int read_extvtoc(int fd, void* extvtoc) {
    return hostsim::diskLabels().read_extvtoc(fd, static_cast<hostsim::ExtVtoc*>(extvtoc));
}
