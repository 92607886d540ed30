#include "agentutils/NFSOptions.h"

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

const char* const NAS_EXPORT_PROP_SEC_DEFAULT = "sys";
const char* const NAS_EXPORT_PROP_ROOTSQUASH_DEFAULT = "no_root_squash";
const char* const NAS_EXPORT_PROP_ANONUID_DEFAULT = "65534";
const char* const NAS_EXPORT_PROP_ANONGID_DEFAULT = "65534";

namespace {

const int kInvalidExportedMap = 1152;

enum Kind { FLAG, TEXT, CLIENTIP, FORCEDIRECTIO };

// The mount properties in the order both producers append them, with their defaults.
struct MountDefault {
    const std::string& name;
    Kind kind;
    const char* value;  // "true"/"false" for flags
};

const std::vector<MountDefault>& mountTable() {
    static const std::vector<MountDefault> table = {
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RO, FLAG, "false"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_HARD, FLAG, "true"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ASYNC, FLAG, "true"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_FORCEDIRECTIO, FORCEDIRECTIO, "true"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_INTR, FLAG, "false"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_LOCKINGENABLED, FLAG, "false"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_PROTO, TEXT, "tcp"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_SEC, TEXT, "sys"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_NFS_VERSION, TEXT, "3"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CLIENTIP, CLIENTIP, nullptr},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RSIZE, TEXT, "32768"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_WSIZE, TEXT, "32768"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_TIMEOUT, TEXT, "600"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_RETRANS, TEXT, "2"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACREGMIN, TEXT, "3"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACREGMAX, TEXT, "60"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACDIRMIN, TEXT, "30"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_ACDIRMAX, TEXT, "60"},
    };
    return table;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::vector<NasMountProp> NFSOptions::populateMountOptions(std::unique_ptr<XmlCommand>& xmlOpts,
                                                           const std::string& ostype) {
    std::vector<NasMountProp> props;
    if (!xmlOpts) return props;
    for (XmlCommand* client = xmlOpts->findChild("client"); client; client = xmlOpts->findNext()) {
        for (const auto& row : mountTable()) {
            switch (row.kind) {
            case FORCEDIRECTIO:
                if (ostype != "HPUX") break;
                // fall through
            case FLAG:
                props.emplace_back(row.name,
                                   boolText(client->optValueBool(row.name, std::string(row.value) == "true")));
                break;
            case TEXT:
                props.emplace_back(row.name, client->optValue(row.name, row.value));
                break;
            case CLIENTIP: {
                const std::string ip = client->optValue(row.name, "");
                if (!ip.empty()) props.emplace_back(row.name, ip);
                break;
            }
            }
        }
    }
    return props;
}

std::vector<ExportProp> NFSOptions::populateExportOptions(std::unique_ptr<XmlCommand>& xmlOpts) {
    std::vector<ExportProp> props;
    if (!xmlOpts) return props;
    static const char* const kFlags[] = {NAS_EXPORT_PROP_INSECURE,     NAS_EXPORT_PROP_RO,
                                         NAS_EXPORT_PROP_SYNC,         NAS_EXPORT_PROP_WDELAY,
                                         NAS_EXPORT_PROP_SUBTREECHECK, NAS_EXPORT_PROP_INSECURELOCKS};
    auto addText = [&props](XmlCommand* server, const char* name) {
        const std::string v = server->optValue(name, "");
        if (!v.empty()) props.emplace_back(name, v);
    };
    for (XmlCommand* server = xmlOpts->findChild("server"); server; server = xmlOpts->findNext()) {
        for (const char* name : kFlags) {
            ExportProp p;
            p.setBool(name, server->optValueBool(name, false));
            props.push_back(p);
        }
        addText(server, NAS_EXPORT_PROP_SERVERIP);
        addText(server, NAS_EXPORT_PROP_SEC);
        const std::string squash = server->optValue(NAS_EXPORT_PROP_ROOTSQUASH, "");
        const bool root = squash == "root_squash" || squash == "all_squash";
        if (squash == "no_root_squash" || root) {
            ExportProp r, a;
            r.setBool(NAS_EXPORT_PROP_ROOTSQUASH, root);
            a.setBool(NAS_EXPORT_PROP_ALLSQUASH, squash == "all_squash");
            props.push_back(r);
            props.push_back(a);
        }
        addText(server, NAS_EXPORT_PROP_ANONUID);
        addText(server, NAS_EXPORT_PROP_ANONGID);
    }
    return props;
}

void NFSOptions::populateNASExportMountOptions(std::vector<ExportProp>& expProps,
                                               std::vector<NasMountProp>& mntProps, const std::string& ostype) {
    expProps.emplace_back(NAS_EXPORT_PROP_INSECURE, "true");
    expProps.emplace_back(NAS_EXPORT_PROP_RO, "false");
    expProps.emplace_back(NAS_EXPORT_PROP_SYNC, "true");
    expProps.emplace_back(NAS_EXPORT_PROP_WDELAY, "true");
    expProps.emplace_back(NAS_EXPORT_PROP_SUBTREECHECK, "false");
    expProps.emplace_back(NAS_EXPORT_PROP_INSECURELOCKS, "true");
    expProps.emplace_back(NAS_EXPORT_PROP_SEC, NAS_EXPORT_PROP_SEC_DEFAULT);
    expProps.emplace_back(NAS_EXPORT_PROP_ROOTSQUASH, NAS_EXPORT_PROP_ROOTSQUASH_DEFAULT);
    expProps.emplace_back(NAS_EXPORT_PROP_ANONUID, NAS_EXPORT_PROP_ANONUID_DEFAULT);
    expProps.emplace_back(NAS_EXPORT_PROP_ANONGID, NAS_EXPORT_PROP_ANONGID_DEFAULT);
    for (const auto& row : mountTable()) {
        if (row.kind == CLIENTIP) continue;
        if (row.kind == FORCEDIRECTIO && ostype != "HPUX") continue;
        mntProps.emplace_back(row.name, row.value);
    }
}

int NFSOptions::getNASPropsFromExportedMap(const std::string& map, std::vector<ExportVolume>& exportedVolumes,
                                           std::vector<ExportProp>& expProps,
                                           std::vector<NasMountProp>& mntProps) {
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(map));
    if (!root || root->name != NAS_EXPORTED_MAP) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid exported map %s", "getNASPropsFromExportedMap",
                EscapeHelper::maskPassword(EscapeHelper::maskPassword(map, "uuid=\"", "\""), "uuid='", "'"));
        return kInvalidExportedMap;
    }
    for (XmlCommand* c = root->findChild(NAS_EXPORT_VOLUME); c; c = root->findNext()) {
        ExportVolume volume;
        if (volume.populateExportVolume(c) == 0) exportedVolumes.push_back(volume);
    }
    if (!exportedVolumes.empty()) getExportMountOptions(exportedVolumes, expProps, mntProps);
    return 0;
}

void NFSOptions::getExportMountOptions(std::vector<ExportVolume>& exportedVolumes, std::vector<ExportProp>& expProps,
                                       std::vector<NasMountProp>& mntProps) {
    for (auto& volume : exportedVolumes) {
        for (auto& rule : volume.getExportRules()) {
            auto& clients = rule.getExportClients();
            if (clients.empty()) continue;
            expProps = clients.front().getExportProps();
            mntProps = clients.front().getMountProps();
        }
    }
}
