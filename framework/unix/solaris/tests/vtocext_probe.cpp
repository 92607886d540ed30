// Loads libadm through VTOCExtRead the way the agent does and prints what it got: one
// "read <fd> = <result>" line per read, the agent's log lines in between. With disk
// paths as arguments it opens each through the platform's disk calls and prints
// "read <path> = <result>".
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    if (argc > 2 && std::string(argv[1]) == "race") {
        // Rounds of 8 threads making the first call on a fresh loader at once; a thread
        // that is told the entry point exists must get its address.
        const int rounds = std::atoi(argv[2]);
        int torn = 0;
        int wrong = 0;
        for (int r = 0; r < rounds; ++r) {
            auto loader = std::make_unique<libadm_loader>();
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::atomic<int> tornHere{0};
            std::atomic<int> wrongHere{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    ++ready;
                    while (!go.load()) {
                    }
                    loader->init();
                    if (!loader->readextvtoc_exists()) return;
                    int (*fn)(int, struct extvtoc*) = loader->read_extvtoc;
                    if (fn == nullptr) {
                        ++tornHere;
                        return;
                    }
                    if (fn(t, nullptr) != t + 100) ++wrongHere;
                });
            }
            while (ready.load() < 8) {
            }
            go = true;
            for (std::thread& th : threads) th.join();
            torn += tornHere;
            wrong += wrongHere;
        }
        std::cout << "torn " << torn << " wrong " << wrong << std::endl;
        return 0;
    }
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
