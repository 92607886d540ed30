#pragma once
#include <memory>
#include <string>
#include <vector>

#include "agentutils/NasExport.h"

class XmlCommand;

// Defaults of the NFS export and mount properties.
extern const char* const NAS_EXPORT_PROP_SEC_DEFAULT;
extern const char* const NAS_EXPORT_PROP_ROOTSQUASH_DEFAULT;
extern const char* const NAS_EXPORT_PROP_ANONUID_DEFAULT;
extern const char* const NAS_EXPORT_PROP_ANONGID_DEFAULT;

// Turns an NFS export description (its "server" and "client" elements, an exported map,
// or the built-in defaults) into export and mount property lists. Holds no state.
class NFSOptions {
public:
    NFSOptions() = default;
    virtual ~NFSOptions() = default;

    virtual std::vector<NasMountProp> populateMountOptions(std::unique_ptr<XmlCommand>& xmlOpts,
                                                           const std::string& ostype);
    virtual std::vector<ExportProp> populateExportOptions(std::unique_ptr<XmlCommand>& xmlOpts);
    // 0, or 1152 when the map is not an "exportedmap" document.
    virtual int getNASPropsFromExportedMap(const std::string& map, std::vector<ExportVolume>& exportedVolumes,
                                           std::vector<ExportProp>& expProps,
                                           std::vector<NasMountProp>& mntProps);
    virtual void getExportMountOptions(std::vector<ExportVolume>& exportedVolumes,
                                       std::vector<ExportProp>& expProps, std::vector<NasMountProp>& mntProps);
    virtual void populateNASExportMountOptions(std::vector<ExportProp>& expProps,
                                               std::vector<NasMountProp>& mntProps, const std::string& ostype);
};
