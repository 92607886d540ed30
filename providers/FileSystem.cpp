#include "providers/FileSystem.h"

#include <memory>

#include "framework/src/entity/Component.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EncHelper.h"

namespace {
std::string orEmpty(const std::string* s) { return s ? *s : std::string(); }
}  // namespace

FileSystem::FileSystem(const std::string& name, const std::string* username, const std::string* password)
    : FileSystem(name, "FileSystem", username, password) {}

FileSystem::FileSystem(const std::string& name, const std::string& type, const std::string* username,
                       const std::string* password)
    : Application(name, "", type, type, ""), username_(orEmpty(username)), password_(orEmpty(password)) {
    setProtectable(true);
}

FileSystem::FileSystem(const ManagedEntity& entity) : FileSystem(entity.getName(), nullptr, nullptr) {}

int FileSystem::loadFromXml(const std::string&) { return -1; }

void FileSystem::computeSizes(uint64_t& totalCapacity, uint64_t& freeSpace) {
    totalCapacity = 0;
    freeSpace = 0;
    for (const auto& pc : getPhysicalComponents()) {
        totalCapacity += pc->getTotalSize();
        freeSpace += pc->getFreeSpace();
    }
}

NFS::NFS(const std::string& name, const std::string* username, const std::string* password)
    : NetworkShare(name, "NFS", username, password) {}

NFS::NFS(const ManagedEntity& entity) : NFS(entity.getName(), nullptr, nullptr) {}

CIFS::CIFS(const std::string& name, const std::string* username, const std::string* password)
    : NetworkShare(name, "CIFS", username, password) {}

CIFS::CIFS(const ManagedEntity& entity) : CIFS(entity.getName(), nullptr, nullptr) {}

int CIFS::saveAsXml(std::string& xml) {
    std::string text;
    Application::saveAsXml(text);
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(text));
    if (!root) return 1;
    root->addAttr("username", getUsername());
    root->addAttr("key", EncHelper::encryptEncodeAes256(getPassword()));
    xml = root->serializeWithlibxml();
    return 0;
}
