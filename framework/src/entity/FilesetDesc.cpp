/*
 * Holds the description of a file set and converts it to and from one flat XML element. The
 * constructor and setAttributes share one path for the four main values, and the other fields have
 * their own setters. Loading checks the element before it touches a field, so a rejected text
 * leaves the object unchanged.
 */
#include "framework/src/entity/FilesetDesc.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

FilesetDesc::FilesetDesc(const std::string& fullPath, const char* spec, bool isRecursive, bool wholePartition)
{
    setAttributes(fullPath, spec, isRecursive, wholePartition);
}

void FilesetDesc::setAttributes(const std::string& path, const char* spec, bool isRecursive, bool wholePartition)
{
    fullPath_ = path;
    // A null pattern becomes the empty string, not the "*" that a default-constructed object
    // starts with.
    spec_ = spec != nullptr ? spec : "";
    isRecursive_ = isRecursive;
    wholePartition_ = wholePartition;
}

void FilesetDesc::getAttributes(std::string& path, std::string& spec, bool, bool) const
{
    path = fullPath_;
    spec = spec_;
}

int FilesetDesc::setPath(const std::string& path)
{
    fullPath_ = path;
    return 0;
}

int FilesetDesc::setSpec(const std::string& spec)
{
    spec_ = spec;
    return 0;
}

int FilesetDesc::setMntSpec(const std::string& mntspec)
{
    mntspec_ = mntspec;
    return 0;
}

int FilesetDesc::saveAsXml(std::string& savedXml) const
{
    XmlCommand x(FILESETDESC_ELEMENT, 0u);
    x.addAttr(FILESETDESC_ATTR_FULLPATH, fullPath_);
    x.addAttr(FILESETDESC_ATTR_SPEC, spec_);
    x.addAttr(FILESETDESC_ATTR_MNTSPEC, mntspec_);
    x.addAttrBool(FILESETDESC_ATTR_RECURSIVE, isRecursive_);
    x.addAttrBool(FILESETDESC_ATTR_WHOLEPARTITION, wholePartition_);
    x.addAttrUint64(FILESETDESC_ATTR_SIZE, size_);
    x.addAttr(FILESETDESC_ATTR_MOUNTPOINT, mountPoint_);
    savedXml = x.serialize(false);
    return 0;
}

int FilesetDesc::loadFromXml(const std::string& savedXml)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(savedXml));
    if (!root || root->name != FILESETDESC_ELEMENT) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "FilesetDesc::loadFromXml: expected element %s in %s",
                FILESETDESC_ELEMENT.c_str(), savedXml.c_str());
        return -EINVAL;
    }
    // The writer leaves empty values out, so an absent path or spec was empty.
    fullPath_ = root->optValue(FILESETDESC_ATTR_FULLPATH, "");
    // An absent pattern likewise loads as empty and replaces the "*" default.
    spec_ = root->optValue(FILESETDESC_ATTR_SPEC, "");
    std::string v;
    // From here on an absent attribute keeps the field's present value, unlike path and spec
    // above, so loading into a used object can leave its earlier mount data and size in place.
    if (root->findValue(FILESETDESC_ATTR_MNTSPEC, v, nullptr))
        mntspec_ = v;
    // Base 0 lets the prefix choose the radix: "16" gives 16, "0x10" also 16, and "010" gives 8.
    // Text without a leading number gives 0.
    if (root->findValue(FILESETDESC_ATTR_SIZE, v, nullptr))
        size_ = std::strtoull(v.c_str(), nullptr, 0);
    if (root->findValue(FILESETDESC_ATTR_MOUNTPOINT, v, nullptr))
        mountPoint_ = v;
    return 0;
}
