#pragma once
// Maps paths of a source tree made of several separately mounted volumes to the
// host paths at which those volumes are mounted. Loaded once at start-up, read-only
// afterwards (lookups run concurrently from the scan threads).

#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

class VolumeMap {
public:
    struct Mapping {
        std::string path_;
        std::string mountPoint_;
        std::string sharePath_;
        // By path alone, byte by byte, a prefix first.
        bool operator<(const Mapping& other) const { return path_.compare(other.path_) < 0; }
    };
    using Mappings = std::set<Mapping>;

    VolumeMap(const boost::filesystem::path& mapFile, const boost::filesystem::path& rootPath);

    // Reads the map file; false when it cannot be opened or holds an invalid line.
    bool init();

    // path: a source-tree path. On success newPath gets the host path and, when
    // given, mountpoint the mapping's mount point; both untouched otherwise.
    bool getMountPointFromPath(const boost::filesystem::path& path, boost::filesystem::path* newPath,
                               boost::filesystem::path* mountpoint = nullptr) const;
    bool getShareFromPath(const boost::filesystem::path& path, std::string& share,
                          std::string& relativePath) const;
    const Mappings& getMappings() const { return mappings_; }
    const boost::filesystem::path& rootPath() const { return rootPath_; }

private:
    boost::filesystem::path mapFile_;
    boost::filesystem::path rootPath_;
    Mappings mappings_;
};

using VolumeMapPtr = std::shared_ptr<VolumeMap>;
