#pragma once
// The LUNs of a volume's "hostObject" children as scan maps, brought up by one LUN scan.
// The maps' partition records belong to this object and go with it, or once the scan
// has run.

#include <string>
#include <vector>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/config/XmlCommand.h"

class HostObjectScan {
public:
    HostObjectScan() = default;
    HostObjectScan(const HostObjectScan&) = delete;
    HostObjectScan& operator=(const HostObjectScan&) = delete;
    ~HostObjectScan() { release(); }

    // One map per "hostObject" child of lv, in document order, its uuid the child's
    // "pvUuid". 0, or the first parse failure with every record released.
    int parse(XmlCommand& lv) {
        OsdepVdsManager& dm = OsdepVdsManager::current();
        for (XmlCommand* ho = lv.children; ho != nullptr; ho = ho->next) {
            if (ho->name != "hostObject") continue;
            ScanMap map;
            const int rc = dm.parseVolume(ho, map);
            if (rc != 0) {
                delete map.partProp_;
                release();
                return rc;
            }
            map.uuid_ = ho->optValue("pvUuid", "");
            maps.push_back(map);
        }
        return 0;
    }

    // Brings the LUNs on line (up to 50 rescans) and writes each one's device into its
    // map; the partition records are released whatever the result.
    int scan(bool& avoidRescan, const std::vector<SanPortDetails>& zjmSanPorts,
             const std::vector<SanPortDetails>& hostSanPorts) {
        const int rc =
            OsdepVdsManager::current().scanLuns(maps, avoidRescan, zjmSanPorts, hostSanPorts, true, true, 50);
        release();
        return rc;
    }

    void release() {
        for (ScanMap& m : maps) {
            delete m.partProp_;
            m.partProp_ = nullptr;
        }
    }

    std::vector<ScanMap> maps;
};
