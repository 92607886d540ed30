#pragma once
// A ps first on PATH that lists nothing, while the object lives: process probes of the
// code under test never see what else runs on the machine (the rigs of other tests
// included).

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "framework/unix/tests/UnixTestSupport.h"

class NoProcesses {
public:
    NoProcesses() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        const std::string ps = dir_.write("ps", "#!/bin/sh\nexit 0\n");
        ::chmod(ps.c_str(), 0755);
        ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
    }
    ~NoProcesses() { ::setenv("PATH", saved_.c_str(), 1); }
    NoProcesses(const NoProcesses&) = delete;
    NoProcesses& operator=(const NoProcesses&) = delete;

private:
    unix_test::TempDir dir_;
    std::string saved_;
};
