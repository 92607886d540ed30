#pragma once
// The file-system applications of the host: a locally mounted file system (named by its
// mount point) and the network shares (NFS named by the mounted device text, and SMB
// shares whose XML carries their credentials, the password only encrypted).

#include <cstdint>
#include <string>

#include "framework/src/entity/Application.h"

class FileSystem : public Application {
public:
    enum FS_TYPE_E { NONE = 0, EXT3 = 1, NTFS = 2, JFS2 = 3, ZFS = 4 };

    FileSystem(const std::string& name, const std::string* username, const std::string* password);
    FileSystem(const std::string& name, const std::string& type, const std::string* username,
               const std::string* password);
    // Only the name of the entity is taken.
    explicit FileSystem(const ManagedEntity& entity);
    ~FileSystem() override = default;

    // A file-system entity is never rebuilt from XML: -1.
    int loadFromXml(const std::string& xml) override;
    // The sums of the physical components' total and free sizes.
    virtual void computeSizes(uint64_t& totalCapacity, uint64_t& freeSpace);

    const std::string& getUsername() const { return username_; }
    const std::string& getPassword() const { return password_; }
    void setUsername(const std::string& v) { username_ = v; }
    void setPassword(const std::string& v) { password_ = v; }
    void setFs_type(FS_TYPE_E t) { fs_type_ = t; }
    FS_TYPE_E getFs_type() const { return fs_type_; }

private:
    std::string username_;
    std::string password_;
    FS_TYPE_E fs_type_ = NONE;
};

class NetworkShare : public FileSystem {
public:
    NetworkShare(const std::string& name, const std::string& type, const std::string* username,
                 const std::string* password)
        : FileSystem(name, type, username, password) {}
    ~NetworkShare() override = default;
};

class NFS : public NetworkShare {
public:
    NFS(const std::string& name, const std::string* username, const std::string* password);
    explicit NFS(const ManagedEntity& entity);
    ~NFS() override = default;
};

class CIFS : public NetworkShare {
public:
    CIFS(const std::string& name, const std::string* username, const std::string* password);
    explicit CIFS(const ManagedEntity& entity);
    ~CIFS() override = default;

    // The application form plus "username" and "key" (the encrypted password); 1 when the
    // application form does not parse back.
    int saveAsXml(std::string& xml) override;
};
