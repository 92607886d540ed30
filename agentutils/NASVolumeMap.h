#pragma once
#include <string>

class XmlCommand;

// How one volume of a NAS server hangs in the server's namespace and on this host.
class NASVolumeMap {
public:
    NASVolumeMap() = default;
    NASVolumeMap(const NASVolumeMap&) = default;
    NASVolumeMap& operator=(const NASVolumeMap&) = default;
    virtual ~NASVolumeMap() = default;

    virtual std::string getVolName() const { return volName_; }
    virtual std::string getVolUuid() const { return volUuid_; }
    virtual std::string getJunctionPath() const { return junctionPath_; }
    virtual std::string getParentVolume() const { return parentVolume_; }
    virtual std::string getMntpt() const { return mntpt_; }
    virtual std::string getRelativePath() const { return relativePath_; }
    virtual std::string getExportPath() const { return exportPath_; }
    virtual bool isBaseVolume() const { return relativePath_ == "/"; }
    virtual void setVolName(const std::string& v) { volName_ = v; }
    virtual void setVolUuid(const std::string& v) { volUuid_ = v; }
    virtual void setJunctionPath(const std::string& v) { junctionPath_ = v; }
    virtual void setParentVolume(const std::string& v) { parentVolume_ = v; }
    virtual void setMntpt(const std::string& v) { mntpt_ = v; }
    virtual void setRelativePath(const std::string& v) { relativePath_ = v; }
    virtual void setExportPath(const std::string& v) { exportPath_ = v; }

    // Nested form: junction path and parent volume as child elements ("null" = empty).
    virtual XmlCommand* toXmlNode() const;
    // Flat form with all seven attributes, as kept with a backup request's item.
    virtual XmlCommand* toConnectorXmlNode() const;
    virtual int fromXmlNode(XmlCommand* node);
    virtual int fromConnectorXmlNode(XmlCommand* node);

private:
    std::string volName_;
    std::string volUuid_;
    std::string junctionPath_;
    std::string parentVolume_;
    std::string mntpt_;
    std::string relativePath_;
    std::string exportPath_;
};
