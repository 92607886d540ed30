#include "agentutils/NasMountOptions.h"

#include <cstdlib>
#include <limits>

#include "agentutils/NasMountReq.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// A property of a typed option set: its name and where its value goes.
struct Binding {
    enum Kind { FLAG, SIGNED, UNSIGNED, TEXT };
    const std::string& name;
    Kind kind;
    void* field;
};

Binding flag(const std::string& n, bool& f) { return {n, Binding::FLAG, &f}; }
Binding sgn(const std::string& n, int64_t& f) { return {n, Binding::SIGNED, &f}; }
Binding uns(const std::string& n, uint64_t& f) { return {n, Binding::UNSIGNED, &f}; }
Binding text(const std::string& n, std::string& f) { return {n, Binding::TEXT, &f}; }

// A number's leading digits, as the mount command's own option reader takes them
// ("4.1" is version 4, "600s" a time-out of 600). A value with no digit, a negative one
// for an unsigned option, or one that does not fit is dropped rather than turned into a
// surprising option such as a wrapped size.
bool parseSigned(const std::string& v, int64_t& out) { return strings::leadingInteger(v, out); }

bool parseUnsigned(const std::string& v, uint64_t& out) {
    int64_t n = 0;
    if (!strings::leadingInteger(v, n) || n < 0) return false;
    out = static_cast<uint64_t>(n);
    return true;
}

void apply(const char* set, const std::vector<Binding>& table, const std::vector<NasMountProp>& props) {
    for (const auto& prop : props) {
        for (const auto& b : table) {
            if (prop.propName != b.name) continue;
            switch (b.kind) {
            case Binding::FLAG:
                *static_cast<bool*>(b.field) = prop.toBool();
                break;
            case Binding::TEXT:
                *static_cast<std::string*>(b.field) = prop.propValue;
                break;
            case Binding::SIGNED:
                if (!parseSigned(prop.propValue, *static_cast<int64_t*>(b.field)))
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s: ignoring mount property %s: not a number in range", set, prop.propName);
                break;
            case Binding::UNSIGNED:
                if (!parseUnsigned(prop.propValue, *static_cast<uint64_t*>(b.field)))
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s: ignoring mount property %s: not a number in range", set, prop.propName);
                break;
            }
        }
    }
}

// Opaque options replace the whole list; they still may not turn on set-id programs or
// device files from a share. The mount reads "suid=1" as "suid" and lets the last of two
// opposite options win, so those go by name and "nosuid" comes last.
std::string withoutPrivilegeOptions(const std::string& opaque) {
    static const char* const kRefused[] = {"suid", "setuid", "dev", "devices", "nosuid"};
    std::vector<std::string> kept;
    size_t start = 0;
    for (;;) {
        const size_t comma = opaque.find(',', start);
        const std::string item = opaque.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string name = item.substr(0, item.find('='));
        bool refused = false;
        for (const char* r : kRefused) refused = refused || strings::iequals(name, r);
        if (refused && !strings::iequals(item, "nosuid"))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getMountOptionsStr: dropping opaque option %s", item);
        else if (!refused && !item.empty())
            kept.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    kept.push_back("nosuid");
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
    return out;
}

}  // namespace

NFSMountReq::NFSMountReq() { reset(); }

void NFSMountReq::reset() {
    sharePath_.clear();
    serverName_.clear();
    ro_ = true;
    hard_ = false;
    attrCaching_ = true;
    shareCache_ = true;
    resvPort_ = true;
    lockingEnabled_ = false;
    intr_ = true;
    ctoCoherency_ = true;
    readdirPlus_ = true;
    bg_ = false;
    cio_ = false;
    forcedirectio_ = false;
    suid_ = false;
    async_ = true;
    sec_.clear();
    proto_ = "tcp";
    mountProto_ = "tcp";
    localLock_.clear();
    lookupCache_.clear();
    clientAddr_.clear();
    timeout_ = -1;
    actimeo_ = -1;
    rsize_ = wsize_ = port_ = mountPort_ = 0;
    nfsVersion_ = 3;
    retrans_ = 0;
    minorVersion_ = 0;
    acregMin_ = 3;
    acregMax_ = 60;
    acdirMin_ = 30;
    acdirMax_ = 60;
    opaqueOptions_.clear();
    username_.clear();
    password_.clear();
}

bool NFSMountReq::init(const NasMountReq& req) {
    reset();
    sharePath_ = req.getSharePath();
    serverName_ = req.getServerName();
    const std::vector<Binding> table = {
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RO, ro_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_HARD, hard_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ATTRCACHING, attrCaching_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SHARECACHE, shareCache_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RESVPORT, resvPort_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_LOCKINGENABLED, lockingEnabled_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_INTR, intr_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CTO, ctoCoherency_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_READDIRPLUS, readdirPlus_),
        sgn(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_TIMEOUT, timeout_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RSIZE, rsize_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_WSIZE, wsize_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_PORT, port_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_MOUNT_PORT, mountPort_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NFS_VERSION, nfsVersion_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RETRANS, retrans_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_MINORVERSION, minorVersion_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_PROTO, proto_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_MOUNTPROTO, mountProto_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_LOCALLOCK, localLock_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_LOOKUPCACHE, lookupCache_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SEC, sec_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_OPAQUEOPTIONS, opaqueOptions_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FORCEDIRECTIO, forcedirectio_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SUID, suid_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CIO, cio_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_BG, bg_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ASYNC, async_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACREGMIN, acregMin_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACREGMAX, acregMax_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACDIRMIN, acdirMin_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACDIRMAX, acdirMax_),
    };
    apply("NFSMountReq", table, req.getProps());
    return false;
}

std::string NFSMountReq::getMountOptionsStr() const {
    std::string s;
    auto num = [](uint64_t n) { return std::to_string(n); };
    // A text value is one option's value; a comma in it would add options of its own
    // (device files, set-id programs) past the checks on the opaque options.
    auto single = [](const char* name, const std::string& value) {
        if (value.find(',') == std::string::npos) return true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getMountOptionsStr: dropping %s=%s: more than one option",
                name, value);
        return false;
    };
    s += isRo() ? "ro," : "rw,";
    s += isHard() ? "hard," : "soft,";
    if (!isAttrCaching()) s += "noac,";
    if (!isLockingEnabled()) s += "llock,";
    s += isIntr() ? "intr," : "nointr,";
    if (!isCtoCoherency()) s += "nocto,";
    if (isForceDirectIO()) s += "forcedirectio,";
    // The host's mount runs a share's set-id programs and opens its device files unless told
    // not to; a share's files are not the host's own.
    s += isSUid() ? "suid," : "nosuid,";
    if (getNfsVersion() != 0) s += "vers=" + num(getNfsVersion()) + ",";
    if (!getSecurity().empty() && single("sec", getSecurity())) s += "sec=" + getSecurity() + ",";
    if (!getProto().empty() && single("proto", getProto())) s += "proto=" + getProto() + ",";
    if (getTimeout() >= 0) s += "timeo=" + std::to_string(getTimeout()) + ",";
    s += "rsize=" + num(getReadsize() ? getReadsize() : 1048576) + ",";
    s += "wsize=" + num(getWritesize() ? getWritesize() : 1048576) + ",";
    if (getPort() != 0) s += "port=" + num(getPort()) + ",";
    if (isBg()) s += "bg,";
    if (getRetrans() != 0) s += "retrans=" + num(getRetrans()) + ",";
    s += isAsync() ? "async," : "sync,";
    if (getacregMin() != 0) s += "acregmin=" + num(getacregMin()) + ",";
    if (getacregMax() != 0) s += "acregmax=" + num(getacregMax()) + ",";
    if (getacdirMin() != 0) s += "acdirmin=" + num(getacdirMin()) + ",";
    if (getacdirMax() != 0) s += "acdirmax=" + num(getacdirMax()) + ",";
    if (!s.empty() && s.back() == ',') s.pop_back();

    if (!getOpaqueOptions().empty()) {
        const std::string opaque = withoutPrivilegeOptions(getOpaqueOptions());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Opaque options %s", "getMountOptionsStr", opaque);
        return opaque;
    }
    return s;
}

SMBMountReq::SMBMountReq() { reset(); }

void SMBMountReq::reset() {
    sharePath_.clear();
    serverName_.clear();
    sec_.clear();
    dirMode_.clear();
    fileMode_.clear();
    domain_.clear();
    ip_.clear();
    serverNetbiosName_.clear();
    ioCharset_.clear();
    cache_.clear();
    rsize_ = wsize_ = 0;
    uid_ = gid_ = -1;
    port_ = 0;
    actimeo_ = -1;
    ro_ = true;
    hard_ = false;
    forceUid_ = forceGid_ = guest_ = setUids_ = false;
    perm_ = true;
    mapChars_ = noACL_ = cifsACL_ = ignorecase_ = false;
    brl_ = serverIno_ = unixExtensions_ = true;
    userXattr_ = fsc_ = multiUser_ = false;
    posixPaths_ = true;
    opaqueOptions_.clear();
    username_.clear();
    password_.clear();
}

bool SMBMountReq::init(const NasMountReq& req) {
    reset();
    sharePath_ = req.getSharePath();
    serverName_ = req.getServerName();
    username_ = req.getUsername();
    password_ = req.getPassword();
    const std::vector<Binding> table = {
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RO, ro_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_HARD, hard_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FORCEUID, forceUid_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FORCEGID, forceGid_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_GUEST, guest_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SETUIDS, setUids_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_PERM, perm_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_MAPCHARS, mapChars_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NOACL, noACL_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CIFSACL, cifsACL_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_IGNORECASE, ignorecase_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_BRL, brl_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SERVERINO, serverIno_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_UNIXEXTENSIONS, unixExtensions_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_USERXATTR, userXattr_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FSC, fsc_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_MULTIUSER, multiUser_),
        flag(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_POSIXPATHS, posixPaths_),
        sgn(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACTIMEOUT, actimeo_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RSIZE, rsize_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_WSIZE, wsize_),
        uns(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_PORT, port_),
        sgn(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_UID, uid_),
        sgn(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_GID, gid_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_DIRMODE, dirMode_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FILEMODE, fileMode_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_DOMAIN, domain_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_IP, ip_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SERVERNETBIOSNAME, serverNetbiosName_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_IOCHARSET, ioCharset_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CACHE, cache_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SEC, sec_),
        text(STORAGEMGMT_ATTR_NAS_MOUNT_PROP_OPAQUEOPTIONS, opaqueOptions_),
    };
    apply("SMBMountReq", table, req.getProps());
    return false;
}
