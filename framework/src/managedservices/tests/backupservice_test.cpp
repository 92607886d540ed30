/*
 * BackupService is driven both through its queued steps, which need a Running in scope, and
 * through direct calls on the test's own thread. TestBackup journals hook calls and takes its
 * answers from maps, FakeTarget does the same for staging work, and FreezingVds stands in for the
 * file system freeze. Tests set these answers first, run a step, then compare result codes, state
 * flags and journals. Many journals are compared as whole lists, so an extra or misplaced call
 * fails a test just as a missing one does.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "framework/src/entity/Application.h"
#include "framework/src/managedservices/BackupOperations.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/tests/ServiceTestSupport.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/utils/tests/LogCapture.h"

using namespace svctest;

namespace {

// The hook gets the live result, so it can store progress, codes or warnings there in addition to
// the code it returns.
typedef std::function<int(std::shared_ptr<ExecutionResult>)> Hook;

// A provider's backup service whose hooks the test sets; every hook call is journaled.
class TestBackup : public BackupService {
public:
    explicit TestBackup(JobSession* s) : BackupService(nullptr, s) {}

    // Looks with count first, so asking for an unlisted name gives 0 without adding an entry to
    // the map.
    int isAppSupported_Impl(BackupItem& item) override { return supported.count(item.getName()) ? supported[item.getName()] : 0; }
    int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>&) override {
        journal.add("add " + item.getName());
        return added.count(item.getName()) ? added[item.getName()] : 0;
    }
    int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>) override { return 0; }
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int freezeApplications_Impl(std::shared_ptr<ExecutionResult> r) override { return call("freezeApps", r); }
    int doSnapshot_Impl(std::shared_ptr<ExecutionResult> r) override { return call("snapshot", r); }
    int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult> r) override { return call("thawApps", r); }
    int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) override {
        return 0;
    }
    // Without a "freezeFs" hook the real implementation runs. The tests that use FreezingVds
    // depend on this, while others replace the whole step with a plain return code.
    int freezeFilesystems_Impl(std::shared_ptr<ExecutionResult> r) override {
        return hooks.count("freezeFs") ? call("freezeFs", r) : BackupService::freezeFilesystems_Impl(r);
    }
    int unfreezeFilesystems_Impl(std::shared_ptr<ExecutionResult> r) override {
        return hooks.count("thawFs") ? call("thawFs", r) : BackupService::unfreezeFilesystems_Impl(r);
    }
    // Notes which path was asked for and then runs the real cleanup, so its effects on the targets
    // can be checked as well.
    int cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> r, bool errPath) override {
        journal.add(errPath ? "cleanup err" : "cleanup");
        return BackupService::cleanupPostSnapshot_Impl(r, errPath);
    }
    // A path missing from the map counts as a failed query and leaves both outputs untouched. This
    // is how the statistics tests provoke an error.
    bool diskSpace(const std::string& path, uint64_t& total, uint64_t& free) override {
        auto it = space.find(path);
        if (it == space.end()) return false;
        total = it->second.first;
        free = it->second.second;
        return true;
    }

    int call(const std::string& name, std::shared_ptr<ExecutionResult> r) {
        // Journaled before the lookup, so a step without a hook still leaves its name and then
        // succeeds with 0.
        journal.add(name);
        auto it = hooks.find(name);
        if (it == hooks.end()) return 0;
        // A hook list is consumed one entry per call; the last one stays.
        Hook h = it->second.front();
        // The hook was copied out first, because erasing the front entry destroys the stored
        // function. With codes 0, 5123, 0 the first three calls get them in turn and any later
        // call gets the last 0 again.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return h(r);
    }
    // The list must hold at least one entry, since call() takes its front without checking.
    void setHook(const std::string& name, std::vector<Hook> list) { hooks[name] = std::move(list); }
    static Hook returns(int code) {
        return [code](std::shared_ptr<ExecutionResult>) { return code; };
    }

    // Hooks run on the service thread and use these maps and the journal, so change them only
    // while no step is under way.
    std::map<std::string, std::vector<Hook>> hooks;
    std::map<std::string, int> supported;
    std::map<std::string, int> added;
    std::map<std::string, std::pair<uint64_t, uint64_t>> space;
    Journal journal;
    using BackupService::freezeTimeout;
};

// A target whose staging steps are journaled and answer what the test says.
class FakeTarget : public BackupVolumeSet {
public:
    FakeTarget(const std::string& uuid, Journal& j) : journal(j), group(std::make_shared<FakeLiveGroup>()) {
        setUuid(uuid);
    }
    // Hands out the same group each time, so volumes added after the target was registered are
    // still seen by the service.
    std::shared_ptr<LiveVolumeGroup> getLiveVolGroup() const override { return group; }
    // Journals both flags as they came in and leaves avoidRescan as it is, so a changed value in a
    // later entry comes from the caller.
    int scanMappedVolumes(const bool& removeLuns, bool& avoidRescan) override {
        journal.add(getUuid() + " scan " + (removeLuns ? "true" : "false") + "," + (avoidRescan ? "true" : "false"));
        return scanRc;
    }
    int unmountMappedVolumes(bool) override {
        journal.add(getUuid() + " unmount");
        return unmountRc;
    }
    int prepareMappedVolumes(bool unmap) override {
        journal.add(getUuid() + " prepare " + (unmap ? "true" : "false"));
        return prepareRc;
    }
    int exportMappedVolumes() override {
        journal.add(getUuid() + " export");
        return 0;
    }
    int getLiveMountPoints(std::vector<std::string>& mps) override {
        mps = mountPoints;
        return 0;
    }
    // The volume writes to a journal of its own, apart from the target's staging steps. Its mount
    // point follows from the id: "b" becomes "/srv/b", the name to put into FreezingVds::failing.
    std::shared_ptr<FakeLiveVolume> addVolume(const std::string& id, Journal& volumeJournal) {
        auto v = std::make_shared<FakeLiveVolume>(id, volumeJournal);
        v->setPrimaryMountPoint("/srv/" + id);
        group->add(v);
        return v;
    }

    Journal& journal;
    std::shared_ptr<FakeLiveGroup> group;
    std::vector<std::string> mountPoints;
    int scanRc = 0;
    int unmountRc = 0;
    int prepareRc = 0;
};

// Freezes everything it is asked to, failing the mount points it is told to.
class FreezingVds : public DefaultVdsManager {
public:
    bool isFreezeSuppored(const FileSystemProp&, std::string) override { return true; }
    // The attempt is journaled with its timeout even when it is about to fail, so an entry means
    // "was tried", not "froze".
    int freezeFS(const FileSystemProp&, std::string mp, uint64_t timeout) override {
        journal.add("freeze " + mp + " " + std::to_string(timeout));
        return failing.count(mp) ? 1 : 0;
    }
    // Uses the same failing set as the freeze; a test that wants different outcomes changes the
    // set between the two steps.
    int unfreezeFS(const FileSystemProp&, std::string mp) override {
        journal.add("thaw " + mp);
        return failing.count(mp) ? 1 : 0;
    }
    void syncMountPoint(std::string mp) override { journal.add("sync " + mp); }
    std::set<std::string> failing;
    Journal journal;
};

class BackupServiceTest : public ::testing::Test {
protected:
    // Runs after the test body, when a FreezingVds local to the test is already gone, so the
    // registered pointer has to be dropped before anything uses it again.
    void TearDown() override { setVdsManager(nullptr); }
    // The service and the test share the target, so the test can still set return codes, mount
    // points and volumes after registering it.
    std::shared_ptr<FakeTarget> target(const std::string& uuid) {
        auto t = std::make_shared<FakeTarget>(uuid, targets);
        svc.pushTargets(t);
        return t;
    }
    // Declared before svc, which is constructed with its address and destroyed before it.
    FakeSession session;
    TestBackup svc{&session};
    Journal targets;
    Journal volumes;
};

}  // namespace

// ---- managed operations

TEST_F(BackupServiceTest, StepsRunInQueueOrderAndTheHookDecidesTheStatus) {
    // One code per step. The failure sits in the middle to show that the service goes on working
    // and that the code 5123 does not leak into the third result.
    svc.setHook("snapshot", {TestBackup::returns(0), TestBackup::returns(5123), TestBackup::returns(0)});
    Running running(svc);
    std::vector<ExecutionResult> results;
    for (int i = 0; i < 3; ++i)
        results.push_back(runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.doSnapshot(e); }));
    EXPECT_TRUE(results[0].isCompleted());
    EXPECT_TRUE(results[1].isFailed());
    EXPECT_EQ(5123, results[1].getErrorCode());
    EXPECT_TRUE(results[2].isCompleted());
    EXPECT_EQ(0, results[2].getErrorCode());
}

TEST_F(BackupServiceTest, TheContextArrivesBeforeTheHookEnds) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook blocks until the test lets it go, which holds the step in its running state long
    // enough to be looked at.
    svc.setHook("snapshot", {[&](std::shared_ptr<ExecutionResult> r) {
                    r->setProgress(40);
                    released.wait();
                    return 0;
                }});
    Running running(svc);
    AsyncEvent<ExecutionContext> event;
    ASSERT_EQ(0, svc.doSnapshot(&event));
    ExecutionContext context;
    ASSERT_TRUE(takeContext(event, context));
    EXPECT_TRUE(context.getResult()->isRunning());
    // The context is already here while its future is still unset: the two answers arrive
    // separately.
    EXPECT_FALSE(context.getFutureResult()->isSet());
    // Has to come before takeFinal, because the hook cannot return until then and the wait would
    // run into its limit.
    release.set_value();
    ExecutionResult final;
    ASSERT_TRUE(takeFinal(context, final));
    EXPECT_TRUE(final.isCompleted());
    // The progress stays where the hook left it; completing the step does not raise it to 100.
    EXPECT_EQ(40, final.getProgress());
}

TEST_F(BackupServiceTest, AStoredCodeWithReturnZeroStaysCompleted) {
    // The status follows the returned value alone. The stored 5555 and the warning travel along in
    // a completed result.
    svc.setHook("snapshot", {[](std::shared_ptr<ExecutionResult> r) {
                    r->setErrorCode(5555);
                    r->addWarningMsg("noted");
                    return 0;
                }});
    Running running(svc);
    ExecutionResult r = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.doSnapshot(e); });
    EXPECT_TRUE(r.isCompleted());
    EXPECT_EQ(5555, r.getErrorCode());
    EXPECT_EQ("noted", r.getWarningMsg());
}

// An item's options are logged as the option reader reads them: a blank before "#" or a
// "||" inside the value hides no part of the password.
TEST_F(BackupServiceTest, ItemOptionsAreLoggedWithoutTheirPasswords) {
    {
        // Starts and stops the service at once, so the call below meets a stopped service. Only
        // the log text is checked, not the outcome of the call.
        Running running(svc);
    }
    std::vector<BackupItem> items(1);
    items[0].setName("PROD");
    // Two password entries, one with a blank before "#" and one with "||" in its value. The last
    // option, x#1, has to come out unmasked, which shows that masking ends at the single "|".
    items[0].setOptions("username#u|password #s3cr3t|dbpassword#ab||cd|x#1");
    std::vector<LunDesc> disks;
    test_support::LogCapture log;
    svc.addAppsForSnapshot(nullptr, items, disks);
    EXPECT_TRUE(log.has("options username#u|password #******|dbpassword#******|x#1")) << log.text();
    // The second text is the tail of the value behind the inner "||"; it would remain in the log
    // if masking stopped at the first bar.
    for (const char* secret : {"s3cr3t", "cd|"}) EXPECT_FALSE(log.has(secret)) << secret << " in " << log.text();
}

TEST_F(BackupServiceTest, AStoppedServiceRefusesWithTheQueuesResult) {
    {
        Running running(svc);
    }
    AsyncEvent<ExecutionContext> event;
    // Queued directly and not through runStep, which would count the refusal as a failure.
    EXPECT_EQ(-1, svc.doSnapshot(&event));
    std::multimap<std::string, FILE*> files;
    EXPECT_EQ(-1, svc.getBackupConfigFiles(&event, files));
    // The refused step still ends its event, as failed, so nobody waits for ever.
    ExecutionContext context;
    ASSERT_TRUE(takeContext(event, context));
    EXPECT_EQ(5042, context.getResult()->getErrorCode());
}

TEST_F(BackupServiceTest, FreezeFlagsFollowWhatFroze) {
    // The first two fields are what the hooks return; the others are the flags, the code and the
    // calls expected afterwards.
    struct Case {
        int appsRc, fsRc;
        bool apps, fs;
        int code;
        std::vector<std::string> calls;
    };
    // When the applications fail with 7, the file systems are not tried and neither flag is set.
    // When only the file systems fail with 5118, the applications flag stays set, because they are
    // frozen and still need a thaw.
    const Case cases[] = {
        {0, 0, true, true, 0, {"freezeApps", "freezeFs"}},
        {7, 0, false, false, 7, {"freezeApps"}},
        {0, 5118, true, false, 5118, {"freezeApps", "freezeFs"}},
    };
    for (const Case& c : cases) {
        // A new service for each row, since flags, hooks and journal would carry over from the row
        // before.
        TestBackup s(&session);
        s.setHook("freezeApps", {TestBackup::returns(c.appsRc)});
        s.setHook("freezeFs", {TestBackup::returns(c.fsRc)});
        Running running(s);
        ExecutionResult r = runStep([&](AsyncEvent<ExecutionContext>* e) { return s.freezeApplications(e); });
        EXPECT_EQ(c.code, r.getErrorCode()) << c.appsRc << "/" << c.fsRc;
        EXPECT_EQ(c.apps, s.getFrozeApps());
        EXPECT_EQ(c.fs, s.getFrozeFilesystems());
        EXPECT_EQ(c.calls, s.journal.entries());
    }
}

TEST_F(BackupServiceTest, AFailedThawKeepsTheFlagsAndTheCleanupThawsAgain) {
    // The first entry answers the thaw step, the second answers the thaw that the cleanup makes.
    svc.setHook("thawFs", {TestBackup::returns(5119), TestBackup::returns(9)});
    svc.setHook("thawApps", {TestBackup::returns(9)});
    // Sets the flags directly, so the test starts from a frozen state without running a freeze.
    svc.setFrozeApps(true);
    svc.setFrozeFilesystems(true);
    Running running(svc);
    ExecutionResult thaw = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.unfreezeApplications(e); });
    EXPECT_EQ(5119, thaw.getErrorCode());
    // The file system thaw failed, so both flags stay set and tell the cleanup that there is still
    // work to do.
    EXPECT_TRUE(svc.getFrozeApps());
    EXPECT_TRUE(svc.getFrozeFilesystems());

    svc.journal.clear();
    ExecutionResult cleanup = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.cleanupPostSnapshot(e, true); });
    EXPECT_TRUE(cleanup.isCompleted());  // only the cleanup hook decides
    // Cleared although both thaw hooks returned 9: the cleanup tries once and does not keep the
    // flags for another round.
    EXPECT_FALSE(svc.getFrozeApps());
    EXPECT_FALSE(svc.getFrozeFilesystems());
    EXPECT_EQ((std::vector<std::string>{"thawFs", "thawApps", "cleanup err"}), svc.journal.entries());

    svc.journal.clear();
    // With both flags down no thaw is attempted and the cleanup hook is the only call.
    runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.cleanupPostSnapshot(e, false); });
    EXPECT_EQ(std::vector<std::string>{"cleanup"}, svc.journal.entries());
}

// ---- backup item record

TEST(BackupItemTest, OnlyTheExactTextTrueSetsTheFlags) {
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"yes", false}, {"TRUE", false}, {"", false}};
    for (const auto& c : cases) {
        BackupItem item;
        // Both flags start as true, so a text such as "yes" has to switch them off actively; a
        // setter that merely ignored it would fail here.
        item.setCustomApp(true);
        item.setLvmUnprotect(true);
        // The explicit std::string matters: a const char* would convert to bool in preference to
        // std::string, pick the other overload and set the flag for any non-null text.
        item.setCustomApp(std::string(c.first));
        item.setLvmUnprotect(std::string(c.first));
        EXPECT_EQ(c.second, item.getCustomApp()) << c.first;
        EXPECT_EQ(c.second, item.getLvmUnprotect()) << c.first;
    }
    BackupItem fresh;
    EXPECT_EQ(0u, fresh.getVgReserve());
    EXPECT_FALSE(fresh.getCustomApp());
    EXPECT_FALSE(fresh.forceFullDBDump());
}

TEST(BackupItemTest, CopiesShareVolumeRecordsButNotChildren) {
    BackupItem item;
    item.getAppVolumes().push_back(std::make_shared<BackupItem::VolumeInfo>());
    BackupItem child;
    child.setName("c1");
    NASVolumeMap map;
    child.addNasVolumeMap(map);
    item.addChildItem(child);
    // Reuses the same object after it was added. The first child must keep the name "c1", which
    // shows that addChildItem stored a copy.
    child.setName("c2");
    item.addChildItem(child);

    BackupItem copy = item;
    // The copied item holds the same shared pointer, so the name written through the copy appears
    // in the original.
    copy.getAppVolumes().front()->volumeName = "lv0";
    EXPECT_EQ("lv0", item.getAppVolumes().front()->volumeName);

    std::vector<BackupItem> children = copy.getChildItems();
    // Changes only the local vector; the next getChildItems still returns "c1".
    children.front().setName("changed");
    EXPECT_EQ("c1", copy.getChildItems().front().getName());
    ASSERT_EQ(2u, item.getChildItems().size());
    EXPECT_EQ("c2", item.getChildItems().back().getName());
    EXPECT_EQ(1u, item.getChildItems().back().getNasVolumeMaps().size());
}

// ---- service state and default steps

TEST_F(BackupServiceTest, ANewServiceAndItsCounters) {
    EXPECT_EQ(BackupService::INCREMENTAL, svc.getBackupType());
    EXPECT_EQ(UNKNOWN, svc.getDataMovementMode());
    EXPECT_EQ(20u, svc.getStagingdiskAllocationOverheadPercent());
    EXPECT_EQ(1, svc.getQuorvaneGeneration());
    EXPECT_EQ("BACKUP", svc.serviceType());
    for (int i = 0; i < kStatCounters; ++i) EXPECT_EQ(0u, svc.getStats()[i]);

    // setStats adds to the counter instead of overwriting it: 5 and 5 give 10.
    svc.setStats(STATCOL_BYTES_COPIED, 5);
    svc.setStats(STATCOL_BYTES_COPIED, 5);
    EXPECT_EQ(10u, svc.getStats()[STATCOL_BYTES_COPIED]);
    // Here the later value wins: a second call for "db" leaves 2, not 3, and still one entry.
    svc.addResizeApp("db", 1);
    svc.addResizeApp("db", 2);
    std::map<std::string, uint64_t> resize = svc.getResizeApps();
    EXPECT_EQ((std::map<std::string, uint64_t>{{"db", 2}}), resize);
    // The map was taken by value, so the extra entry does not reach the service.
    resize["other"] = 3;
    EXPECT_EQ(1u, svc.getResizeApps().size());
}

// Name and type must both match, each without regard to case. The same name with another type is
// not a protected application.
TEST_F(BackupServiceTest, ApplicationsMatchWithoutRegardToCase) {
    svc.getApplications().push_back(std::make_shared<Application>("DB1", "", "Oracle", "", ""));
    BackupItem item;
    item.setName("db1");
    item.setType("ORACLE");
    EXPECT_TRUE(svc.isAppProtected(item));
    item.setType("FileSystem");
    EXPECT_FALSE(svc.isAppProtected(item));
}

TEST_F(BackupServiceTest, TheItemLoopKeepsTheFirstHookFailureUntilARefusal) {
    std::vector<BackupItem> items(5);
    const char* names[] = {"a", "b", "c", "skip0", "skip2"};
    for (int i = 0; i < 5; ++i) items[i].setName(names[i]);
    // A 1 leads to the add hook, 0 and 2 skip the item without an error, and other codes such as
    // 5200 refuse it.
    svc.supported = {{"a", 1}, {"b", 5200}, {"c", 1}, {"skip0", 0}, {"skip2", 2}};
    svc.added = {{"a", 5100}, {"c", 5300}};
    std::vector<LunDesc> disks;
    // Item a is added and fails with 5100, b is refused and its 5200 replaces that code, c is
    // still added but its 5300 no longer changes the result.
    EXPECT_EQ(5200, svc.addAppsForSnapshot_Impl(nullptr, items, disks));
    EXPECT_EQ((std::vector<std::string>{"add a", "add c"}), svc.journal.entries());
}

TEST_F(BackupServiceTest, StagingPreparation) {
    // In-band: nothing is touched.
    target("s1");
    svc.setDataMovementMode(INBAND);
    EXPECT_EQ(0, svc.prepareStagingVolumes_Impl(nullptr));
    EXPECT_TRUE(targets.entries().empty());

    svc.setDataMovementMode(OUTOFBAND);
    target("s2");
    EXPECT_EQ(0, svc.prepareStagingVolumes_Impl(nullptr));
    // The second scan flag is false for s1 and true for s2. FakeTarget does not change it, so the
    // step itself switches it after the first target.
    EXPECT_EQ((std::vector<std::string>{"s1 scan true,false", "s1 unmount", "s1 prepare true", "s2 scan true,true",
                                        "s2 unmount", "s2 prepare true"}),
              targets.entries());

    struct Case {
        int scanRc, prepareRc, code;
        bool message;
    };
    // A plain -1 is translated according to where it arose: 5576 for the scan, 5577 for the
    // preparation. Other codes such as 17 pass through unchanged, and 5578 also sets the error
    // message.
    for (const Case& c : {Case{-1, 0, 5576, false}, Case{0, -1, 5577, false}, Case{0, 5578, 5578, true},
                          Case{17, 0, 17, false}}) {
        TestBackup s(&session);
        s.setDataMovementMode(OUTOFBAND);
        // With this option the unmount between scan and preparation has to be absent from the
        // journal, which the loop below checks.
        s.setNoUnMount(true);
        s.setNoUnMap(true);
        auto t = std::make_shared<FakeTarget>("s", targets);
        t->scanRc = c.scanRc;
        t->prepareRc = c.prepareRc;
        s.pushTargets(t);
        auto later = std::make_shared<FakeTarget>("later", targets);
        s.pushTargets(later);
        // The journal is shared with the first half of the test and with the earlier rows, so old
        // entries must go before the call.
        targets.clear();
        EXPECT_EQ(c.code, s.prepareStagingVolumes_Impl(nullptr));
        for (const std::string& e : targets.entries()) {
            // Entries start with the target's name, so position 0 for "s " means that the target
            // named "later" was not touched.
            EXPECT_EQ(0u, e.find("s ")) << e;  // the failing target ends the step
            EXPECT_EQ(std::string::npos, e.find("unmount")) << e;
        }
        // Compares two booleans: the message must be there for 5578 and must be absent in the
        // other rows.
        EXPECT_EQ(c.message, s.getErrorMsg() == "Failed to find the volume group or filesystem metadata information "
                                                "on backup staging mapped volumes");
    }
}

TEST_F(BackupServiceTest, FreezeTimeoutFollowsTheNumbersPrefix) {
    // The prefix picks the number base: 0x10 is hexadecimal 16, 010 is octal 8 and 45 is decimal.
    // Zero, text without digits and a missing option all give the default of 30.
    const std::pair<const char*, uint64_t> cases[] = {
        {"fsfreezetimeout#0x10", 16}, {"fsfreezetimeout#010", 8}, {"fsfreezetimeout#45", 45},
        {"fsfreezetimeout#0", 30},    {"fsfreezetimeout#abc", 30}, {"other#1", 30}};
    for (const auto& c : cases) {
        svc.setDataMovementOptions(c.first);
        EXPECT_EQ(c.second, svc.freezeTimeout()) << c.first;
    }
}

TEST_F(BackupServiceTest, AFreezeFailureStopsItsTargetOnlyAndIsStillThawed) {
    FreezingVds vds;
    setVdsManager(&vds);
    svc.setDataMovementMode(INBAND);
    svc.setDataMovementOptions("fsfreezetimeout#0x10");
    auto t1 = target("t1");
    // A log volume is left out of the freeze, so "/srv/log" appears in neither of the journals
    // compared below.
    t1->addVolume("log", volumes)->logVolume = true;
    t1->addVolume("a", volumes);
    t1->addVolume("b", volumes);
    auto last = t1->addVolume("c", volumes);
    auto t2 = target("t2");
    auto nfs = t2->addVolume("d", volumes);
    FileSystemProp nfsProp;
    // A volume whose file system shows as "nfs" gets a sync before its freeze, visible as the
    // extra entry for /srv/d.
    nfsProp.setDisplayName("nfs");
    nfs->setFsProp(nfsProp);
    // The failure of b ends the work on t1, so c is not frozen, but t2 still gets its turn.
    vds.failing = {"/srv/b"};

    svc.setHook("freezeApps", {TestBackup::returns(0)});
    Running running(svc);
    ExecutionResult r = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.freezeApplications(e); });
    EXPECT_EQ(5118, r.getErrorCode());
    EXPECT_EQ((std::vector<std::string>{"freeze /srv/a 16", "freeze /srv/b 16", "sync /srv/d", "freeze /srv/d 16"}),
              vds.journal.entries());
    // /srv/a and /srv/d froze: the cleanup must thaw them.
    EXPECT_TRUE(svc.getFrozeFilesystems());
    EXPECT_EQ(1, last->metadataReads);  // captured before the freeze, even where none follows

    vds.journal.clear();
    // Now the thaw fails for a and b. Unlike the freeze it does not stop at a failure, and it also
    // covers c, which had not been frozen.
    vds.failing = {"/srv/a", "/srv/b"};
    ExecutionResult cleanup = runStep([&](AsyncEvent<ExecutionContext>* e) { return svc.cleanupPostSnapshot(e, true); });
    EXPECT_TRUE(cleanup.isCompleted());
    EXPECT_EQ((std::vector<std::string>{"thaw /srv/a", "thaw /srv/b", "thaw /srv/c", "thaw /srv/d"}),
              vds.journal.entries());
    // The direct call returns the thaw error that the completed cleanup above did not pass on.
    EXPECT_EQ(5119, svc.unfreezeFilesystems_Impl(nullptr));

    // Out of band, or with the option, nothing is frozen or thawed.
    vds.journal.clear();
    for (auto setup : {std::make_pair(OUTOFBAND, std::string()), std::make_pair(INBAND, std::string("fsfreeze#disable"))}) {
        svc.setDataMovementMode(setup.first);
        svc.setDataMovementOptions(setup.second);
        // The targets from above are still registered, so an empty journal means that the step was
        // skipped, not that it had no volumes.
        EXPECT_EQ(0, svc.freezeFilesystems_Impl(nullptr));
        EXPECT_EQ(0, svc.unfreezeFilesystems_Impl(nullptr));
    }
    EXPECT_TRUE(vds.journal.entries().empty());
}

TEST_F(BackupServiceTest, UpdateStatsAddsUpTheLiveFileSystems) {
    target("t1")->mountPoints = {"/srv/a"};
    target("t2")->mountPoints = {"/srv/b"};
    // Each pair is total and free space. Used space is 60 + 150 = 210, and the totals add up to
    // 300.
    svc.space = {{"/srv/a", {100, 40}}, {"/srv/b", {200, 50}}};
    ASSERT_EQ(0, svc.updateStats());
    // Points at the service's own counters, so the values read after the second update are the new
    // ones.
    const uint64_t* st = svc.getStats();
    EXPECT_EQ(210u, st[STATCOL_APPLICATION_SIZE]);
    EXPECT_EQ(300u, st[STATCOL_APPLICATION_RESERVED_SIZE]);
    EXPECT_EQ(300u, st[STATCOL_DEVICE_SIZE]);
    EXPECT_EQ(300u, st[STATCOL_ALLOCATED_DEVICE_SIZE]);
    // A second update adds to the counters: 210 becomes 420 and 300 becomes 600.
    ASSERT_EQ(0, svc.updateStats());
    EXPECT_EQ(420u, st[STATCOL_APPLICATION_SIZE]);
    EXPECT_EQ(600u, st[STATCOL_DEVICE_SIZE]);

    TestBackup s(&session);
    auto t = std::make_shared<FakeTarget>("t", targets);
    // The empty mount point is not in the space map, so its query fails after /srv/a has already
    // been counted.
    t->mountPoints = {"/srv/a", ""};
    s.pushTargets(t);
    s.space = svc.space;
    EXPECT_EQ(1, s.updateStats());
    EXPECT_EQ(60u, s.getStats()[STATCOL_APPLICATION_SIZE]);  // what was summed stays
    // The device size is still 0 although the used 60 of /srv/a is already in: it is not added
    // when a mount point fails.
    EXPECT_EQ(0u, s.getStats()[STATCOL_DEVICE_SIZE]);
    t->mountPoints = {"/srv/unknown"};
    EXPECT_EQ(1, s.updateStats());
}

TEST_F(BackupServiceTest, OptionsAndTheNoUnmapCleanup) {
    // The flag is found in the middle of the connectoroptions value, between other switches, and
    // that option itself stands between two others.
    const std::pair<const char*, bool> fix[] = {
        {"a#1|connectoroptions#--x --fix-unaligned-partitions --y|b#2", true}, {"a#1", false}};
    for (const auto& c : fix) {
        svc.setDataMovementOptions(c.first);
        EXPECT_EQ(c.second, svc.fixUnalignedPartitions()) << c.first;
    }
    auto t1 = target("t1");
    target("t2");
    // Makes only the first target's unmount fail, to show what this means for that target and for
    // the next.
    t1->unmountRc = 3;
    svc.setDataMovementMode(OUTOFBAND);
    EXPECT_EQ(0, svc.cleanupPostSnapshot_Impl(nullptr, false));
    // Without the no-unmap setting the cleanup leaves the targets alone, even out of band.
    EXPECT_TRUE(targets.entries().empty());
    svc.setNoUnMap(true);
    EXPECT_EQ(0, svc.cleanupPostSnapshot_Impl(nullptr, false));
    // After its failed unmount t1 is not exported, while t2 is still unmounted and exported. The
    // cleanup returns 0 all the same.
    EXPECT_EQ((std::vector<std::string>{"t1 unmount", "t2 unmount", "t2 export"}), targets.entries());
}
