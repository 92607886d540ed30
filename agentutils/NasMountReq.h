#pragma once
#include <string>
#include <vector>

#include "agentutils/NasExport.h"

class XmlCommand;

// The NAS share a request describes in its "nas-share" element.
class NasMountReq {
public:
    NasMountReq() = default;
    NasMountReq(const NasMountReq&) = default;
    NasMountReq& operator=(const NasMountReq&) = default;
    virtual ~NasMountReq() = default;

    // 0 when read; 1 when the element is not a share or lacks a required part; 359 when a
    // value holds something that could change a mount command (that field is cleared).
    virtual int fromXml(XmlCommand* node);
    // A new "nas-share" element owned by the caller. It carries the password as received:
    // for the appliance's channel only, never for the log.
    virtual XmlCommand* toXmlNode() const;

    virtual void setServerName(const std::string& v) { serverName_ = v; }
    virtual void addProps(const NasMountProp& p) { props_.push_back(p); }
    virtual void setProps(const std::vector<NasMountProp>& p) { props_ = p; }
    virtual void setSharePath(const std::string& v) { sharePath_ = v; }
    virtual void setType(const std::string& v) { type_ = v; }
    virtual void setUsername(const std::string& v) { username_ = v; }
    virtual void setPassword(const std::string& v) { password_ = v; }
    virtual void setId(const std::string& v) { id_ = v; }
    virtual void setVolumeId(const std::string& v) { vid_ = v; }
    virtual void setClientMountPoint(const std::string& v) { climntpt_ = v; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::vector<NasMountProp> getProps() const { return props_; }
    virtual std::string getSharePath() const { return sharePath_; }
    virtual std::string getType() const { return type_; }
    virtual std::string getUsername() const { return username_; }
    virtual std::string getPassword() const { return password_; }
    virtual std::string getId() const { return id_; }
    virtual std::string getVolumeId() const { return vid_; }
    virtual std::string getClientMountPoint() const { return climntpt_; }
    // server:path for NFS, //server/path for CIFS, empty otherwise.
    virtual std::string getUnixDev() const;

    bool isNFS() const;
    bool isSMB() const;

private:
    std::string serverName_;
    std::vector<NasMountProp> props_;
    std::string sharePath_;
    std::string type_;
    std::string username_;
    std::string password_;
    std::string id_;
    std::string vid_;
    std::string climntpt_;
};

// The "nas-mount" answer for one mounted share.
class NasMountReply {
public:
    NasMountReply() = default;
    NasMountReply(const NasMountReply&) = default;
    NasMountReply& operator=(const NasMountReply&) = default;
    virtual ~NasMountReply() = default;

    virtual std::string toXml();
    virtual int fromXml(XmlCommand* node);
    virtual std::string getServerName() { return serverName_; }
    virtual std::string getSharePath() { return sharePath_; }
    virtual std::string getId() { return id_; }
    virtual std::string getMountPoint() { return mountPoint_; }
    virtual std::string getShareType() { return shareType_; }
    virtual void setServerName(std::string v) { serverName_ = std::move(v); }
    virtual void setSharePath(std::string v) { sharePath_ = std::move(v); }
    virtual void setId(std::string v) { id_ = std::move(v); }
    virtual void setMountPoint(std::string v) { mountPoint_ = std::move(v); }
    virtual void setShareType(std::string v) { shareType_ = std::move(v); }

private:
    std::string serverName_;
    std::string sharePath_;
    std::string id_;
    std::string mountPoint_;
    std::string shareType_;
};
