// Loads libadm through VTOCExtRead the way the agent does and prints what it got: one
// "read <fd> = <result>" line per read, the agent's log lines in between. With disk
// paths as arguments it opens each through the platform's disk calls and prints
// "read <path> = <result>".
#include <fcntl.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "framework/unix/solaris/VTOCExtRead.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#ifndef __sun
#include "hostsim/api/HostsimApi.h"
#endif

int main(int argc, char** argv) {
    KeldoraLogger& log = KeldoraSingleton<KeldoraLogger>::ref();
    log.init(&std::cout);
    log.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
    if (argc > 1) {
#ifndef __sun
        for (int i = 1; i < argc; ++i) {
            const int fd = hostsim::diskIo().open(argv[i], O_RDONLY);
            if (fd < 0) {
                std::cout << "open " << argv[i] << " failed" << std::endl;
                continue;
            }
            hostsim::ExtVtoc vtoc{};
            VTOCExtRead reader;
            std::cout << "read " << argv[i] << " = "
                      << reader.read_extvtoc(fd, reinterpret_cast<struct extvtoc*>(&vtoc)) << std::endl;
            hostsim::diskIo().close(fd);
        }
#endif
        return 0;
    }
    for (int fd : {7, 3, -1}) {
        VTOCExtRead reader;
        const int r = reader.read_extvtoc(fd, nullptr);
        std::cout << "read " << fd << " = " << r << std::endl;
    }
    std::cout << "exists " << libadm.readextvtoc_exists() << std::endl;
    return 0;
}
