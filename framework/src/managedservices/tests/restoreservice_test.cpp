/*
 * Runs the restore service's volume, scan and application steps against fakes and compares the
 * order of the work and the return codes with expected journals. Fake volumes log their mounts and
 * unmounts in one journal, and the fake VDS manager logs mount point releases in the same one, so
 * the two interleave in call order. The volume sets log scans and LUN removals in a second
 * journal. Many tests call the _Impl hooks directly with a null result; others start the service
 * and go through its events. Journals are shared by the cases of a table, so they are cleared just
 * before the step under test.
 */
#include <gtest/gtest.h>

#include "framework/src/entity/Application.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/managedservices/RestoreService.h"
#include "framework/src/managedservices/tests/ServiceTestSupport.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "framework/src/volumes/RestoreVolumeSet.h"

using namespace svctest;

namespace {

// The hooks that no test looks at return 0. The application hooks record what they were given, and
// the using-declarations let a test call the two live volume methods directly.
class TestRestore : public RestoreService {
public:
    explicit TestRestore(JobSession* s) : RestoreService(nullptr, s) {}

    int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                      std::vector<std::shared_ptr<RestoreVolumeSet>>,
                                      std::map<std::string, FILE*>) override {
        return 0;
    }
    int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int unmountAppInstance(ManagedEntity& e, NameValueCollection&) override {
        // Recorded before the result is chosen, so the entity whose unmount fails is in the list
        // too: with failingUnmount "b" the list ends in "b" and the call returns 5.
        unmounted.push_back(e.getName());
        return e.getName() == failingUnmount ? 5 : 0;
    }
    std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>&, ManagedEntity& e,
                                                       NameValueCollection&, bool replace) override {
        // Kept so that a test can see the service's mount-replace setting arrive at the hook.
        replaceSeen = replace;
        // The name "nomount" stands for an entity that yields no mounted application, which the
        // service has to leave out of its pairs.
        return e.getName() == "nomount" ? nullptr : std::make_shared<Application>(e.getName(), "", e.getType(), "", "");
    }
    std::shared_ptr<Application> getSavedAppInstance(ManagedEntity& e) override {
        // The prefix tells the two halves of a pair apart: the mounted db1 belongs to saved-db1.
        return std::make_shared<Application>("saved-" + e.getName(), "", e.getType(), "", "");
    }
    bool isApplicationSupported(ManagedEntity& e) override { return e.getType() != "Other"; }

    std::vector<std::string> unmounted;
    std::string failingUnmount;
    bool replaceSeen = false;

    using RestoreService::processMountLiveVolumes;
    using RestoreService::processUnmountLiveVolumes;
};

// A volume set that hands out the mount points the test gives it and journals its steps.
class FakeRestoreSet : public RestoreVolumeSet {
public:
    FakeRestoreSet(const std::string& uuid, Journal& j) : journal(j), group(std::make_shared<FakeLiveGroup>()) {
        setUuid(uuid);
    }
    bool isAffectedForRestore() override { return affected; }
    std::shared_ptr<LiveVolumeGroup> getLiveVolGroup() const override { return group; }
    std::vector<std::string> getAffectedProtectableEntityXml() const override { return entities; }
    // The list is filled before the result is decided, so a failing call still hands over its
    // volumes. The clean-up and unmount cases depend on that.
    int getLiveVolumeMountPoints(bool, std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>& l) override {
        l.insert(l.end(), live.begin(), live.end());
        return listing();
    }
    int getStagingVolumeMountPoints(StagingVolumeGroup::MountPointList& l) override {
        l.insert(l.end(), staging.begin(), staging.end());
        return listing();
    }
    // Like a group that could not hand a mount point to a volume after the listed ones.
    int listing() { return ++listCalls >= listFailsFrom && listFailsFrom > 0 ? listRc : 0; }
    // Not counted in listCalls and not subject to listRc, so a listing failure set by a test hits
    // the live and staging lists alone.
    int getStagingVolumeClusterMountPoints(StagingVolumeGroup::MountPointList& l) override {
        l.insert(l.end(), cluster.begin(), cluster.end());
        return 0;
    }
    int scanLiveVolumes(std::map<std::string, FILE*>, bool) override {
        journal.add(getUuid() + " scanLive");
        return 0;
    }
    // The flag tells the scan after a mount from the one before it. rescanRc applies to the
    // former, so a test can fail the rescan and leave the first scan working.
    int scanMappedVolumes(std::map<std::string, FILE*>, bool mounted, bool, bool) override {
        journal.add(getUuid() + (mounted ? " rescan" : " scan"));
        return mounted ? rescanRc : 0;
    }
    int removeMappedLuns(bool, bool) override {
        journal.add(getUuid() + " remove");
        return 0;
    }
    // The set asks for a rescan, so a test that wants none must turn it off through the service,
    // as the clone migrate type does below.
    bool getRescanReqd() const override { return true; }
    void updateMountedVolumeMaps() override {}

    // The volume goes into both the mount point list and the live group, because the service can
    // ask the set for either. It is returned so that a test can set its result code or kind
    // afterwards.
    std::shared_ptr<FakeLiveVolume> addLive(const std::string& mp, const std::string& id, Journal& vj) {
        auto v = std::make_shared<FakeLiveVolume>(id, vj);
        v->setAffectedForRestore(true);
        live.push_back({mp, v});
        group->add(v);
        return v;
    }
    // toCluster puts the volume in the list of cluster mount points instead of the ordinary one; a
    // volume is in one of them, not both.
    std::shared_ptr<FakeStagingVolume> addStaging(const std::string& mp, Journal& vj, bool toCluster = false) {
        auto v = std::make_shared<FakeStagingVolume>(mp, vj);
        v->setAffectedForRestore(true);
        (toCluster ? cluster : staging).push_back({mp, v});
        return v;
    }

    // A reference to the test's journal: several sets write to the same one, and it has to be
    // alive whenever a set logs.
    Journal& journal;
    std::shared_ptr<FakeLiveGroup> group;
    std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>> live;
    StagingVolumeGroup::MountPointList staging;
    StagingVolumeGroup::MountPointList cluster;
    bool affected = true;
    int rescanRc = 0;
    int listRc = 0;
    int listFailsFrom = 0;  // the first call to fail; 0: none
    // Counts live and staging listings together. With listFailsFrom 2 the first call gives 0,
    // while the second and each later one give listRc.
    int listCalls = 0;
    std::vector<std::string> entities;
};

// Records each released mount point. Given the volumes' journal, it shows that a release follows
// the unmount of the same path.
class ReleasingVds : public DefaultVdsManager {
public:
    int releaseMountPoint(std::string mp, bool, std::string, std::string) override {
        journal.add("release " + mp);
        return 0;
    }
    Journal& journal;
    explicit ReleasingVds(Journal& j) : journal(j) {}
};

class RestoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override { setVdsManager(&vds); }
    // The manager is a member of the fixture, so the global pointer is taken back before the
    // fixture is destroyed.
    void TearDown() override { setVdsManager(nullptr); }
    // Appends to the service's own list, so the order of the calls is the order in which the
    // service finds the sets.
    std::shared_ptr<FakeRestoreSet> set(const std::string& uuid) {
        auto s = std::make_shared<FakeRestoreSet>(uuid, sets);
        svc.getRestoreVolumeSet().push_back(s);
        return s;
    }
    FakeSession session;
    // Built from the address of session, which therefore has to be declared first. In the same way
    // vds follows vols.
    TestRestore svc{&session};
    Journal sets;
    Journal vols;
    ReleasingVds vds{vols};
};

}  // namespace

// The masked text is meant to be shown in place of the command, so the cases cover each form a
// secret takes: attribute, option in a "#" and "|" list, and element.
TEST_F(RestoreServiceTest, ANewServiceAndTheSavedCommandMasked) {
    EXPECT_EQ(1, svc.getQuorvaneGeneration());
    EXPECT_EQ(RestoreService::UNKNOWNCMD, svc.getRestoreOptype());
    EXPECT_EQ(UNKNOWN, svc.getDataMovementType());
    EXPECT_FALSE(svc.isMountReplaceRestore() || svc.isRebootRemount() || svc.getForceUnmount());
    EXPECT_EQ("RESTORE", svc.serviceType());

    // Each pair holds the command and its masked form, one star for each hidden character. For an
    // encrypted password element the brackets around the value are hidden too: ">abc<" becomes
    // five stars. Names that merely begin with "password", such as passwordpolicy, keep their
    // value, and an empty element stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"  <restore-init password=\"abc\" user=\"u\"/>\n", "<restore-init password=\"***\" user=\"u\"/>"},
        {"<a options=\"x#1|password#secret|y#2\"/>", "<a options=\"x#1|password#******|y#2\"/>"},
        {"<a><password type=\"encrypt\">abc</password></a>", "<a><password type=\"encrypt\"*****/password></a>"},
        // Base64 holds "/": the value does not end there.
        {"<a><password type=\"encrypt\">a/bc+d/e=</password></a>",
         "<a><password type=\"encrypt\"***********/password></a>"},
        {"<a><password>abc</password></a>", "<a><password>***</password></a>"},
        {"<o><DbPassword kind=\"x\">s3 cr#t|y</DbPassword><user>u</user><passwordpolicy>p</passwordpolicy></o>",
         "<o><DbPassword kind=\"x\">*********</DbPassword><user>u</user><passwordpolicy>p</passwordpolicy></o>"},
        {"<o><password/><a>b</a></o>", "<o><password/><a>b</a></o>"},
        {"<restore-init user=\"u\" password='abc'/>", "<restore-init user=\"u\" password='***'/>"},
        {"<a dbpassword = \"abc\" b=\"c\"/>", "<a dbpassword = \"***\" b=\"c\"/>"},
        // A secret the appliance marks, whatever the option's name.
        {"<a><provisioning-options><dbpwd type=\"encrypt\">Sekr3t</dbpwd><sid>S</sid></provisioning-options></a>",
         "<a><provisioning-options><dbpwd type=\"encrypt\">******</dbpwd><sid>S</sid></provisioning-options></a>"},
        // Encrypted values are Base64 text, which may hold "/".
        {"<a><password type=\"encrypt\">ab/cd+EF==</password></a>",
         "<a><password type=\"encrypt\"************/password></a>"},
    };
    for (const auto& c : cases) {
        svc.setRestoreInitXml(c.first);
        EXPECT_EQ(c.second, svc.getRestoreInitXmlMasked()) << c.first;
        // Masking works on a copy. The saved command keeps even the outer blanks and the line end
        // that the masked form of the first case drops.
        EXPECT_EQ(c.first, svc.getRestoreInitXml());
    }
    // Both start with text, so finding them empty afterwards proves that the call cleared them.
    std::string live = "x";
    std::string staging = "y";
    EXPECT_EQ(0, svc.convertGenericVolumeMetadata("m", "g", live, staging));
    EXPECT_EQ("", live + staging);
}

// The predicates depend on the migrate type, the operation and the cancel flag together. The type
// is compared with case, so "Restore" matches none of them.
TEST_F(RestoreServiceTest, MigrationPredicates) {
    typedef RestoreService R;
    struct Case {
        std::string type;
        R::RESTORE_OPTYPE op;
        bool cancel;
        // The last column is true when mount, migrate, clone or cloneMigrate is. The three-step
        // mount is left out of it: "restore3step" sets mount3 alone.
        bool mount, mount3, migrate, clone, cloneMigrate, any;
    };
    const Case cases[] = {
        {"restore", R::MOUNT, false, true, false, false, false, false, true},
        {"restore3step", R::MOUNT, false, false, true, false, false, false, false},
        {"restore", R::UNMOUNT, false, false, false, true, false, false, true},
        {"clone", R::MOUNT, false, false, false, false, true, false, true},
        {"clone", R::UNMOUNT, false, false, false, false, false, true, true},
        {"clone", R::UNMOUNT, true, false, false, false, false, false, false},
        {"Restore", R::MOUNT, false, false, false, false, false, false, false},
        {"", R::MOUNT, false, false, false, false, false, false, false},
        {"restore", R::RESTORE, false, false, false, false, false, false, false},
    };
    for (Case c : cases) {
        // A new service for each row, so that no type or cancel flag is carried over from the row
        // before.
        TestRestore s(&session);
        s.setMigrateType(c.type);
        s.setRestoreOptype(c.op);
        s.setMigrateCancel(c.cancel);
        SCOPED_TRACE(c.type + " " + std::to_string(c.op) + (c.cancel ? " cancel" : ""));
        EXPECT_EQ(c.mount, s.isRestoreMount());
        EXPECT_EQ(c.mount3, s.isRestoreMount3Step());
        EXPECT_EQ(c.migrate, s.isRestoreMigrate());
        EXPECT_EQ(c.clone, s.isCloneMount());
        EXPECT_EQ(c.cloneMigrate, s.isCloneMigrate());
        EXPECT_EQ(c.any, s.isMigrate());
    }
}

// The order matters because a file system mounted below another keeps its parent busy, and a
// parent must be back before its child's mount point can be reached.
TEST_F(RestoreServiceTest, ProductionVolumesUnmountDeepestFirstAndRemountParentsFirst) {
    svc.setDataMovementType(INBAND);
    svc.setRestoreOptype(RestoreService::RESTORE);
    auto s = set("vs1");
    s->addLive("/srv/data", "data", vols);
    s->addLive("/srv/data/logs", "logs", vols);
    s->addLive("/srv/log", "log", vols)->logVolume = true;
    s->addLive("/srv/asm", "asm", vols)->asm_ = true;
    s->addLive("/srv/unk", "unk", vols)->unknownFs = true;
    EXPECT_EQ(0, svc.unmountLiveVolumes_Impl(nullptr));
    // The log volume, the ASM volume and the one with an unknown file system are not unmounted. Of
    // the other two the child goes first.
    EXPECT_EQ((std::vector<std::string>{"unmount /srv/data/logs lock", "unmount /srv/data lock"}), vols.entries());
    // The scan is in the other journal, so this shows that it ran once but not when it ran
    // relative to the unmounts.
    EXPECT_EQ(std::vector<std::string>{"vs1 scanLive"}, sets.entries());
    vols.clear();
    EXPECT_EQ(0, svc.mountLiveVolumes_Impl(nullptr));
    // The order is that of the path lengths: log, asm and unk have 8 characters and keep their
    // listing order, then come data with 9 and data/logs with 14. A parent's path is shorter than
    // its child's, so the parent comes first.
    EXPECT_EQ((std::vector<std::string>{"mount /srv/log unlock", "mount /srv/asm unlock", "mount /srv/unk unlock",
                                        "mount /srv/data unlock", "mount /srv/data/logs unlock"}),
              vols.entries());
}

// The caller gets the step's own code 5059, not the volume's 7.
TEST_F(RestoreServiceTest, AFailedProductionUnmountRemountsWhatWasUnmounted) {
    svc.setDataMovementType(INBAND);
    svc.setRestoreOptype(RestoreService::RESTORE);
    auto s = set("vs1");
    s->addLive("/srv/a", "a", vols);
    s->addLive("/srv/bb", "b", vols)->unmountRc = 7;
    s->addLive("/srv/ccc", "c", vols)->logVolumeOf = "a";
    EXPECT_EQ(5059, svc.unmountLiveVolumes_Impl(nullptr));
    // The longest path goes first: ccc is unmounted, bb fails, and a is not tried. Only ccc had
    // been unmounted, so it alone is mounted again, with RETAINLOG since it has logVolumeOf set.
    EXPECT_EQ((std::vector<std::string>{"unmount /srv/ccc lock", "unmount /srv/bb lock",
                                        "mount /srv/ccc RETAINLOG unlock"}),
              vols.entries());
}

// An image mount in the in-band mode must leave nothing half mounted behind, so a failure undoes
// the volumes that were mounted before it.
TEST_F(RestoreServiceTest, AnInBandImageMountIsUndoneWhenAVolumeFails) {
    svc.setDataMovementType(INBAND);
    svc.setRestoreOptype(RestoreService::MOUNT);
    auto s = set("vs1");
    s->addLive("/srv/a", "a", vols);
    s->addLive("/srv/bb", "b", vols)->mountRc = 5300;
    s->addLive("/srv/log", "log", vols)->logVolume = true;
    EXPECT_EQ(5300, svc.processMountLiveVolumes(false));
    // The failed bb is neither unmounted nor released, and the log volume appears in neither half.
    EXPECT_EQ((std::vector<std::string>{"mount /srv/a", "mount /srv/bb", "unmount /srv/a", "release /srv/a"}),
              vols.entries());

    // An out-of-band job that is no restore mount leaves its volumes alone.
    vols.clear();
    svc.setDataMovementType(OUTOFBAND);
    set("raw")->setRawVolumeSet(true);
    // vs1 with its three volumes is still in the service, so an empty journal means that they were
    // passed over, not that there were none.
    EXPECT_EQ(0, svc.processMountLiveVolumes(false));
    EXPECT_EQ(0, svc.processUnmountLiveVolumes(false));
    EXPECT_TRUE(vols.entries().empty());
}

// How a failed mount is handled depends on its code: some let the remaining volumes go on, others
// stop the loop, and the undo covers more or less of the list.
TEST_F(RestoreServiceTest, MappedMountsStopOnMountPointErrorsAndUndoTheirWork) {
    struct Case {
        RestoreService::RESTORE_OPTYPE op;
        // What the mount of /m/bb, the second of three volumes, returns.
        int failure;
        int code;
        std::vector<std::string> journal;
    };
    // With 5300 the loop goes on to ccc, then undoes the two that were mounted, last one first.
    // With 5569 it stops at bb and undoes a. With 5517 it also stops at bb, but the undo runs over
    // the whole list, including bb and the ccc that was not reached.
    const Case cases[] = {
        {RestoreService::MOUNT, 5300, 5300,
         {"mount /m/a", "mount /m/bb", "mount /m/ccc", "unmount /m/ccc", "release /m/ccc", "unmount /m/a",
          "release /m/a"}},
        {RestoreService::MOUNT, 5569, 5569, {"mount /m/a", "mount /m/bb", "unmount /m/a", "release /m/a"}},
        {RestoreService::MOUNT, 5517, 5517,
         {"mount /m/a", "mount /m/bb", "unmount /m/ccc", "release /m/ccc", "unmount /m/bb", "release /m/bb",
          "unmount /m/a", "release /m/a"}},
        // A restore tries the cluster mount points once more; only that attempt is undone.
        {RestoreService::RESTORE, 5517, 5300,
         {"mount /m/a", "mount /m/bb", "unmount /m/ccc", "release /m/ccc", "unmount /m/bb", "release /m/bb",
          "unmount /m/a", "release /m/a", "mount /c/x", "mount /c/yy", "unmount /c/x", "release /c/x"}},
    };
    for (const Case& c : cases) {
        TestRestore s(&session);
        s.setRestoreOptype(c.op);
        s.setDataMovementType(OUTOFBAND);
        std::string clone = "clone";
        s.setMigrateType(clone);  // no rescan after the mount
        auto vs = std::make_shared<FakeRestoreSet>("vs", sets);
        vs->addStaging("/m/a", vols);
        vs->addStaging("/m/bb", vols)->mountRc = c.failure;
        vs->addStaging("/m/ccc", vols);
        // The cluster volumes are there for the second attempt of a restore. In the mount cases
        // they must not show up in the journal.
        vs->addStaging("/c/x", vols, true);
        // Fails the second attempt as well, so the last case ends with this 5300 and not with the
        // 5517 of the first attempt.
        vs->addStaging("/c/yy", vols, true)->mountRc = 5300;
        s.getRestoreVolumeSet().push_back(vs);
        vols.clear();
        EXPECT_EQ(c.code, s.mountMappedVolumes_Impl(nullptr)) << c.failure << " op " << c.op;
        EXPECT_EQ(c.journal, vols.entries()) << c.failure << " op " << c.op;
    }
}

TEST_F(RestoreServiceTest, MappedMountOptionsRescanAndForcedUnmount) {
    svc.setDataMovementType(OUTOFBAND);
    svc.setRestoreOptype(RestoreService::MOUNT);
    svc.setNOACMountOption(true);
    auto s = set("vs1");
    s->addStaging("/m/a", vols);
    EXPECT_EQ(0, svc.mountMappedVolumes_Impl(nullptr));
    EXPECT_EQ(std::vector<std::string>{"mount /m/a noac"}, vols.entries());
    // The rescan follows the mount, as the service here has no migrate type that would suppress
    // it.
    EXPECT_EQ(std::vector<std::string>{"vs1 rescan"}, sets.entries());

    // A failed rescan unmounts what the job mounted.
    vols.clear();
    // The mount itself still works; the failure comes after it, when the volume is already in use
    // by the job and has to be taken down again.
    s->rescanRc = 5300;
    EXPECT_EQ(5300, svc.mountMappedVolumes_Impl(nullptr));
    EXPECT_EQ((std::vector<std::string>{"mount /m/a noac", "unmount /m/a", "release /m/a"}), vols.entries());

    vols.clear();
    // Seen in the journal as the word "force" after the path. The mount point is released in
    // either case.
    svc.setForceUnmount(true);
    EXPECT_EQ(0, svc.unmountMappedVolumes_Impl(nullptr, false));
    EXPECT_EQ((std::vector<std::string>{"unmount /m/a force", "release /m/a"}), vols.entries());

    // During a migration nothing is unmounted.
    vols.clear();
    // Together with the MOUNT operation set above, this type makes isMigrate() true.
    std::string migrate = "restore";
    svc.setMigrateType(migrate);
    EXPECT_EQ(0, svc.unmountMappedVolumes_Impl(nullptr, false));
    EXPECT_TRUE(vols.entries().empty());
}

TEST_F(RestoreServiceTest, AVolumeWithoutAMountPointFailsTheStepAndWhatIsListedIsStillUnmounted) {
    // The second volume set cannot give its volume a mount point (5054).
    struct Case {
        const char* what;
        DATA_MOVEMENT_MODE mode;
        bool mount;
        // 1 fails the listing made for the step itself; 2 lets that one pass and fails the one
        // made for the clean-up.
        int failsFrom;  // the call to the second set's listing that fails
        int rescanRc;
        int code;
        std::vector<std::string> journal;
    };
    // A mount collects the mount points of all sets before it starts, so a failed listing leaves
    // even the first set unmounted. An unmount does what it can with the listed volumes and then
    // reports 5054. When a rescan has already failed, its 5300 is kept over the 5054 of the
    // clean-up.
    const Case cases[] = {
        {"out-of-band mount", OUTOFBAND, true, 1, 0, 5054, {}},
        {"in-band mount", INBAND, true, 1, 0, 5054, {}},
        // The mount went well, its rescan failed and the clean-up's listing fails.
        {"clean-up after a failed rescan", OUTOFBAND, true, 2, 5300, 5300,
         {"mount /m/a", "mount /m/bb", "unmount /m/bb", "release /m/bb", "unmount /m/a", "release /m/a"}},
        {"out-of-band unmount", OUTOFBAND, false, 1, 0, 5054, {"unmount /m/a", "release /m/a"}},
        {"in-band unmount", INBAND, false, 1, 0, 5054, {"unmount /m/a", "release /m/a"}},
    };
    for (const Case& c : cases) {
        TestRestore s(&session);
        s.setRestoreOptype(RestoreService::MOUNT);
        s.setDataMovementType(c.mode);
        auto first = std::make_shared<FakeRestoreSet>("vs1", sets);
        auto second = std::make_shared<FakeRestoreSet>("vs2", sets);
        if (c.mode == INBAND) {
            first->addLive("/m/a", "a", vols);
            // When the very first listing fails, the second set has no volume to offer. Otherwise
            // it lists /m/bb, which was mounted and must be unmounted despite the error.
            if (c.failsFrom > 1) second->addLive("/m/bb", "b", vols);
        } else {
            first->addStaging("/m/a", vols);
            if (c.failsFrom > 1) second->addStaging("/m/bb", vols);
        }
        first->rescanRc = c.rescanRc;
        second->listRc = 5054;
        second->listFailsFrom = c.failsFrom;
        s.getRestoreVolumeSet().push_back(first);
        s.getRestoreVolumeSet().push_back(second);
        vols.clear();
        EXPECT_EQ(c.code, c.mount ? s.mountMappedVolumes_Impl(nullptr) : s.unmountMappedVolumes_Impl(nullptr, false))
            << c.what;
        EXPECT_EQ(c.journal, vols.entries()) << c.what;
    }
}

// Before the scan, the LUNs of a set are removed unless the set avoids a rescan. The scan itself
// runs for both sets.
TEST_F(RestoreServiceTest, TheScanKeepsLunsWhereAsked) {
    auto a = set("a");
    auto b = set("b");
    b->setAvoidRescan(true);
    svc.setRestoreOptype(RestoreService::MOUNT);
    EXPECT_EQ(0, svc.scanMappedVolumes_Impl(nullptr));
    EXPECT_EQ((std::vector<std::string>{"a remove", "a scan", "b scan"}), sets.entries());
    sets.clear();
    // For this operation the step succeeds without removing or scanning anything.
    svc.setRestoreOptype(RestoreService::FILEBROWSE);
    EXPECT_EQ(0, svc.scanMappedVolumes_Impl(nullptr));
    EXPECT_TRUE(sets.entries().empty());
}

TEST_F(RestoreServiceTest, AStoppedServiceRefuses) {
    {
        // The inner scope ends before the steps are called, so they meet a service that was
        // running and no longer is.
        Running running(svc);
    }
    AsyncEvent<ExecutionContext> event;
    EXPECT_EQ(5042, svc.mountMappedVolumes(&event));
    EXPECT_EQ(5042, svc.unmountMappedVolumes(&event, true));
    std::multimap<std::string, FILE*> files;
    // This call reports a refusal as -1, unlike the steps above with their 5042.
    EXPECT_EQ(-1, svc.getRestoreConfigFiles(&event, files));
}

// The other volume tests call the hooks themselves. This one goes through the public steps and
// their events, which needs a running service.
TEST_F(RestoreServiceTest, StepsReachTheirHooks) {
    set("vs1")->addLive("/srv/a", "a", vols);
    svc.setDataMovementType(INBAND);
    svc.setRestoreOptype(RestoreService::RESTORE);
    Running running(svc);
    EXPECT_TRUE(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.unmountLiveVolumes(e); }).isCompleted());
    EXPECT_TRUE(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.mountLiveVolumes(e); }).isCompleted());
    EXPECT_EQ((std::vector<std::string>{"unmount /srv/a lock", "mount /srv/a unlock"}), vols.entries());
}

namespace {
// Name and type are pasted in without escaping, so they must not hold quotes or other XML special
// characters.
std::string entityXml(const std::string& name, const std::string& type) {
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}
}  // namespace

// Neither an unsupported entity nor one without a mounted application fails the mount step; both
// are just missing from the pairs.
TEST_F(RestoreServiceTest, MountedApplicationsArePairedAndUnmountStopsAtAFailure) {
    set("vs1")->entities = {entityXml("db1", "Oracle"), entityXml("skip", "Other"), entityXml("nomount", "Oracle")};
    set("vs2")->entities = {entityXml("fs1", "FileSystem")};
    svc.setMountReplaceRestore(true);
    Running running(svc);
    EXPECT_TRUE(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.mountMappedApplications(e, {}); }).isCompleted());
    EXPECT_TRUE(svc.replaceSeen);
    std::map<std::string, std::string> pairs;
    // Collected by name in a map, so the comparison does not depend on the order of the pairs.
    for (const auto& p : svc.getAppMappings()) pairs[p.first->getName()] = p.second->getName();
    EXPECT_EQ((std::map<std::string, std::string>{{"db1", "saved-db1"}, {"fs1", "saved-fs1"}}), pairs);

    svc.setMountedAppsXml({entityXml("a", "Oracle"), entityXml("x", "Other"), entityXml("b", "Oracle"),
                           entityXml("c", "Oracle")});
    // x is skipped as unsupported, b fails with 5, and c is not tried. The step still counts as
    // completed, so the list of unmounted names is what shows the stop.
    svc.failingUnmount = "b";
    EXPECT_TRUE(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.unmountMappedApplications(e); }).isCompleted());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), svc.unmounted);
}
