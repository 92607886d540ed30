// The generic provider: its identity and services, and the LUN extents of its one
// volume set.

#include <gtest/gtest.h>

#include "framework/src/entity/Application.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/generic/GenericServiceProvider.h"

namespace {

BackupItem item(const std::string& type, const std::string& options) {
    BackupItem i;
    i.setName("lun-app");
    i.setType(type);
    i.setOptions(options);
    return i;
}

TEST(GenericProviderTest, IdentityAndServices) {
    GenericServiceProvider p;
    EXPECT_EQ("GenericConnector", p.name());
    EXPECT_EQ("Keldora Generic Application Connector", p.desc());
    EXPECT_EQ(1, p.version());
    EXPECT_TRUE(p.isInstanceSupported("Generic"));
    EXPECT_FALSE(p.isInstanceSupported("generic"));
    for (int k = -1; k <= 8; ++k)
        EXPECT_EQ(k == 1, p.isServiceSupported(static_cast<ServiceProvider::SERVICE_TYPE>(k))) << k;
    StubJobSession session;
    EXPECT_EQ(22, p.createDiscoveryService(nullptr, &session));
    EXPECT_EQ(22, p.createRestoreService(nullptr, &session));
    EXPECT_EQ(22, p.createTruncateAppLogsService(nullptr, &session));
    EXPECT_EQ(-1, p.createBackupService(nullptr, &session));
    BackupService* service = nullptr;
    ASSERT_EQ(0, p.createBackupService(&service, &session));
    EXPECT_NE(nullptr, dynamic_cast<GenericBackupService*>(service));
    delete service;
    ACE_Service_Object_Exterminator gobbler = nullptr;
    ACE_Service_Object* made = _make_GenericServiceProvider(&gobbler);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(&_gobble_GenericServiceProvider, gobbler);
    gobbler(made);
}

struct ExtentCase {
    const char* options;
    std::vector<std::string> luns;  // as stored: upper case; the first application's LUN first
};

// Each application of the job adds its numbered LUNs, a LUN named twice counting once.
TEST(GenericBackupTest, EveryApplicationsNumberedLunsBecomeTheLiveExtents) {
    const ExtentCase cases[] = {
        {"vuid0#6d0c4e2a|vuid1#naa:6d0c4e2b|vuid3#6d0c4e2d", {"6D0C4E2F", "6D0C4E2A", "6D0C4E2B"}},
        {"vuid0#a:b:c", {"6D0C4E2F", "B:C"}},
        {"vuid1#x", {"6D0C4E2F"}},
        {"vuid0#|vuid1#x", {"6D0C4E2F"}},
        {"", {"6D0C4E2F"}},
        {"vuid0#6D0C4E2B|vuid1#naa:6d0c4e2f", {"6D0C4E2F", "6D0C4E2B"}},
    };
    for (const ExtentCase& c : cases) {
        SCOPED_TRACE(c.options);
        GenericServiceProvider p;
        GenericBackupService service(&p, nullptr);
        BackupItem other = item("Generic", "vuid0#6d0c4e2f");
        BackupItem last = item("Generic", c.options);
        std::vector<LunDesc> luns;
        EXPECT_EQ(0, service.addAppForSnapshot_Impl(other, luns));
        EXPECT_EQ(0, service.addAppForSnapshot_Impl(last, luns));
        EXPECT_TRUE(luns.empty());
        ASSERT_EQ(2u, service.getApplications().size());
        EXPECT_EQ("Generic", service.getApplications()[1]->getType());
        EXPECT_EQ(0, service.identifyBackupTargets_Impl(nullptr, {}));
        ASSERT_EQ(1u, service.getTargets().size());
        std::vector<LunExtent> extents;
        service.getTargets().front()->getLiveVolumeGroupExtents(extents);
        std::vector<std::string> ids;
        for (const LunExtent& e : extents) {
            ids.push_back(e.getUuid());
            EXPECT_EQ(100u, e.startOffset());
            EXPECT_EQ(100u, e.length());
        }
        EXPECT_EQ(c.luns, ids);
    }
    GenericServiceProvider p;
    GenericBackupService service(&p, nullptr);
    for (const char* type : {"Generic", "generic", "FileSystem"}) {
        BackupItem i = item(type, "");
        EXPECT_EQ(std::string(type) == "Generic" ? 1 : 0, service.isAppSupported_Impl(i)) << type;
    }
    for (int (GenericBackupService::*step)(std::shared_ptr<ExecutionResult>) :
         {&GenericBackupService::prepareApplications_Impl, &GenericBackupService::freezeApplications_Impl,
          &GenericBackupService::doSnapshot_Impl, &GenericBackupService::syncStagingVolumes_Impl,
          &GenericBackupService::exportStagingVolumes_Impl, &GenericBackupService::unfreezeApplications_Impl})
        EXPECT_EQ(0, (service.*step)(nullptr));
}

}  // namespace
