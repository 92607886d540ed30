#pragma once
// The LUNs of a volume's "hostObject" children as scan maps, brought up by one LUN scan.
// The maps' partition records belong to this object and go with it, or once the scan
// has run.

#include <string>
#include <vector>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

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

    // parse and scan, each failure logged in the words of the LVM and ZFS providers (fn:
    // the calling operation).
    int parseAndScan(XmlCommand& lv, bool& avoidRescan, const std::vector<SanPortDetails>& zjmSanPorts,
                     const std::vector<SanPortDetails>& hostSanPorts, const char* fn) {
        int rc = parse(lv);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to parse LVM volume from volume metadata with error %d\n", fn, rc);
            return rc;
        }
        rc = scan(avoidRescan, zjmSanPorts, hostSanPorts);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume from volume metadata\n", fn);
        return rc;
    }

    // The devices the host shows now for the maps' LUNs, without a scan; the partition
    // records are released whatever the result.
    int locate() {
        const int rc = OsdepVdsManager::current().findLunDevices(maps);
        release();
        return rc;
    }

    // The maps' devices, in document order.
    std::vector<std::string> devices() const {
        std::vector<std::string> out;
        for (const ScanMap& m : maps)
            if (!m.device_.empty()) out.push_back(m.device_);
        return out;
    }

    void release() {
        for (ScanMap& m : maps) {
            delete m.partProp_;
            m.partProp_ = nullptr;
        }
    }

    std::vector<ScanMap> maps;
};
