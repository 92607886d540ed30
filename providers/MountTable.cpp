#include "providers/MountTable.h"

#include <mutex>

#include <boost/filesystem/path.hpp>

namespace {
std::mutex gTableMutex;
std::string& tablePath() {
    static std::string* path = new std::string();
    return *path;
}
}  // namespace

std::unique_ptr<FSMntEnt> openMountTable() {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(gTableMutex);
        path = tablePath();
    }
    return path.empty() ? std::unique_ptr<FSMntEnt>(new FSMntEnt()) : std::unique_ptr<FSMntEnt>(new FSMntEnt(path));
}

void setMountTableForTests(const std::string& path) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    tablePath() = path;
}

bool samePathElements(const std::string& a, const std::string& b) {
    return boost::filesystem::path(a) == boost::filesystem::path(b);
}
