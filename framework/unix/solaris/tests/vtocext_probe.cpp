// Loads libadm through VTOCExtRead the way the agent does and prints what it got:
// one "read <fd> = <result>" line per read, the agent's log lines in between.
#include <cstdio>
#include <iostream>

#include "framework/unix/solaris/VTOCExtRead.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

int main() {
    KeldoraLogger& log = KeldoraSingleton<KeldoraLogger>::ref();
    log.init(&std::cout);
    log.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
    for (int fd : {7, 3, -1}) {
        VTOCExtRead reader;
        const int r = reader.read_extvtoc(fd, nullptr);
        std::cout << "read " << fd << " = " << r << std::endl;
    }
    std::cout << "exists " << libadm.readextvtoc_exists() << std::endl;
    return 0;
}
