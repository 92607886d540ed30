/*
 * Holds the mount options of one NAS share as typed values, in one class for NFS and one for SMB.
 * A caller constructs the class that fits the share, passes the request to init(), and then reads
 * single options through const getters. For NFS the whole set can also be had as one option
 * string. The two classes have no common base, so the protocol has to be settled before either is
 * created, even though many getter names match. Nothing here locks, so an init() must not overlap
 * reads of the same object from another thread.
 */
#pragma once
#include <cstdint>
#include <string>

// The forward declaration is enough because init() takes the request by reference; code that calls
// the request's members has to include its header.
class NasMountReq;

// Typed NFS mount options of a NAS mount request, over fixed defaults.
class NFSMountReq {
public:
    // The bool and integer members have no initialisers in the class, so the constructor must give
    // each of them a value. Otherwise a getter called before init() would read an indeterminate
    // one.
    NFSMountReq();
    // Virtual so that an object of a derived class can be deleted through this type. Declaring it
    // also suppresses the implicit move operations, so std::move on an object copies its strings.
    virtual ~NFSMountReq() = default;

    // Starts again from the defaults and applies the request's properties. The result
    // carries no meaning.
    virtual bool init(const NasMountReq& req);

    // The string getters return copies, so a result stays valid after another init() or after the
    // object is gone.
    virtual std::string getSharePath() const { return sharePath_; }
    virtual bool isRo() const { return ro_; }
    virtual bool isHard() const { return hard_; }
    virtual bool isAttrCaching() const { return attrCaching_; }
    virtual bool isShareCache() const { return shareCache_; }
    virtual bool isResvPort() const { return resvPort_; }
    virtual bool isLockingEnabled() const { return lockingEnabled_; }
    virtual bool isIntr() const { return intr_; }
    virtual bool isCtoCoherency() const { return ctoCoherency_; }
    virtual bool isReaddirPlus() const { return readdirPlus_; }
    virtual bool isForceDirectIO() const { return forcedirectio_; }
    virtual bool isSUid() const { return suid_; }
    virtual bool isCIO() const { return cio_; }
    virtual bool isBg() const { return bg_; }
    virtual bool isAsync() const { return async_; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::string getSecurity() const { return sec_; }
    virtual std::string getProto() const { return proto_; }
    virtual std::string getMountProto() const { return mountProto_; }
    virtual std::string getLocallock() const { return localLock_; }
    virtual std::string getLookupCache() const { return lookupCache_; }
    virtual std::string getClientAddr() const { return clientAddr_; }
    // This value and the next are signed, unlike the sizes and ports below. Check for a negative
    // number before mixing them with unsigned ones: -1 converted to uint64_t becomes
    // 18446744073709551615.
    virtual int64_t getTimeout() const { return timeout_; }
    virtual int64_t getAttrCacheTimeout() const { return actimeo_; }
    virtual uint64_t getReadsize() const { return rsize_; }
    virtual uint64_t getWritesize() const { return wsize_; }
    virtual uint64_t getPort() const { return port_; }
    virtual uint64_t getMountPort() const { return mountPort_; }
    virtual uint64_t getNfsVersion() const { return nfsVersion_; }
    virtual uint64_t getRetrans() const { return retrans_; }
    virtual uint64_t getMinorVersion() const { return minorVersion_; }
    // For an NFS mount, actimeo sets the acregmin, acregmax, acdirmin and acdirmax limits
    // together, so these four values and getAttrCacheTimeout() cover the same ground.
    virtual uint64_t getacregMin() const { return acregMin_; }
    virtual uint64_t getacregMax() const { return acregMax_; }
    virtual uint64_t getacdirMin() const { return acdirMin_; }
    virtual uint64_t getacdirMax() const { return acdirMax_; }
    virtual std::string getOpaqueOptions() const { return opaqueOptions_; }
    virtual std::string getUsername() const { return username_; }
    virtual std::string getPassword() const { return password_; }
    // The option list for the NFS mount command (one argument, never through a shell).
    virtual std::string getMountOptionsStr() const;

private:
    // Private and not virtual: a derived class can neither call nor replace it, and gets back to
    // the defaults only through init().
    void reset();

    std::string sharePath_, serverName_;
    // Members are initialised in the order they are declared, whatever the order in a
    // constructor's list, so none may be computed from one further down.
    bool ro_, hard_, attrCaching_, shareCache_, resvPort_, lockingEnabled_, intr_, ctoCoherency_,
        readdirPlus_, bg_, cio_, forcedirectio_, suid_, async_;
    std::string sec_, proto_, mountProto_, localLock_, lookupCache_, clientAddr_;
    int64_t timeout_, actimeo_;
    uint64_t rsize_, wsize_, port_, mountPort_, nfsVersion_, retrans_, minorVersion_, acregMin_,
        acregMax_, acdirMin_, acdirMax_;
    std::string opaqueOptions_, username_, password_;
};

// Typed SMB mount options of a NAS mount request, over fixed defaults.
class SMBMountReq {
public:
    // As with the NFS class, the flags and numbers start indeterminate unless the constructor sets
    // them, so a new member needs its default there as well as its getter.
    SMBMountReq();
    virtual ~SMBMountReq() = default;

    virtual bool init(const NasMountReq& req);

    virtual std::string getSharePath() const { return sharePath_; }
    virtual std::string getServerName() const { return serverName_; }
    virtual std::string getSecurity() const { return sec_; }
    virtual std::string getDirMode() const { return dirMode_; }
    virtual std::string getFileMode() const { return fileMode_; }
    virtual std::string getDomain() const { return domain_; }
    virtual std::string getIP() const { return ip_; }
    virtual std::string getServerNetbiosName() const { return serverNetbiosName_; }
    virtual std::string getIOCharset() const { return ioCharset_; }
    virtual std::string getCache() const { return cache_; }
    virtual uint64_t getReadsize() const { return rsize_; }
    virtual uint64_t getWritesize() const { return wsize_; }
    // The signed 64-bit type holds the full range of an unsigned 32-bit id, 0 to 4294967295, and
    // still leaves negative numbers apart from it. Narrowing the value to 32 bits would lose that
    // difference.
    virtual int64_t getUid() const { return uid_; }
    virtual int64_t getGid() const { return gid_; }
    virtual uint64_t getPort() const { return port_; }
    virtual int64_t getAttrCacheTimeout() const { return actimeo_; }
    virtual bool isRo() const { return ro_; }
    virtual bool isHard() const { return hard_; }
    virtual bool isForceUid() const { return forceUid_; }
    virtual bool isForceGid() const { return forceGid_; }
    virtual bool isGuest() const { return guest_; }
    virtual bool isPerm() const { return perm_; }
    virtual bool isMapChars() const { return mapChars_; }
    virtual bool isNoACL() const { return noACL_; }
    virtual bool isCifsACL() const { return cifsACL_; }
    virtual bool isIgnorecase() const { return ignorecase_; }
    virtual bool isBRL() const { return brl_; }
    virtual bool isServerIno() const { return serverIno_; }
    virtual bool isUnixExtensions() const { return unixExtensions_; }
    virtual bool isUserXattr() const { return userXattr_; }
    virtual bool isFsc() const { return fsc_; }
    virtual bool isMultiUser() const { return multiUser_; }
    virtual bool isPosixPaths() const { return posixPaths_; }
    virtual std::string getOpaqueOptions() const { return opaqueOptions_; }
    virtual std::string getUsername() const { return username_; }
    virtual std::string getPassword() const { return password_; }

    // No getter of its own; readable for the mount that honours it.
    bool setUids() const { return setUids_; }

private:
    void reset();

    std::string sharePath_, serverName_, sec_, dirMode_, fileMode_, domain_, ip_,
        serverNetbiosName_, ioCharset_, cache_;
    uint64_t rsize_, wsize_;
    int64_t uid_, gid_;
    uint64_t port_;
    int64_t actimeo_;
    // setUids_ is read through a non-virtual function. A derived class can override the other
    // flags' getters but cannot change that answer for a caller holding an SMBMountReq.
    bool ro_, hard_, forceUid_, forceGid_, guest_, setUids_, perm_, mapChars_, noACL_, cifsACL_,
        ignorecase_, brl_, serverIno_, unixExtensions_, userXattr_, fsc_, multiUser_, posixPaths_;
    std::string opaqueOptions_, username_, password_;
};
