// The file-system provider: identity and factories, the live-application lookup and the
// discovery service, on a mount table of the test's own.

#include <memory>

#include <gtest/gtest.h>

#include "framework/src/entity/Component.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/RestoreService.h"
#include "providers/FileSystem.h"
#include "providers/das/DasServiceProvider.h"
#include "providers/das/unix/UnixDasDiscoveryService.h"
#include "providers/das/tests/DasTestSupport.h"
#include "qrn/common/utils/tests/LogCapture.h"

using das_test::Host;

namespace {

const std::vector<std::vector<std::string>> kTable = {
    {"/dev/dsk/c0t0d0s0", "/", "ufs", "rw"},
    {"/dev/dsk/c0t0d0s1", "/boot", "ufs", "rw"},
    {"/dev/dsk/c0t0d0s3", "/bootx", "ufs", "rw"},
    {"/dev/dsk/c0t0d0s4", "/usr/boot", "ufs", "rw"},
    {"swap", "/tmp", "tmpfs", "rw"},
    {"/dev/dsk/c1t0d0s0", "/srv/data", "ufs", "rw"},
    {"nfshost:/export/home", "/net/home", "nfs", "rw"},
    {"/dev/dsk/c2t0d0s0", "/kdr/mnt/Staging_42", "ufs", "rw"},
    {"/dev/dsk/c3t0d0s0", "/kdr/mnt/J9_mountpoint_1", "ufs", "rw"},
    {"/dev/dsk/c4t0d0s0", "/hidden", "ufs", "rw,ignore"},
    {"tank/fs", "/tank", "zfs", "rw"},
};

std::vector<std::string> names(const std::vector<std::shared_ptr<Application>>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a->getName() + ":" + a->getType() + (a->isBootVolume() ? ":boot" : ""));
    return out;
}

TEST(DasProviderTest, IdentityTypesAndServiceKinds) {
    DasServiceProvider p;
    EXPECT_EQ("DasConnector", p.name());
    EXPECT_EQ("Keldora FileSystem Application Connector", p.desc());
    EXPECT_EQ(1, p.version());
    EXPECT_EQ(0, p.capabilities());
    EXPECT_TRUE(p.isInstanceSupported("FileSystem"));
    for (const char* t : {"NFS", "filesystem", "", "Generic"}) EXPECT_FALSE(p.isInstanceSupported(t)) << t;
    for (int k = -1; k <= 8; ++k) {
        const bool offered = k == 0 || k == 1 || k == 2 || k == 6;
        EXPECT_EQ(offered, p.isServiceSupported(static_cast<ServiceProvider::SERVICE_TYPE>(k))) << k;
    }
}

TEST(DasProviderTest, FactoriesBuildTheServicesOrRefuse) {
    DasServiceProvider p;
    StubJobSession session("J1");
    EXPECT_EQ(-1, p.createDiscoveryService(nullptr, &session));
    EXPECT_EQ(-1, p.createBackupService(nullptr, &session));
    EXPECT_EQ(-1, p.createRestoreService(nullptr, &session));
    DiscoveryService* d = nullptr;
    BackupService* b = nullptr;
    RestoreService* r = nullptr;
    ASSERT_EQ(0, p.createDiscoveryService(&d, &session));
    ASSERT_EQ(0, p.createBackupService(&b, &session));
    ASSERT_EQ(0, p.createRestoreService(&r, &session));
    EXPECT_NE(nullptr, dynamic_cast<UnixDasDiscoveryService*>(d));
    EXPECT_EQ(&session, b->getSessionContext());
    EXPECT_EQ(&p, r->getProvider());
    delete d;
    delete b;
    delete r;
    PreflightCheckService* pre = reinterpret_cast<PreflightCheckService*>(0x1);
    EXPECT_EQ(-1, p.createPreflightCheckService(&pre, &session));
    EXPECT_EQ(reinterpret_cast<PreflightCheckService*>(0x1), pre);
    EXPECT_EQ(22, p.createTruncateAppLogsService(nullptr, &session));
    ResyncAppService* resync = nullptr;
    EXPECT_EQ(22, p.createResyncService(&resync, &session));

    ACE_Service_Object_Exterminator gobbler = nullptr;
    ACE_Service_Object* made = _make_DasServiceProvider(&gobbler);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(&_gobble_DasServiceProvider, gobbler);
    gobbler(made);
}

TEST(DasProviderTest, LiveApplicationsFollowTheFilters) {
    Host host(kTable);
    host.vds.answer("findVolumeUuid", {0, 0, -1});
    DasServiceProvider p;
    std::vector<std::shared_ptr<Application>> all = p.getLiveAppInstances(nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"/:FileSystem", "/boot:FileSystem", "/bootx:FileSystem",
                                        "/usr/boot:FileSystem", "/srv/data:FileSystem", "nfshost:/export/home:NFS",
                                        "/kdr/mnt/Staging_42:FileSystem", "/kdr/mnt/J9_mountpoint_1:FileSystem",
                                        "/tank:FileSystem"}),
              names(all));
    // The third component did not resolve: the application stays, without it.
    EXPECT_EQ(1u, all[0]->getPhysicalComponents().size());
    EXPECT_TRUE(all[2]->getPhysicalComponents().empty());
    EXPECT_EQ("Mountpoint", all[0]->getPhysicalComponents().front()->getType());
    EXPECT_EQ(std::list<std::string>{"/dev/dsk/c1t0d0s0"}, all[4]->getAffectedVolumes());

    EXPECT_EQ(std::vector<std::string>{"nfshost:/export/home:NFS"}, names(p.getLiveAppInstances(nullptr, "NFS")));
    EXPECT_TRUE(p.getLiveAppInstances(nullptr, "CIFS").empty());
    EXPECT_TRUE(p.getLiveAppInstances(nullptr, "Generic").empty());
    EXPECT_EQ(std::vector<std::string>{"/srv/data:FileSystem"}, names(p.getLiveAppInstances("/srv/data", nullptr)));
    EXPECT_TRUE(p.getLiveAppInstances("/net/home", nullptr).empty());
}

class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest() : host_(kTable), session_("J1"), service_(&provider_, &session_) {
        host_.vds.capacities["/srv/data"] = 10240;
    }
    std::vector<std::string> found() { return names(service_.getAppInstances()); }

    Host host_;
    StubJobSession session_;
    DasServiceProvider provider_;
    UnixDasDiscoveryService service_;
};

TEST_F(DiscoveryTest, EveryMountButTheAgentsOwnIsAnApplicationWithOneTarget) {
    host_.vds.stagingMounts.insert("/kdr/mnt/Staging_42");
    host_.vds.imageMounts.insert("/kdr/mnt/J9_mountpoint_1");
    test_support::LogCapture log;
    EXPECT_EQ(0, service_.doDiscovery_Impl(nullptr, DiscoveryService::WIDE, nullptr));
    // Image mounts are skipped only when so configured.
    EXPECT_EQ((std::vector<std::string>{"/:FileSystem:boot", "/boot:FileSystem:boot", "/bootx:FileSystem:boot",
                                        "/usr/boot:FileSystem", "/srv/data:FileSystem", "nfshost:/export/home:NFS",
                                        "/kdr/mnt/J9_mountpoint_1:FileSystem", "/tank:FileSystem"}),
              found());
    EXPECT_TRUE(log.has("discoverAppInstances, /kdr/mnt/Staging_42 is intermittent mount point created during "
                        "snapshot job. Skipping it"));
    EXPECT_TRUE(log.has("deepDiscovery 0 options null"));
    std::shared_ptr<Application> data = service_.getAppInstances()[4];
    ASSERT_EQ(1u, data->getBackupTargets().size());
    auto set = data->getBackupTargets().front();
    EXPECT_EQ("/srv/data", set->getUuid());
    ASSERT_EQ(1u, set->getStagingVolumeDetails().size());
    EXPECT_EQ(10240u, set->getStagingVolumeDetails().front().getSize());
    EXPECT_EQ(12288u, set->getStagingVolumeDetails().front().getDesiredSize());
    std::string xml;
    data->saveAsXml(xml);
    EXPECT_EQ(std::string::npos, xml.find("isbootvolume"));
    service_.getAppInstances()[0]->saveAsXml(xml);
    EXPECT_NE(std::string::npos, xml.find("isbootvolume=\"true\""));
}

TEST_F(DiscoveryTest, ImageMountsAreSkippedWhenConfigured) {
    ASSERT_TRUE(host_.rig.config().set(ConnectorConfig::SKIP_DISCOVERING_MOUNTED_BACKUP_VOLUMES, "true"));
    host_.vds.imageMounts.insert("/kdr/mnt/J9_mountpoint_1");
    EXPECT_EQ(0, service_.doDiscovery_Impl(nullptr, DiscoveryService::DEEP, "x"));
    const std::vector<std::string> apps = found();
    EXPECT_EQ(std::find(apps.begin(), apps.end(), "/kdr/mnt/J9_mountpoint_1:FileSystem"), apps.end());
    EXPECT_NE(std::find(apps.begin(), apps.end(), "/kdr/mnt/Staging_42:FileSystem"), apps.end());
}

struct ListCase {
    std::vector<std::string> names;
    std::string type;
    size_t expected;
};

TEST_F(DiscoveryTest, TheListFormFiltersByTypeOnly) {
    const ListCase cases[] = {
        {{"/srv/data"}, "FileSystem", 8},  // every local mount, not only the one named
        {{"nfshost:/export/home"}, "NFS", 1},
        {{"x"}, "CIFS", 0},
        {{"a", "b"}, "CIFS", 9},  // several names: everything
        {{"x"}, "Generic", 0},
        {{"x"}, "", 0},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.type);
        UnixDasDiscoveryService service(&provider_, &session_);
        EXPECT_EQ(0, service.doDiscovery_Impl(nullptr, DiscoveryService::WIDE, c.names, {c.type}, {}, nullptr));
        EXPECT_EQ(c.expected, service.getAppInstances().size());
    }
    test_support::LogCapture log;
    UnixDasDiscoveryService appvols(&provider_, &session_);
    EXPECT_EQ(0, appvols.doDiscovery_Impl(nullptr, DiscoveryService::APPVOLs, nullptr));
    EXPECT_TRUE(appvols.getAppInstances().empty());
    EXPECT_TRUE(log.has("Requested app vol discovery, which is not supported by this service provider."));
}

// The request as the log shows it: whole password values hidden, quoted or not, and
// nothing of a request for another provider's type.
TEST_F(DiscoveryTest, TheLogShowsNoPassword) {
    const struct {
        const char* type;
        const char* options;
        const char* shown;  // what the log holds; null: no begin line at all
    } cases[] = {
        {"FileSystem", "user=a password=\"Sec ret#1\" x=1", "user=a password=\"*********\" x=1"},
        {"NFS", "password='a b' PASSWORD=c d", "password='***' PASSWORD=* d"},
        {"FileSystem", "username#a|password#Sec ret#1|x#1", "username#a|password#*********|x#1"},
        {"Oracle", "authtype=DB password=\"Sec ret#1\"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        test_support::LogCapture log;
        UnixDasDiscoveryService service(&provider_, &session_);
        service.doDiscovery_Impl(nullptr, DiscoveryService::WIDE, {"x"}, {c.type}, {}, c.options);
        EXPECT_FALSE(log.has("ret#1") || log.has("a b")) << log.text();
        if (c.shown)
            EXPECT_TRUE(log.has(std::string("options ") + c.shown + "\n")) << log.text();
        else
            EXPECT_FALSE(log.has("Begin processing")) << log.text();
    }
}

TEST(DasDiscoveryMaskTest, PasswordValuesAreMaskedInBothForms) {
    EXPECT_EQ("null", DasDiscoveryService::maskedOptions(nullptr));
    EXPECT_EQ("user=a password=****** x=1", DasDiscoveryService::maskedOptions("user=a password=secret x=1"));
    EXPECT_EQ("password=******", DasDiscoveryService::maskedOptions("password=secret"));
    EXPECT_EQ("username#a|password#******|x#1", DasDiscoveryService::maskedOptions("username#a|password#secret|x#1"));
    EXPECT_EQ("password#***", DasDiscoveryService::maskedOptions("password#abc"));
}

}  // namespace
