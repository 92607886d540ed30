#pragma once
// A file set of an application: a path, a file pattern within it and how much
// of the volume belongs to it.

#include <cstdint>
#include <string>

class FilesetDesc {
public:
    FilesetDesc() = default;
    FilesetDesc(const std::string& fullPath, const char* spec, bool isRecursive, bool wholePartition);
    virtual ~FilesetDesc() = default;
    FilesetDesc(const FilesetDesc&) = default;
    FilesetDesc& operator=(const FilesetDesc&) = default;

    virtual void setAttributes(const std::string& path, const char* spec, bool isRecursive, bool wholePartition);
    // Fills path and spec only.
    virtual void getAttributes(std::string& path, std::string& spec, bool, bool) const;
    virtual const std::string& getPath() const { return fullPath_; }
    virtual const std::string& getSpec() const { return spec_; }
    virtual const std::string& getMountPoint() const { return mountPoint_; }
    virtual uint64_t getSize() const { return size_; }
    virtual int setPath(const std::string& path);
    virtual int setSpec(const std::string& spec);
    virtual void setMountPoint(const std::string& mountPoint) { mountPoint_ = mountPoint; }
    virtual void setSize(const uint64_t& size) { size_ = size; }
    virtual const std::string& getMntSpec() const { return mntspec_; }
    virtual int setMntSpec(const std::string& mntspec);
    virtual bool isRecursive() const { return isRecursive_; }
    virtual bool useWholePartition() const { return wholePartition_; }
    // 0, or -22 when the text is not a "FilesetDesc" element. The two flags are not
    // read back and keep their values.
    virtual int loadFromXml(const std::string& savedXml);

    // The "FilesetDesc" element; 0.
    int saveAsXml(std::string& savedXml) const;

private:
    std::string fullPath_;
    std::string spec_ = "*";
    std::string mountPoint_;
    uint64_t size_ = 0;
    std::string mntspec_;
    bool isRecursive_ = true;
    bool wholePartition_ = true;
};
