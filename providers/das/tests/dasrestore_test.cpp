// The file-system restore service: which volume sets it restores, the generic volume
// metadata, the application lookups, the copy back and the remount; and the
// restore-direction syncer's primary side.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/FileSystem.h"
#include "providers/das/DasServiceProvider.h"
#include "providers/das/RestoreSmartVolumeSyncer.h"
#include "providers/das/tests/DasTestSupport.h"
#include "providers/das/unix/UnixDasRestoreService.h"
#include "qrn/common/utils/tests/LogCapture.h"

using das_test::Host;

namespace {

// Each row gives device, mount point, file-system type and options. In the last row the directory
// /net/home differs from the device nfshost:/export/home, so a test can tell which of the two a
// lookup matched and which it returned. The two /kdr/mnt rows serve as mounted images for the
// pairing test.
const std::vector<std::vector<std::string>> kTable = {
    {"/dev/dsk/c1t0d0s0", "/srv/data", "ufs", "rw"},
    {"/dev/dsk/c5t0d0s0", "/kdr/mnt/J1_mountpoint_1", "ufs", "rw"},
    {"/dev/dsk/c5t1d0s0", "/kdr/mnt/J1_mountpoint_2", "ufs", "rw"},
    {"nfshost:/export/home", "/net/home", "nfs", "rw"},
};

// Both values go in unescaped, so a name holding a quote, an ampersand or an angle bracket would
// make the XML unreadable.
std::string entityXml(const std::string& name, const std::string& type) {
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
}

// A restore volume set whose staging volume affects these entities.
std::shared_ptr<RestoreVolumeSet> restoreSet(const std::string& uuid, const std::vector<std::string>& entities) {
    // The entities keep the order they are given in. The selection test depends on that, because
    // the first entity decides whether a set is restored.
    std::string pes;
    for (const std::string& e : entities) pes += e;
    auto set = std::make_shared<RestoreVolumeSet>();
    const std::string xml = "<volumeSet uuid=\"" + uuid + "\"><liveVolumeGroup rescanReqd=\"false\"/>"
                            "<stagingVolumeGroup rescanReqd=\"false\"><stagingVolume uuid=\"stg-" + uuid +
                            "\"><protectableEntities>" + pes +
                            "</protectableEntities></stagingVolume></stagingVolumeGroup></volumeSet>";
    // An EXPECT is used because a fatal ASSERT needs a function returning void. A set that fails
    // to parse is reported here and still handed back, so later failures in the same test may only
    // be consequences of this one.
    EXPECT_EQ(0, set->initialize(xml)) << xml;
    return set;
}

// Members are built in the order declared and destroyed in reverse. The service is given the
// addresses of provider_ and session_, so it has to stay below both, and host_ stays first so that
// the mount table is set up before the service exists.
class RestoreTest : public ::testing::Test {
protected:
    RestoreTest() : host_(kTable), session_("J1"), service_(&provider_, &session_) {}

    Host host_;
    StubJobSession session_;
    DasServiceProvider provider_;
    UnixDasRestoreService service_;
};

// Of the seven sets, a, b and e are taken. Sets e and f hold the same two entities in opposite
// order, and only e passes, which shows that the first entity alone decides. CIFS is turned down
// here although isApplicationSupported accepts it, and a set without entities is left out as well.
TEST_F(RestoreTest, OnlySetsWhoseFirstEntityIsAFileSystemOrShareAreRestored) {
    std::vector<std::shared_ptr<RestoreVolumeSet>> sets = {
        restoreSet("a", {entityXml("/srv/data", "FileSystem")}),
        restoreSet("b", {entityXml("nfshost:/export/home", "NFS")}),
        restoreSet("c", {entityXml("//srv/share", "CIFS")}),
        restoreSet("d", {entityXml("ORCL", "Oracle")}),
        restoreSet("e", {entityXml("/srv/data", "FileSystem"), entityXml("ORCL", "Oracle")}),
        restoreSet("f", {entityXml("ORCL", "Oracle"), entityXml("/srv/data", "FileSystem")}),
        restoreSet("g", {}),
    };
    // The null handle is never read by this test. Only the number of configuration files kept by
    // the service is checked.
    std::map<std::string, FILE*> files = {{"x.conf", nullptr}};
    EXPECT_EQ(0, service_.initializeRestoreTargets_Impl(nullptr, "", sets, files));
    std::vector<std::string> taken;
    for (const auto& s : service_.getRestoreVolumeSet()) taken.push_back(s->getUuid());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "e"}), taken);
    EXPECT_EQ(1u, service_.getConfigFiles().size());
}

// The documents are compared as whole strings, so the order of the output is part of what is
// checked. Volumes and their host objects come out in reverse of the input, B before A and L2
// before L1, and attributes are sorted by name. What the format does not know, the element other
// and the attribute extra, is dropped.
TEST_F(RestoreTest, GenericVolumeMetadataBecomesTheTwoVolumeGroupDocuments) {
    const std::string generic =
        "<logicalVolumeGroup><other/>"
        "<logicalVolume uniqueId=\"A\" volName=\"va\" mountPoint=\"/a\" fsType=\"ufs\" rescanReqd=\"false\" "
        "extra=\"x\"><hostObject uniqueId=\"L1\" volumeStartOffset=\"0\" volumeLength=\"10\" pvUuid=\"p1\"/>"
        "<hostObject uniqueId=\"L2\" volumeLength=\"20\"/></logicalVolume>"
        "<logicalVolume uniqueId=\"B\" volName=\"vb\" rescanReqd=\"false\"/></logicalVolumeGroup>";
    std::string live, staging;
    // The name passed in is used twice in the staging document: as the uuid of its one staging
    // volume and as the name of a FileSystem entity.
    ASSERT_EQ(0, service_.convertGenericVolumeMetadata(generic, "generic_volume_2", live, staging));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<liveVolumeGroup rescanReqd=\"false\"><liveVolume uuid=\"B\"><logicalVolume rescanReqd=\"false\" "
              "uniqueId=\"B\" volName=\"vb\"/></liveVolume><liveVolume uuid=\"A\"><logicalVolume fsType=\"ufs\" "
              "mountPoint=\"/a\" rescanReqd=\"false\" uniqueId=\"A\" volName=\"va\"><hostObject uniqueId=\"L2\" "
              "volumeLength=\"20\"/><hostObject pvUuid=\"p1\" uniqueId=\"L1\" volumeLength=\"10\" "
              "volumeStartOffset=\"0\"/></logicalVolume></liveVolume></liveVolumeGroup>",
              live);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<stagingVolumeGroup rescanReqd=\"false\"><stagingVolume uuid=\"generic_volume_2\"><protectableEntities>"
              "<entity entityName=\"generic_volume_2\" entityType=\"FileSystem\"/></protectableEntities>"
              "</stagingVolume></stagingVolumeGroup>",
              staging);
}

// A volume that leaves the attribute out counts as asking for a rescan, so in the first case B
// outweighs the "false" of A. The comparison is case-sensitive: "true" asks for a rescan and
// "TRUE" does not. A group without volumes has nobody to ask, so it gets "false".
TEST_F(RestoreTest, TheLiveGroupAsksForARescanUnlessEveryVolumeSaysFalse) {
    struct Case {
        const char* input;
        // True when the live group is expected to carry rescanReqd="false".
        bool noRescan;
    };
    const Case cases[] = {
        {"<logicalVolumeGroup><logicalVolume uniqueId=\"A\" rescanReqd=\"false\"/><logicalVolume uniqueId=\"B\"/>"
         "</logicalVolumeGroup>",
         false},
        {"<logicalVolumeGroup><logicalVolume uniqueId=\"A\" rescanReqd=\"true\"/></logicalVolumeGroup>", false},
        {"<logicalVolumeGroup><logicalVolume uniqueId=\"A\" rescanReqd=\"TRUE\"/></logicalVolumeGroup>", true},
        {"<logicalVolumeGroup/>", true},
    };
    for (const Case& c : cases) {
        std::string live, staging;
        ASSERT_EQ(0, service_.convertGenericVolumeMetadata(c.input, "g", live, staging));
        EXPECT_EQ(c.noRescan, live.find("<liveVolumeGroup rescanReqd=\"false\"") != std::string::npos) << c.input;
    }
    test_support::LogCapture log;
    // Both outputs start with text in them, so that the checks below prove they are emptied and
    // not merely left alone.
    std::string live = "x", staging = "y";
    // Empty metadata is a success with two empty documents, unlike a wrong root element or text
    // that is not XML, which both return 1.
    EXPECT_EQ(0, service_.convertGenericVolumeMetadata("", "g", live, staging));
    EXPECT_EQ("", live + staging);
    // Filled again to show that the failing calls also leave no old document behind for a caller
    // to use.
    live = "x";
    EXPECT_EQ(1, service_.convertGenericVolumeMetadata("<volumeSet/>", "g", live, staging));
    EXPECT_EQ(1, service_.convertGenericVolumeMetadata("not xml", "g", live, staging));
    EXPECT_EQ("", live + staging);
    EXPECT_TRUE(log.has("convertGenericVolumeMetadata: volMetadata does not start with logicalVolumeGroup"));
}

// Two images map to /srv/data. The map is walked in key order, so J1_mountpoint_1 wins over
// J1_mountpoint_2 although it is listed second, and J1_mountpoint_0 is passed over because it
// belongs to /other. The result is named after the image's mount point, not after the saved
// application.
TEST_F(RestoreTest, ApplicationsArePairedByMountPointsOfTheImage) {
    ManagedEntity saved;
    saved.setIdentity("/srv/data", "", "FileSystem");
    std::map<std::string, std::string> mappings = {{"/kdr/mnt/J1_mountpoint_2", "/srv/data"},
                                                   {"/kdr/mnt/J1_mountpoint_1", "/srv/data"},
                                                   {"/kdr/mnt/J1_mountpoint_0", "/other"}};
    NameValueCollection options;
    auto mounted = service_.getMountedAppInstance(mappings, saved, options, false);
    ASSERT_NE(nullptr, mounted);
    EXPECT_EQ("/kdr/mnt/J1_mountpoint_1", mounted->getName());
    EXPECT_EQ("FileSystem", mounted->getType());
    // The mapping now names the right application, but its image directory has no row in the mount
    // table, so there is nothing to pair and the result is null.
    mappings = {{"/kdr/mnt/absent", "/srv/data"}};
    EXPECT_EQ(nullptr, service_.getMountedAppInstance(mappings, saved, options, false));

    EXPECT_EQ("FileSystem", service_.getSavedAppInstance(saved)->getType());
    ManagedEntity share;
    share.setIdentity("nfshost:/export/home", "", "NFS");
    // The cast checks the class and not just the type string: a saved share must come back as an
    // NFS object.
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<NFS>(service_.getSavedAppInstance(share)));
    for (const char* type : {"CIFS", "Oracle"}) {
        ManagedEntity other;
        other.setIdentity("x", "", type);
        EXPECT_EQ(nullptr, service_.getSavedAppInstance(other)) << type;
    }
    // A share is found by its device and keeps that name, not the directory /net/home. In the next
    // check /srv/data is mounted, but as ufs, so asking for it as NFS finds nothing.
    EXPECT_EQ("nfshost:/export/home", service_.getFsAppInstance("nfshost:/export/home", "NFS")->getName());
    EXPECT_EQ(nullptr, service_.getFsAppInstance("/srv/data", "NFS"));
}

TEST_F(RestoreTest, TypesStepsAndMigration) {
    // Type names are matched exactly, so "nfs" in lower case is refused, and so is an empty type.
    for (const char* type : {"FileSystem", "NFS", "CIFS", "nfs", "Oracle", ""}) {
        ManagedEntity e;
        e.setIdentity("x", "", type);
        const std::string t = type;
        EXPECT_EQ(t == "FileSystem" || t == "NFS" || t == "CIFS", service_.isApplicationSupported(e)) << type;
    }
    ManagedEntity e;
    NameValueCollection options;
    EXPECT_EQ(0, service_.unmountAppInstance(e, options));
    EXPECT_EQ(0, service_.prepareApplicationsForRestore_Impl(nullptr));
    EXPECT_EQ(0, service_.processApplicationsPostRestore_Impl(nullptr));
    // Preparing for migration is refused with a code of its own, while the neighbouring steps
    // succeed without doing anything that needs an execution result.
    EXPECT_EQ(6245, service_.prepareVolumesForMigration_Impl(nullptr));
    auto result = std::make_shared<ExecutionResult>(RUNNING, 0);
    // The old entry must be gone afterwards, since the step succeeds with an empty list instead of
    // adding to what the caller passed.
    std::vector<std::string> meta = {"stale"};
    std::map<std::string, FILE*> files;
    EXPECT_EQ(0, service_.getFsMetadataFromMappedLuns_Impl(result, {}, {}, meta, files, {}, {}, "mount"));
    EXPECT_TRUE(meta.empty());
}

TEST_F(RestoreTest, TheCopyBackRunsOnlyOutOfBandAndHonoursACancel) {
    // No data movement type has been set yet. The second call sets OUTOFBAND but has no volume
    // sets, so it also ends with 0.
    EXPECT_EQ(0, service_.syncLiveVolumesFromStagingVolumes_Impl(nullptr));
    service_.setDataMovementType(OUTOFBAND);
    EXPECT_EQ(0, service_.syncLiveVolumesFromStagingVolumes_Impl(nullptr));
    struct Cancelled : StubJobSession {
        bool isCancelRequested() const override { return true; }
    } cancelled;
    // This service has no volume sets either, yet it returns 5140 where the one above returned 0.
    // The cancel is therefore noticed even when there is nothing to copy.
    UnixDasRestoreService service(&provider_, &cancelled);
    service.setDataMovementType(OUTOFBAND);
    EXPECT_EQ(5140, service.syncLiveVolumesFromStagingVolumes_Impl(nullptr));
    EXPECT_FALSE(std::filesystem::exists(host_.rig.root() + "/argv.txt"));
}

// The processes this test process has started and not yet waited for.
std::vector<std::string> childProcesses() {
    // The kernel lists a child under the thread that started it, so every thread of this process
    // is looked at, not just the main one. A child that has ended but has not been waited for is
    // still listed. If a list cannot be opened, it simply adds nothing.
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

// The copy step blocks, so the cancel has to come from a second thread. The test then checks that
// the step returns 5140, that no process is left, and that both staging mounts were undone.
TEST_F(RestoreTest, ACancelWhileTheCopiesRunEndsThemAndGivesBackTheirStagingVolumes) {
    struct Cancellable : StubJobSession {
        Cancellable() : StubJobSession("J1") {}
        bool isCancelRequested() const override { return cancel; }
        // Written by the canceller thread and read by the code under test, hence atomic.
        std::atomic<bool> cancel{false};
    } session;
    JobSession::Registration bound(&session);
    UnixDasRestoreService service(&provider_, &session);
    service.setDataMovementType(OUTOFBAND);
    service.getRestoreVolumeSet().push_back(restoreSet("a", {entityXml("/srv/data", "FileSystem")}));
    service.getRestoreVolumeSet().push_back(restoreSet("b", {entityXml("nfshost:/export/home", "NFS")}));
    host_.rig.silent();  // every copy runs until it is ended
    // Starting from zero means that the two processes counted later can only be the copies.
    ASSERT_TRUE(childProcesses().empty());

    // Until the join there must be no ASSERT in the test body: returning early would destroy a
    // thread that is still joinable, which ends the whole program.
    std::thread canceller([&] {
        // Both copies are running before the cancel comes.
        for (int i = 0; i < 200 && childProcesses().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The loop gives up after 200 waits of 50 ms, about 10 seconds. The cancel is set even
        // when this check fails, because the copies would otherwise run on and the test would
        // hang.
        EXPECT_EQ(2u, childProcesses().size());
        session.cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5140, service.syncLiveVolumesFromStagingVolumes_Impl(nullptr));
    canceller.join();
    // The limit has to cover the wait of up to 10 seconds for both copies to start as well as the
    // time needed to end them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Nothing is left running, and each staging volume mounted for a copy is unmounted
    // and its mount point given back.
    EXPECT_TRUE(childProcesses().empty());
    const std::vector<std::string> mounts = host_.vds.callsOf("getNextFreeMountPoint");
    EXPECT_EQ(2u, mounts.size());
    std::vector<std::string> released = host_.vds.callsOf("releaseMountPoint");
    // The two copies may end in either order, so the releases are sorted before they are compared.
    std::sort(released.begin(), released.end());
    EXPECT_EQ((std::vector<std::string>{"releaseMountPoint /kdr/mnt/J1_mountpoint_1 force job=J1",
                                        "releaseMountPoint /kdr/mnt/J1_mountpoint_2 force job=J1"}),
              released);
    EXPECT_EQ(2u, host_.vds.callsOf("unmountMntpt").size());
}

// Here nobody cancels. The code of the copy that failed, 5904, has to come back, and not the 5140
// that a cancelled step returns, even though the other copy is also stopped early.
TEST_F(RestoreTest, AFailedCopyEndsTheOthersAndItsCodeIsTheSteps) {
    JobSession::Registration bound(&session_);
    service_.setDataMovementType(OUTOFBAND);
    // The first copy runs until it is ended; the second cannot start, its file system is gone.
    service_.getRestoreVolumeSet().push_back(restoreSet("a", {entityXml("/srv/data", "FileSystem")}));
    // There is no row for /srv/gone in the mount table, which is what makes this copy fail.
    service_.getRestoreVolumeSet().push_back(restoreSet("b", {entityXml("/srv/gone", "FileSystem")}));
    host_.rig.silent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5904, service_.syncLiveVolumesFromStagingVolumes_Impl(nullptr));
    // A silent copy does not finish by itself, so a prompt return shows that the failure of the
    // second one ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(childProcesses().empty());
    // One release for two sets: the set that failed had no staging mount point to give back.
    EXPECT_EQ(1u, host_.vds.callsOf("releaseMountPoint").size());
}

// Two services run the same step. The first meets a live volume without a volName and must fail
// with 5189 before any device is mounted; the second has the name and must take the mount point
// from the metadata.
TEST_F(RestoreTest, ARestoreMountTakesEachLiveVolumesMountPointFromItsMetadata) {
    // The staging group is left empty, so these sets carry nothing but one live volume with the
    // given logicalVolume element.
    auto liveSet = [](const std::string& logical) {
        auto set = std::make_shared<RestoreVolumeSet>();
        EXPECT_EQ(0, set->initialize("<volumeSet uuid=\"v\"><liveVolumeGroup rescanReqd=\"false\"><liveVolume uuid=\"L1\">" +
                                     logical + "</liveVolume></liveVolumeGroup><stagingVolumeGroup rescanReqd=\"false\"/>"
                                               "</volumeSet>"));
        return set;
    };
    std::string migrate = "restore";
    service_.setMigrateType(migrate);
    service_.setRestoreOptype(RestoreService::MOUNT);
    auto bad = liveSet("<logicalVolume mountPoint=\"/srv/restored\" uniqueId=\"L1\"/>");
    ASSERT_EQ(0, service_.initializeRestoreTargets_Impl(nullptr, "", {bad}, {}));
    // Added directly, so that the mount step has this set to work on whatever the selection above
    // made of it.
    service_.getRestoreVolumeSet().push_back(bad);
    // Forgets the calls made so far, so that the check for mountDev covers the mount step alone.
    host_.vds.calls.clear();
    EXPECT_EQ(5189, service_.mountLiveVolumes_Impl(nullptr));
    EXPECT_FALSE(host_.vds.called("mountDev"));

    // A fresh service is needed because service_ still holds the bad set and would stop at it
    // again.
    UnixDasRestoreService good(&provider_, &session_);
    good.setMigrateType(migrate);
    good.setRestoreOptype(RestoreService::MOUNT);
    auto set = liveSet("<logicalVolume mountPoint=\"/srv/restored\" uniqueId=\"L1\" volName=\"/dev/dsk/c5t0d0s0\"/>");
    good.getRestoreVolumeSet().push_back(set);
    auto live = set->getLiveVolGroup()->getLiveVolumes().front();
    // The mount point from the metadata must replace this one and not join it, so the list checked
    // at the end has exactly one entry.
    live->addMountPoints("/old");
    // The return code is not looked at. What counts is the mount point left on the live volume.
    good.mountLiveVolumes_Impl(nullptr);
    EXPECT_EQ("/srv/restored", live->getPrimaryMountPoint());
    EXPECT_EQ(std::vector<std::string>{"/srv/restored"}, live->getMountPoints());
}

// The entities given to the syncer, the code its preparation must return, and the target mount
// point it must then report, which is empty when preparation fails.
struct MountCase {
    std::vector<std::string> entities;
    int code;
    const char* target;
};

// The target is found by name in the mount table. A doubled slash in a share's path does not
// matter, and the share's target is its directory /net/home, not its device. In the third case the
// first entity matches nothing and the second is used. In the fourth the type is SystemState, but
// the name is mounted, and that is enough. An unmounted name and an empty list both give 5904.
TEST_F(RestoreTest, TheRestoreSyncerCopiesIntoTheMountedFileSystem) {
    const MountCase cases[] = {
        {{entityXml("/srv/data", "FileSystem")}, 0, "/srv/data"},
        {{entityXml("nfshost:/export//home", "NFS")}, 0, "/net/home"},
        {{entityXml("System", "SystemState"), entityXml("/srv/data", "FileSystem")}, 0, "/srv/data"},
        {{entityXml("/srv/data", "SystemState")}, 0, "/srv/data"},
        {{entityXml("/srv/gone", "FileSystem")}, 5904, ""},
        {{}, 5904, ""},
    };
    for (const MountCase& c : cases) {
        // Calling back() on an empty vector is undefined, so the case without entities gets a
        // label of its own.
        SCOPED_TRACE(c.entities.empty() ? std::string("none") : c.entities.back());
        SyncerVolumeMetadataMap map;
        map.setAffectedPeXml(c.entities);
        // The volume set is given no entities at all, so whatever the syncer finds must come from
        // the metadata map.
        RestoreSmartVolumeSyncer syncer(restoreSet("a", {}), map, "", "", "", nullptr, false);
        EXPECT_EQ(c.code, syncer.preparePrimaryVolume());
        EXPECT_EQ(c.target, syncer.getTgtMountpoint());
        // In this direction the primary side is where data is written, so there is neither a
        // snapshot nor a source path to report.
        EXPECT_EQ("", syncer.getSnapMountpoint());
        EXPECT_EQ("", syncer.getSrcMountpoint());
        EXPECT_FALSE(syncer.isSrcSnapshot());
        // Undoing the preparation must also succeed after a preparation that failed, as in the
        // last two cases.
        EXPECT_EQ(0, syncer.unpreparePrimaryVolume());
    }
    // A file system that is not mounted stops the task before the staging side.
    SyncerVolumeMetadataMap gone;
    gone.setAffectedPeXml({entityXml("/srv/gone", "FileSystem")});
    RestoreSmartVolumeSyncer task(restoreSet("a", {}), gone, "", "", "", nullptr, false);
    // Opening succeeds although the task is bound to fail. The error only shows in the execution
    // result, which is read after the wait.
    ASSERT_EQ(0, task.open());
    task.wait();
    ExecutionResult r;
    task.getExecutionResult(r);
    EXPECT_EQ(5904, r.getErrorCode());
    // An empty call log covers the cases above as well: preparing the primary side did not touch
    // the device manager in any of them.
    EXPECT_TRUE(host_.vds.calls.empty());
}

}  // namespace
