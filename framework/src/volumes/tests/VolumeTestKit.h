/*
 * Builds the objects that the volume tests need and reads attributes back from the metadata XML
 * they get. Most field values are fixed or derived from the arguments, so expectations can be
 * written as literal strings. The component builder also edits the log of the manager passed to
 * it, which has to be the installed one for the component's discovery calls to be cut from it.
 */
#pragma once
// Builders shared by the volume-model tests.

#include <memory>
#include <string>
#include <vector>

#include "agentutils/NasMountReq.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Component.h"
#include "framework/src/volumes/tests/RecordingVdsManager.h"
#include "qrn/common/config/XmlCommand.h"

namespace voltest {

inline std::shared_ptr<PhysicalComponent> component(RecordingVdsManager& vds, const std::string& path,
                                                    bool forceOob = false)
{
    auto fs = std::make_shared<FilesetDesc>(path, "*", true, true);
    auto pc = std::make_shared<PhysicalComponent>(path, path, "FileSystem", "desc of " + path, 0, 0, fs, forceOob);
    const size_t before = vds.calls.size();
    pc->initialize();
    // Cutting back to the earlier length keeps lines recorded before this call. Scripted results
    // that initialize used up are not given back, so queue answers after building components.
    vds.calls.resize(before);  // the component's own discovery is not under test
    return pc;
}

inline std::shared_ptr<Application> application(const std::string& name, const std::string& type,
                                                const std::string& displayName = "")
{
    return std::make_shared<Application>(name, displayName, type, type, "");
}

inline FileSystemProp fsprop(const std::string& name, const std::string& options = "", int32_t blk = 8192)
{
    FileSystemProp p;
    p.setDisplayName(name);
    p.setMountOptions(options);
    p.setBlkSize(blk);
    return p;
}

inline StagingDiskDetails disk(const std::string& uuid, const std::string& lunid, uint64_t size = 0,
                               const std::string& localId = "")
{
    StagingDiskDetails d;
    d.setUuid(uuid);
    d.setLunid(lunid);
    d.setSize(size);
    d.setLunLocalId(localId);
    // The disk name is left unset, so a name seen later came from the test or from a scan.
    d.setDiskIndex("idx-" + uuid);
    return d;
}

inline NasMountReq nfsRequest(const std::string& server, const std::string& path, const std::string& volumeId = "")
{
    NasMountReq r;
    r.setType("nfs");
    r.setServerName(server);
    r.setSharePath(path);
    r.setUsername("backup");
    // A fixed text that a NAS test searches for in the written metadata; change both together.
    r.setPassword("s3cret-share-pw");
    r.setVolumeId(volumeId);
    return r;
}

inline std::string attr(const std::string& xml, const std::string& name)
{
    XmlCommandPtr e(XmlCommand::deserialize(xml));
    // Two different markers show in a failed comparison whether the attribute was missing or the
    // XML unreadable.
    return e ? e->optValue(name, "<absent>") : "<unparsable>";
}

inline bool hasAttr(const std::string& xml, const std::string& name)
{
    XmlCommandPtr e(XmlCommand::deserialize(xml));
    // XML that does not parse also gives false, so a false result does not prove that the element
    // was readable.
    return e && e->attributes.count(name) != 0;
}

// "logicalVolume" metadata with one "hostObject" per component uuid.
inline std::string logicalVolume(const std::string& volName, const std::string& mountPoint,
                                 const std::string& fsType, const std::vector<std::string>& hostObjects = {},
                                 const std::string& extra = "")
{
    // Values are pasted in without escaping, so they must not contain quotes, ampersands or angle
    // brackets.
    std::string s = "<logicalVolume volName=\"" + volName + "\" fsType=\"" + fsType + "\"";
    if (!mountPoint.empty())
        s += " mountPoint=\"" + mountPoint + "\"";
    // Follows the last attribute directly, so extra has to begin with a space.
    s += extra + ">";
    for (const auto& h : hostObjects)
        s += "<hostObject uniqueId=\"" + h + "\" volumeStartOffset=\"0\" volumeLength=\"1\"/>";
    return s + "</logicalVolume>";
}

}  // namespace voltest
