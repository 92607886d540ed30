// The Solaris device manager against canned command output and canned VPD pages.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/JobSession.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/LVMProvider.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/tests/OsdepTestSupport.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "qrn/common/config/SanPortDetails.h"

using namespace unix_test;

namespace {

// The scans' 30 s and the label's 2 s pauses in milliseconds.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);

// Answers are looked up and runs are compared by the full command text, so these strings must
// match what the manager builds character for character. The doubled spaces and the trailing space
// in some of them are part of the match.
const std::string kList = "echo |format -e |awk '{print $2}'|grep '^c'  2>/dev/null";
const std::string kDevfsadm = "devfsadm  2>/dev/null ";
const std::string kFcConfigure =
    "fcinfo hba-port 2>/dev/null |grep 'OS Device' | awk -F'/' '{print $NF}'| xargs cfgadm -c configure 2>/dev/null";
const std::string kUnreachable = "echo|format | grep 'drive not available' | awk '{print $2}'";
const std::string kUnconfigured = "cfgadm -al -o show_SCSI_LUN |grep unconfigured| awk '{print $1}'";
const std::string kDevfsadmC = "devfsadm -Cv 2>/dev/null";
// 32 hex digits, hence a 16-byte NAA identifier of type 6. The two ids that start with 6D0C4E2
// count as the appliance's by prefix; kForeign counts only once it has been put in the journal.
const std::string kOurs = "6D0C4E20000000000000000000000A01";
const std::string kOurs2 = "6D0C4E20000000000000000000000A02";
const std::string kForeign = "600A0B80000000000000000000000B01";

// The pipeline prints the fourth column of the row for partition 0. An answer of 34 makes the scan
// return slice s0; 16065, or no output at all, makes it return s2.
std::string prtvtoc(const std::string& disk) {
    return "prtvtoc '/dev/dsk/" + disk + "s2' 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ";
}

using osdep_test::descriptor;
using osdep_test::hexBytes;
using osdep_test::naaPage;
using osdep_test::page83;

// Canned VPD pages per raw path; a path without a page cannot be opened.
class TestDm : public OsdepVdsManager {
public:
    // Keyed by the complete raw path, slice included: a page stored for s0 does not make s4 of the
    // same disk readable.
    std::map<std::string, std::vector<uint8_t>> pages;
    // These paths open, but their INQUIRY ends with EIO and leaves the status untouched, which is
    // how a broken path looks to the caller.
    std::set<std::string> inquiryFails;
    // Raw paths whose INQUIRY fails with an errno and the target's answer; paths whose open
    // fails with an errno.
    std::map<std::string, std::pair<int, DiskCalls::ScsiStatus>> inquiryAnswers;
    // Wins over a page or an inquiry answer for the same path, since scsiOpen checks it first.
    std::map<std::string, int> openErrno;
    // Successful opens in order. It is a log for the tests and also the table that turns a
    // descriptor back into its path, so entries must not be removed while a descriptor is in use.
    std::vector<std::string> opened;
    std::string mdtab;

    // The block devices of a LUN as the providers ask for them; none unless listed.
    std::map<std::string, std::vector<std::string>> lunDevices;

    // Registers the page under s0, the slice through which the scans read a disk's identity. A
    // disk that is listed without such a page fails to open with ENXIO.
    void disk(const std::string& name, const std::string& id) { pages["/dev/rdsk/" + name + "s0"] = naaPage(id); }
    using OsdepVdsManager::findBlockDevices;
    // Declaring this overload hides the base's overloads that take LUN lists; the
    // using-declaration above brings them back for the tests. An unknown id appends nothing and
    // still returns 0, and entries already in blockDevs stay.
    int findBlockDevices(const std::string& lunUuid, std::vector<std::string>& blockDevs) override {
        const auto it = lunDevices.find(lunUuid);
        if (it != lunDevices.end()) blockDevs.insert(blockDevs.end(), it->second.begin(), it->second.end());
        return 0;
    }

protected:
    // A path opens when it has a page or an inquiry answer and no open error. errno is set before
    // returning -1 because it is part of what the manager sees of a failed open.
    int scsiOpen(const std::string& device) override {
        if (openErrno.count(device) || (!pages.count(device) && !inquiryAnswers.count(device))) {
            errno = openErrno.count(device) ? openErrno[device] : ENXIO;
            return -1;
        }
        opened.push_back(device);
        // The descriptor is the index in opened plus 100: the first open leaves size 1 and returns
        // 1 + 99 = 100, and the inquiry subtracts 100 to reach index 0. Numbers are not reused, as
        // the list only grows.
        return static_cast<int>(opened.size()) + 99;
    }
    // Failures are checked before pages, so a path can keep its page and be made to fail later.
    // The order is a plain EIO, then an errno with the target's status, then the page itself.
    int scsiInquiryPage83(int fd, uint8_t* buf, size_t len, DiskCalls::ScsiStatus& st) override {
        const std::string& dev = opened.at(static_cast<size_t>(fd - 100));
        if (inquiryFails.count(dev)) {
            errno = EIO;
            return -1;
        }
        if (inquiryAnswers.count(dev)) {
            st = inquiryAnswers[dev].second;
            errno = inquiryAnswers[dev].first;
            return -1;
        }
        const std::vector<uint8_t>& p = pages[dev];
        // Copies no more than the caller's buffer holds and no more than the page has; with a
        // short page the tail of buf keeps what the caller put there.
        std::copy_n(p.begin(), std::min(len, p.size()), buf);
        return 0;
    }
    // Nothing to release: descriptors are mere indexes into opened, and the log must outlive the
    // close.
    void scsiClose(int) override {}
    // Empty unless a test sets it; the md.tab fixture points it at a file in its temporary folder.
    std::string mdTabPath() const override { return mdtab; }
};

// A runner that also fails to start chosen commands.
class Stub : public StubUtils {
public:
    // Exact command texts that report POPEN_FAILED. That differs from a command that starts and
    // exits non-zero, which is set up with an exit code in answer().
    std::set<std::string> unstartable;
    using StubUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override {
        if (unstartable.count(cmd)) {
            // The refused command is recorded as well, so the expected lists show the attempt and
            // prove that nothing ran after it.
            commands.push_back(cmd);
            return UnixUtils::POPEN_FAILED;
        }
        return StubUtils::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
    }
};

// The device manager the providers reach while the object lives.
class Installed {
public:
    // Keeps a plain pointer without ownership; the manager must outlive this object, whose
    // destructor clears the registration.
    explicit Installed(VdsManager* dm) { setVdsManager(dm); }
    ~Installed() { setVdsManager(nullptr); }
};

// Member order matters. The data folder exists before the manager is built, and installed_ comes
// after dm_, so the pointer is taken from a built object and is withdrawn before dm_ is destroyed,
// as members are destroyed in reverse order.
class OsdepLun : public ::testing::Test {
protected:
    TmpDataDir tmp_;
    Stub stub_;
    TestDm dm_;
    Installed installed_{&dm_};
    // An empty port list, passed for both port arguments of the scans and for the one of
    // removeLun.
    std::vector<SanPortDetails> none_;

    // Builds a descriptor of the NAA type unless told otherwise. The type matters as much as the
    // text: the scans do not find an id given as LUNID_TYPE_HCTL, even if a disk on the host
    // carries that very id.
    static LunDesc lun(const std::string& id, LUN_IDENTIFIER_TYPE type = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) {
        LunDesc l;
        l.lunUuid = id;
        l.lunIdType = type;
        return l;
    }
    std::string journal() const { return TempDir::read(tmp_.file("lunid.list")); }
    // Asks whether the file can be opened, so an empty journal still counts as existing. The tests
    // of failed scans use it to show that not even an empty file was created.
    bool journalExists() const { return std::ifstream(tmp_.file("lunid.list")).good(); }
    // Takes bare disk names, one per line and without a slice, as the awk and grep of kList would
    // print them.
    void listing(const std::string& disks) { stub_.answer(kList, disks); }
};

// --- LUN identity

TEST_F(OsdepLun, VpdPages) {
    const std::vector<uint8_t> naa6 = hexBytes(kOurs);
    const std::vector<uint8_t> naa5 = hexBytes("5000C50012345678");
    const std::vector<uint8_t> naa3 = hexBytes("3000000000000001");
    struct Case {
        const char* name;
        std::vector<uint8_t> page;
        int rc;
        std::string id;
    };
    std::vector<uint8_t> tooLong = naaPage(kOurs);
    // Byte 2 is the high byte of the page length, so a 1 there adds 256 to what the page claims to
    // hold.
    tooLong[2] = 1;  // 256 + 4 bytes claimed
    std::vector<uint8_t> shortDesignator = page83({descriptor(1, 3, naa6)}, 0x83);
    // Index 7 is the designator length of the first descriptor: 4 bytes of page header plus offset
    // 3 in the descriptor. It claims 40 bytes where 16 follow, so a parser that believed it would
    // read past the page.
    shortDesignator[7] = 40;  // designator longer than the page
    // The first argument of descriptor is the code set, 1 for binary and 2 for ASCII. The second
    // holds the designator type in its low four bits and the association above them: 3 is an NAA
    // of the LUN itself, 0x13 one of the target port, 0x23 one of the target device. An id of the
    // LUN wins wherever it stands; one of the port is a last resort.
    const Case cases[] = {
        {"NAA type 6", naaPage(kOurs), 0, kOurs},
        {"T10 vendor id first", page83({descriptor(2, 1, hexBytes("4B454C444F524131")), descriptor(1, 3, naa6)}), 0,
         kOurs},
        {"two NAA designators: the first", page83({descriptor(1, 3, naa5), descriptor(1, 3, naa6)}), 0,
         "5000C50012345678"},
        // Association 1: the NAA of the target port, shared by every LUN behind it.
        {"a target port's NAA before the LUN's: the LUN's", page83({descriptor(1, 0x13, naa5), descriptor(1, 3, naa6)}),
         0, kOurs},
        {"a target device's NAA before the LUN's: the LUN's",
         page83({descriptor(1, 0x23, naa5), descriptor(1, 3, naa6)}), 0, kOurs},
        {"only a target port's NAA: taken", page83({descriptor(1, 0x13, naa5)}), 0, "5000C50012345678"},
        {"NAA type 6 of 8 bytes skipped", page83({descriptor(1, 3, hexBytes("6D0C4E2000000001"))}), 5392, ""},
        {"NAA type 5 of 8 bytes", page83({descriptor(1, 3, naa5)}), 0, "5000C50012345678"},
        {"NAA type 3", page83({descriptor(1, 3, naa3)}), 0, "3000000000000001"},
        {"NAA type 4 skipped", page83({descriptor(1, 3, hexBytes("4000000000000001"))}), 5392, ""},
        {"ASCII code set skipped", page83({descriptor(2, 3, naa6)}), 5392, ""},
        {"no NAA designator", page83({descriptor(2, 1, hexBytes("4B454C444F524131"))}), 5392, ""},
        {"page longer than 255 bytes", tooLong, 5392, ""},
        {"designator longer than the page", shortDesignator, 5392, ""},
        {"wrong page", page83({descriptor(1, 3, naa6)}, 0x80), 5392, ""},
        {"empty page", page83({}), 5392, ""},
    };
    // Each case replaces the page behind one path. The id starts as "stale" so that the comparison
    // with an empty string proves that a failed lookup clears the output instead of leaving an
    // older id behind.
    for (const Case& c : cases) {
        dm_.pages["/dev/rdsk/c2t1d0s0"] = c.page;
        std::string id = "stale";
        EXPECT_EQ(c.rc, dm_.fetchScsiLunUuid("/dev/rdsk/c2t1d0s0", id)) << c.name;
        EXPECT_EQ(c.id, id) << c.name;
    }
    std::string id = "stale";
    // Three results are kept apart: 5391 when the device cannot be opened, 5392 when it answers
    // but offers no usable id, and 5399 when it opens and cannot be read.
    EXPECT_EQ(5391, dm_.fetchScsiLunUuid("/dev/rdsk/c9t9d9s0", id));
    EXPECT_EQ("", id);
    // EIO with no status from the target: the path failed, the device has a LUN id.
    dm_.inquiryFails.insert("/dev/rdsk/c2t1d0s0");
    EXPECT_EQ(5399, dm_.fetchScsiLunUuid("/dev/rdsk/c2t1d0s0", id));
}

// Both a disk without page 0x83 and a failing path end the INQUIRY with EIO: the target's
// status and sense tell them apart, and so does the open's errno.
TEST_F(OsdepLun, FailedInquiriesTellADiskWithoutThePageFromADeviceThatCannotBeRead) {
    using osdep_test::checkCondition;
    // The default status has neither a status byte nor sense data. These two give a status alone,
    // and both must count as "cannot be read now": without sense data there is no proof that the
    // device lacks the page.
    DiskCalls::ScsiStatus busy;
    busy.status = 0x08;
    DiskCalls::ScsiStatus checkWithoutSense;
    checkWithoutSense.status = 0x02;
    struct Case {
        const char* name;
        int openErr;  // 0: the open succeeds
        int err;
        DiskCalls::ScsiStatus st;
        int rc;
    };
    // The arguments of checkCondition are the sense key, the additional sense code and its
    // qualifier. With the same EIO, 0x5/0x24/0x00 (ILLEGAL REQUEST) yields 5392, while
    // 0x2/0x04/0x01 (NOT READY) yields 5399. ENOTTY and EINVAL decide by errno alone, as no
    // command reached the target.
    const Case cases[] = {
        // The device has no LUN id to give.
        {"ILLEGAL REQUEST, invalid field in CDB", 0, EIO, checkCondition(0x5, 0x24, 0x00), 5392},
        {"ILLEGAL REQUEST in descriptor format", 0, EIO, checkCondition(0x5, 0x24, 0x00, true), 5392},
        {"a driver without SCSI pass-through", 0, ENOTTY, {}, 5392},
        {"a request the driver refuses", 0, EINVAL, {}, 5392},
        // The device is there and cannot be read now.
        {"a path that fails: no status, no sense", 0, EIO, {}, 5399},
        {"NOT READY, becoming ready", 0, EIO, checkCondition(0x2, 0x04, 0x01), 5399},
        {"UNIT ATTENTION, reset", 0, EIO, checkCondition(0x6, 0x29, 0x00), 5399},
        {"HARDWARE ERROR", 0, EIO, checkCondition(0x4, 0x44, 0x00), 5399},
        {"CHECK CONDITION whose sense could not be fetched", 0, EIO, checkWithoutSense, 5399},
        {"BUSY", 0, EIO, busy, 5399},
        {"a timed-out command", 0, ETIMEDOUT, {}, 5399},
        {"the node of a removed LUN", ENXIO, 0, {}, 5391},
        {"an open that fails with EIO", EIO, 0, {}, 5391},
        {"no such node", ENOENT, 0, {}, 5391},
    };
    const std::string raw = "/dev/rdsk/c2t1d0s0";
    for (const Case& c : cases) {
        // All three maps are emptied because the stub checks them in a fixed order: an open error
        // left from one case would hide the inquiry answer of the next.
        dm_.pages.clear();
        dm_.inquiryAnswers.clear();
        dm_.openErrno.clear();
        // Just one map is filled per case. An entry in inquiryAnswers is enough for the open to
        // succeed, so no page is needed for the path.
        if (c.openErr != 0) dm_.openErrno[raw] = c.openErr;
        else dm_.inquiryAnswers[raw] = {c.err, c.st};
        std::string id = "stale";
        EXPECT_EQ(c.rc, dm_.fetchScsiLunUuid(raw, id)) << c.name;
        EXPECT_EQ("", id) << c.name;
    }
}

// A /dev/dsk path is turned into the /dev/rdsk path of the same slice, and a raw path is used as
// it is. Slice s4 is read, not s0, so the lookup keeps the slice it was given.
TEST_F(OsdepLun, FetchLunIdReadsTheRawSlice) {
    dm_.pages["/dev/rdsk/c2t1d0s4"] = naaPage(kOurs);
    std::string id;
    EXPECT_EQ(0, dm_.fetchLunId("/dev/dsk/c2t1d0s4", id));
    EXPECT_EQ(kOurs, id);
    EXPECT_EQ(0, dm_.fetchLunId("/dev/rdsk/c2t1d0s4", id));
    EXPECT_EQ(5391, dm_.fetchLunId("/dev/dsk/c2t1d0s5", id));
    // The failed open of s5 left no entry, so the last one is still s4, in its raw form although
    // the first call named the block device.
    EXPECT_EQ("/dev/rdsk/c2t1d0s4", dm_.opened.back());
}

// --- scans

TEST_F(OsdepLun, ScanChoosesTheSliceByLabel) {
    // The LUN id is read through s0 in each case; the label decides only which slice is reported.
    // For example "34" gives c2t1d0s0 and "16065" gives c2t1d0s2.
    struct Case {
        const char* name;
        std::string prtvtocOut;
        std::string device;
    };
    const Case cases[] = {
        {"EFI", "34\n", "/dev/dsk/c2t1d0s0"},
        {"VTOC", "16065\n", "/dev/dsk/c2t1d0s2"},
        {"bare disk", "", "/dev/dsk/c2t1d0s2"},
    };
    dm_.disk("c2t1d0", kOurs);
    listing("c2t1d0\n");
    for (const Case& c : cases) {
        // A bare disk is shown as no output together with exit status 1. That is a valid answer
        // and leads to s2; a prtvtoc that cannot be started is an error instead.
        stub_.answer(prtvtoc("c2t1d0"), c.prtvtocOut, c.prtvtocOut.empty() ? 1 : 0);
        stub_.commands.clear();
        std::vector<ScanMap> scan = {ScanMap(lun(kOurs), nullptr)};
        // The flag goes in and out. False on entry lets the first attempt run devfsadm, and a
        // successful scan sets it to true so that the next one can skip it.
        bool avoid = false;
        EXPECT_EQ(0, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3)) << c.name;
        EXPECT_EQ(c.device, scan[0].device_) << c.name;
        EXPECT_TRUE(avoid) << c.name;
        // The order is rescan, list, then label. prtvtoc runs for the one disk that matched, and
        // after the match.
        const std::vector<std::string> expected = {kDevfsadm, kList, prtvtoc("c2t1d0")};
        EXPECT_EQ(expected, stub_.commands) << c.name;
        EXPECT_TRUE(dm_.isLunidTrack(kOurs)) << c.name;
        EXPECT_NE(std::string::npos, journal().find(kOurs)) << c.name;

        // scanLun answers the same, and a whole-disk PartitionProp is no partition.
        PartitionProp whole(0, true, 0, 0, 0, 0);
        LunDesc one = lun(kOurs);
        std::string dev;
        // With the flag set to true, devfsadm is missing from the expected commands, while the
        // listing and the label are read again.
        avoid = true;
        stub_.commands.clear();
        EXPECT_EQ(0, dm_.scanLun(one, dev, avoid, none_, none_, &whole, true, false, 3)) << c.name;
        EXPECT_EQ(c.device, dev) << c.name;
        EXPECT_EQ((std::vector<std::string>{kList, prtvtoc("c2t1d0")}), stub_.commands) << c.name;
    }
}

// One of the two LUNs is on the host and the other is not. The scan fails as a whole: no label is
// read, since prtvtoc is not among the commands, and the LUN that was found does not enter the
// journal.
TEST_F(OsdepLun, ScanOfALunNeverSeenTriesThreeTimes) {
    dm_.disk("c2t1d0", kOurs);
    listing("c2t1d0\n");
    stub_.answer(kUnreachable, "");
    stub_.answer(kUnconfigured, "");
    // Three attempts, each a devfsadm and a listing. The stale-device clean-up (kUnreachable,
    // kUnconfigured, kDevfsadmC) runs once, between the first and the second, and the FC configure
    // runs before the second and the third. The clean-up queries have empty answers, so no removal
    // commands appear in between.
    const std::vector<std::string> attempts = {
        kDevfsadm,   kList,        kUnreachable, kUnconfigured, kDevfsadmC, kFcConfigure,
        kDevfsadm,   kList,        kFcConfigure, kDevfsadm,     kList};
    for (bool avoidOnEntry : {false, true}) {
        stub_.commands.clear();
        std::vector<ScanMap> scan = {ScanMap(lun(kOurs), nullptr), ScanMap(lun(kOurs2), nullptr)};
        bool avoid = avoidOnEntry;
        EXPECT_EQ(5377, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
        EXPECT_FALSE(avoid);
        std::vector<std::string> expected = attempts;
        // A true flag spares the devfsadm of the first attempt alone; the two retries still run
        // theirs. On failure the flag ends up false, so a following scan starts with a full
        // rescan.
        if (avoidOnEntry) expected.erase(expected.begin());  // no rescan on the first attempt
        EXPECT_EQ(expected, stub_.commands) << avoidOnEntry;
        EXPECT_FALSE(journalExists());
    }
    // scanLun: the same attempts, and a LUN that is not NAA-identified is never found.
    for (LUN_IDENTIFIER_TYPE type : {SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, LUNID_TYPE_HCTL}) {
        stub_.commands.clear();
        // The HCTL case uses kOurs, which is on the host, to show that the type rules the LUN out;
        // the NAA case uses kOurs2, which is not there. Both go through the same eleven commands.
        LunDesc missing = lun(type == LUNID_TYPE_HCTL ? kOurs : kOurs2, type);
        std::string dev;
        bool avoid = false;
        EXPECT_EQ(5377, dm_.scanLun(missing, dev, avoid, none_, none_, nullptr, true, false, 3));
        EXPECT_EQ(attempts, stub_.commands);
        EXPECT_FALSE(journalExists());
    }
}

// Each refusal has its own code, and each must leave the journal untouched. The steps build on one
// another: scan, avoid and the set of unstartable commands carry over from one to the next.
TEST_F(OsdepLun, ScanRefusals) {
    dm_.disk("c2t1d0", kOurs);
    listing("c2t1d0\n");
    bool avoid = true;
    // One LUN of an unsupported type refuses the whole list with 5375, before any command runs,
    // although the first LUN could have been found.
    std::vector<ScanMap> scan = {ScanMap(lun(kOurs), nullptr), ScanMap(lun("x", LUNID_TYPE_HCTL), nullptr)};
    EXPECT_EQ(5375, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    EXPECT_TRUE(stub_.commands.empty());

    // A session that is ending stops the scan before any command.
    struct Quitting : StubJobSession {
        int getProcessingState() const override { return 1; }
    } quitting;
    {
        // The registration is confined to this block, so the session is withdrawn before the steps
        // below, which must reach the commands.
        JobSession::Registration r(&quitting);
        // Drops the HCTL entry, so that 5374 comes from the ending session and not from the list.
        scan.pop_back();
        EXPECT_EQ(5374, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
        EXPECT_TRUE(stub_.commands.empty());
    }

    // devfsadm that cannot start ends the scan; a thread holding the lock cannot scan.
    stub_.unstartable.insert(kDevfsadm);
    avoid = false;
    EXPECT_EQ(5377, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    // A scan needs the device manager lock for itself. The same thread already holds it shared, so
    // waiting would never end; the scan returns 5596 instead. A hold by another thread is waited
    // for.
    ASSERT_EQ(0, dm_.lockDeviceManagerShared());
    EXPECT_EQ(5596, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    LunDesc one = lun(kOurs);
    std::string dev;
    EXPECT_EQ(5596, dm_.scanLun(one, dev, avoid, none_, none_, nullptr, true, false, 3));
    EXPECT_EQ(0, dm_.unlockDeviceManager());
    // prtvtoc that cannot start.
    stub_.unstartable.clear();
    // The LUN is found here, but its label cannot be queried, so no slice is guessed and the scan
    // fails with 5387. The LUN is not journalled either, which shows that journalling comes after
    // the label step.
    stub_.unstartable.insert(prtvtoc("c2t1d0"));
    EXPECT_EQ(5387, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    EXPECT_FALSE(journalExists());
}

// An empty list succeeds after one rescan and one listing, and sets the flag, but creates no
// journal.
TEST_F(OsdepLun, ScanOfNothingAndOfTwoPaths) {
    std::vector<ScanMap> empty;
    bool avoid = false;
    EXPECT_EQ(0, dm_.scanLuns(empty, avoid, none_, none_, true, false, 3));
    EXPECT_TRUE(avoid);
    EXPECT_EQ((std::vector<std::string>{kDevfsadm, kList}), stub_.commands);
    EXPECT_FALSE(journalExists());

    dm_.disk("c2t1d0", kOurs);
    dm_.disk("c3t1d0", kOurs);
    dm_.disk("c4t0d0", kForeign);
    // The foreign disk comes first in the listing and is passed over. Of the two paths to the
    // wanted LUN the one listed first, c2t1d0, becomes the device.
    listing("c4t0d0\nc2t1d0\nc3t1d0\n");
    stub_.answer(prtvtoc("c2t1d0"), "34");
    std::vector<ScanMap> scan = {ScanMap(lun(kOurs), nullptr)};
    EXPECT_EQ(0, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", scan[0].device_);
    EXPECT_TRUE(dm_.isLunidTrack(kOurs));
    // The scan reads the id of the foreign disk too, but journals only what it was asked for.
    EXPECT_FALSE(dm_.isLunidTrack(kForeign));

    std::map<std::string, LunDesc> devices;
    // Unlike the scan, this lookup returns both paths of a LUN, with slice s0. The absent kOurs2
    // adds nothing and is no error, and the HCTL entry is left out although a disk with that id is
    // listed.
    EXPECT_EQ(0, dm_.findBlockDevices(std::vector<LunDesc>{lun(kOurs), lun(kOurs2), lun(kForeign, LUNID_TYPE_HCTL)},
                                      devices));
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ(kOurs, devices["/dev/dsk/c2t1d0s0"].lunUuid);
    EXPECT_EQ(kOurs, devices["/dev/dsk/c3t1d0s0"].lunUuid);
}

// Two LUNs behind one target port that lists its own NAA first: each disk is its own LUN.
TEST_F(OsdepLun, ScanOfLunsBehindOnePort) {
    // Both disks report the same port identifier first. A reader that took the first NAA would see
    // one LUN twice and would not find kOurs2.
    const std::vector<uint8_t> port = hexBytes("5000C50012345678");
    dm_.pages["/dev/rdsk/c2t1d0s0"] = page83({descriptor(1, 0x13, port), descriptor(1, 3, hexBytes(kOurs))});
    dm_.pages["/dev/rdsk/c2t1d1s0"] = page83({descriptor(1, 0x13, port), descriptor(1, 3, hexBytes(kOurs2))});
    listing("c2t1d0\nc2t1d1\n");
    stub_.answer(prtvtoc("c2t1d1"), "34");
    std::vector<ScanMap> scan = {ScanMap(lun(kOurs2), nullptr)};
    bool avoid = true;
    EXPECT_EQ(0, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    EXPECT_EQ("/dev/dsk/c2t1d1s0", scan[0].device_);
    EXPECT_TRUE(dm_.isLunidTrack(kOurs2));
}

// A scan in one thread must not start while another holds the lock shared. The runner is the
// witness: it notes whether any command ran before the hold was given up.
TEST_F(OsdepLun, ScanWaitsForAnotherThreadsSharedHold) {
    struct Watching : Stub {
        // Atomic because the main thread writes and the scanner's commands read them, or the other
        // way round, with no lock of their own.
        std::atomic<bool> released{false};
        std::atomic<bool> ranWhileHeld{false};
        using Stub::runPopenCmd;
        int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                        bool logCmd) override {
            if (!released) ranWhileHeld = true;
            return Stub::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
        }
    } watching;
    ASSERT_EQ(0, dm_.lockDeviceManagerShared());
    std::thread scanner([&] {
        std::vector<ScanMap> none;
        bool avoid = false;
        EXPECT_EQ(0, dm_.scanLuns(none, avoid, none_, none_, true, false, 3));
    });
    // Gives the scanner time to reach the lock. It is not a synchronisation: on a slow machine the
    // test still passes, it just proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the unlock. The scanner may run its first command at once after it, and
    // that command would otherwise count as run during the hold.
    watching.released = true;
    EXPECT_EQ(0, dm_.unlockDeviceManager());
    // The join precedes the checks because the scanner writes to the command list until it ends,
    // and it uses this function's locals.
    scanner.join();
    EXPECT_FALSE(watching.ranWhileHeld);
    EXPECT_EQ((std::vector<std::string>{kDevfsadm, kList}), watching.commands);
}

// The result holds one entry per LUN, keyed by the disk without a slice. For a LUN with two paths
// the disk listed first stands, here c2t1d0 and not c3t1d0.
TEST_F(OsdepLun, FetchKdrDevicesBothWays) {
    dm_.disk("c2t1d0", kOurs);
    dm_.disk("c3t1d0", kOurs);  // second path of the same LUN
    dm_.disk("c5t0d0", "6D0C4E20000000000000000000000A09");
    dm_.disk("c4t0d0", kForeign);
    // c6t0d0 has no page and cannot be opened. It is left out, and the call still succeeds.
    listing("c2t1d0\nc3t1d0\nc4t0d0\nc5t0d0\nc6t0d0\n");
    ASSERT_EQ(0, dm_.addLunidTrack(kForeign));

    std::map<std::string, LunDesc> all;
    // True as the last argument also takes in LUNs that are not in the journal. With false only
    // the journalled kForeign is returned, even though two other disks carry the appliance's
    // prefix.
    EXPECT_EQ(0, dm_.fetchKdrDevices(all, false, true));
    std::map<std::string, std::string> got;
    for (const auto& d : all) got[d.first] = d.second.lunUuid;
    const std::map<std::string, std::string> expectedAll = {{"/dev/dsk/c2t1d0", kOurs},
                                                           {"/dev/dsk/c4t0d0", kForeign},
                                                           {"/dev/dsk/c5t0d0", "6D0C4E20000000000000000000000A09"}};
    EXPECT_EQ(expectedAll, got);

    std::map<std::string, LunDesc> tracked;
    EXPECT_EQ(0, dm_.fetchKdrDevices(tracked, false, false));
    ASSERT_EQ(1u, tracked.size());
    EXPECT_EQ(kForeign, tracked["/dev/dsk/c4t0d0"].lunUuid);

    // An unreadable listing must not pass for an empty one, or callers would take every LUN for
    // gone. The three lookups all answer 5505, and the output map stays empty.
    stub_.unstartable.insert(kList);
    EXPECT_EQ(5505, dm_.fetchKdrDevices(tracked, false, true));
    // Nor does the lookup of a LUN list answer "no devices" when it could not list them.
    std::map<std::string, LunDesc> devices;
    EXPECT_EQ(5505, dm_.findBlockDevices(std::vector<LunDesc>{lun(kOurs)}, devices));
    EXPECT_EQ(5505, dm_.findAllDevices(std::vector<LunDesc>{lun(kOurs)}, devices, true));
    EXPECT_TRUE(devices.empty());
}

// A LUN is the appliance's by its prefix (either case) or because the journal holds it.
TEST_F(OsdepLun, ApplianceLunsByPrefixOrJournal) {
    ASSERT_EQ(0, dm_.addLunidTrack("600A0B80000000000000000000000B77"));
    // The lower-case id matches the prefix as well. "6D0C4E" is shorter than the prefix and does
    // not count, nor does an empty id. The 0B77 id has a foreign prefix and passes through the
    // journal entry made above.
    const std::pair<std::string, bool> cases[] = {
        {kOurs, true},       {"6d0c4e20000000000000000000000a01", true}, {"600A0B80000000000000000000000B77", true},
        {kForeign, false},   {"6D0C4E", false},                           {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, dm_.isApplianceLun(c.first)) << c.first;
}

// --- removal

// A host without ZFS: no device is a pool and no pool command runs.
struct NoZfs : Zfs {
    NoZfs() { Zfs::install(this); }
    ~NoZfs() override { Zfs::install(nullptr); }
    bool zfsAvailable() override { return false; }
};

// A manager whose LVM provider fails to deactivate with 5474, while the other providers are the
// usual ones.
class DeactivationFails : public TestDm {
public:
    // Records each type asked for before answering, so calls shows both the order and where the
    // removal stopped asking.
    std::shared_ptr<VMProvider> getVMProvider(const std::string& type) override {
        struct Failing : LVMProvider {
            int deactivateVolumes(const std::vector<LunDesc>&, bool, bool, bool) override { return 5474; }
        };
        calls.push_back(type);
        if (type == KDR_VM_TYPE_LVM) return std::make_shared<Failing>();
        return TestDm::getVMProvider(type);
    }
    std::vector<std::string> calls;
};

// The journal holds a visible LUN, a vanished one and an HCTL id. The third argument of removeLun
// picks the mode: true drops only what the host no longer shows, false drops the named NAA LUNs.
// The HCTL entry survives both.
TEST_F(OsdepLun, RemoveLun) {
    dm_.disk("c2t1d0", kOurs);
    listing("c2t1d0\n");
    stub_.answer(kUnreachable, "");
    stub_.answer(kUnconfigured, "");
    // A removal is judged here by what it leaves in the journal, so all three ids must be in it
    // first.
    ASSERT_EQ(0, dm_.addLunidTrack(std::vector<std::string>{kOurs, kOurs2, "HCTL1"}));
    std::vector<LunDesc> luns = {lun(kOurs), lun(kOurs2), lun("HCTL1", LUNID_TYPE_HCTL)};
    NoZfs noZfs;

    // Stale: the LUN still visible is kept, the gone one leaves the journal.
    EXPECT_EQ(0, dm_.removeLun(luns, none_, true, false, false, false, false));
    EXPECT_TRUE(dm_.isLunidTrack(kOurs));
    EXPECT_FALSE(dm_.isLunidTrack(kOurs2));
    EXPECT_TRUE(dm_.isLunidTrack("HCTL1"));
    // The SVM provider clears stale links before it looks for metadevices; the ASM
    // provider lists the disks to find its nodes.
    const std::vector<std::string> staleCommands = {kList,         "devfsadm -Cv >/dev/null 2>&1",
                                                    kList,         kUnreachable,
                                                    kUnconfigured, kDevfsadmC,
                                                    "devfsadm -Cv >/dev/null 2>&1"};
    EXPECT_EQ(staleCommands, stub_.commands);

    // Not stale: every NAA LUN goes.
    stub_.commands.clear();
    // kOurs2 already left the journal in the stale run; naming it again is no error. kOurs goes
    // although the canned listing still shows it, which is the difference from the stale mode.
    EXPECT_EQ(0, dm_.removeLun(luns, none_, false, false, false, false, false));
    EXPECT_FALSE(dm_.isLunidTrack(kOurs));
    EXPECT_TRUE(dm_.isLunidTrack("HCTL1"));
    EXPECT_EQ((std::vector<std::string>{kList, kList, kUnreachable, kUnconfigured, kDevfsadmC}), stub_.commands);
}

// A removal that names a visible disk of another array (not the appliance's id, not in
// the journal) touches nothing: its file systems and volume groups are the host's own. One
// the agent scanned in (in the journal) is the appliance's, whatever its id.
TEST_F(OsdepLun, RemovalNamingAnotherArraysDiskTouchesNothing) {
    dm_.disk("c2t1d0", kOurs);
    dm_.disk("c4t0d0", kForeign);
    listing("c2t1d0\nc4t0d0\n");
    stub_.answer(kUnreachable, "");
    stub_.answer(kUnconfigured, "");
    NoZfs noZfs;
    // The untracked round must come first: journalling kForeign lasts, and from then on the disk
    // counts as the appliance's.
    for (bool tracked : {false, true}) {
        // In the second round kOurs is still in the journal, because the refused removal left it
        // there; adding an id that is present returns 0.
        ASSERT_EQ(0, dm_.addLunidTrack(kOurs));
        if (tracked) {
            ASSERT_EQ(0, dm_.addLunidTrack(kForeign));
        }
        stub_.commands.clear();
        std::vector<LunDesc> luns = {lun(kOurs), lun(kForeign)};
        // One foreign disk refuses the whole request: 5387 after the single listing that
        // identifies the disks, with the appliance's own LUN kept too. Once kForeign is journalled
        // the same request succeeds and kOurs is released.
        EXPECT_EQ(tracked ? 0 : 5387, dm_.removeLun(luns, none_, false, true, false, false, false)) << tracked;
        EXPECT_EQ(!tracked, dm_.isLunidTrack(kOurs)) << tracked;
        if (tracked) {
            EXPECT_LT(1u, stub_.commands.size());
        } else {
            EXPECT_EQ(std::vector<std::string>{kList}, stub_.commands);
        }
    }
}

// A disk listing that cannot start tells nothing of which LUNs are still there: no LUN
// is taken for gone, none is released unlooked-at, and the caller hears of it.
TEST_F(OsdepLun, RemoveLunWithoutADiskListing) {
    dm_.disk("c2t1d0", kOurs);
    stub_.unstartable.insert(kList);
    NoZfs noZfs;
    // Both modes need the listing and stop at it: the result is 5505, the journal entry stays, and
    // the failed listing is the one command run.
    for (bool stale : {true, false}) {
        ASSERT_EQ(0, dm_.addLunidTrack(kOurs));
        stub_.commands.clear();
        std::vector<LunDesc> luns = {lun(kOurs)};
        EXPECT_EQ(5505, dm_.removeLun(luns, none_, stale, true, false, false, false)) << stale;
        EXPECT_TRUE(dm_.isLunidTrack(kOurs)) << stale;
        EXPECT_EQ(std::vector<std::string>{kList}, stub_.commands) << stale;
    }
}

TEST_F(OsdepLun, RemoveLunReportsAFailedDeactivation) {
    // A runner whose disk listing cannot start from its n-th run on (0: never).
    struct Listing : Stub {
        int failFrom = 0;
        int lists = 0;
        using Stub::runPopenCmd;
        int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                        bool logCmd) override {
            // The counter moves only for the disk listing, and only when failFrom is set. With
            // failFrom 2 the first listing works and the second one, made after the failed
            // deactivation, does not start.
            if (cmd == kList && failFrom != 0 && ++lists >= failFrom) {
                commands.push_back(cmd);
                return UnixUtils::POPEN_FAILED;
            }
            return Stub::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
        }
    };
    struct Case {
        int failFrom;
        bool goneKept;  // the journal entry of the LUN the host no longer shows
    };
    // The listing after the failure tells which LUNs are gone; without it none is known gone.
    for (const Case& c : {Case{0, false}, Case{2, true}}) {
        Listing stub;
        stub.failFrom = c.failFrom;
        // Each round has a fresh manager and runner, but the journal lies in the shared data
        // folder, so both ids are entered again.
        DeactivationFails dm;
        dm.disk("c2t1d0", kOurs);
        stub.answer(kList, "c2t1d0\n");
        stub.answer(kUnreachable, "");
        stub.answer(kUnconfigured, "");
        ASSERT_EQ(0, dm.addLunidTrack(std::vector<std::string>{kOurs, kOurs2}));
        std::vector<LunDesc> luns = {lun(kOurs), lun(kOurs2)};
        EXPECT_EQ(5474, dm.removeLun(luns, none_, false, false, false, false, false));
        // The later providers are not asked; the clean-up still runs.
        EXPECT_EQ((std::vector<std::string>{KDR_VM_TYPE_LVM, KDR_VM_TYPE_ASM}), dm.calls);
        EXPECT_NE(stub.commands.end(), std::find(stub.commands.begin(), stub.commands.end(), kDevfsadmC));
        EXPECT_TRUE(dm.isLunidTrack(kOurs)) << c.failFrom;  // still on the host
        EXPECT_EQ(c.goneKept, dm.isLunidTrack(kOurs2)) << c.failFrom;
    }
}

// A LUN id sent with lower-case hex digits names the LUN the host reads in upper case:
// the scans find it, and a stale-device removal sees that it is still there.
TEST_F(OsdepLun, LunIdsInLowerCaseNameTheSameLun) {
    std::string lower = kOurs;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. The result differs from kOurs only in its letters.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dm_.disk("c2t1d0", kOurs);
    listing("c2t1d0\n");
    stub_.answer(prtvtoc("c2t1d0"), "34");
    stub_.answer(kUnreachable, "");
    stub_.answer(kUnconfigured, "");

    std::vector<ScanMap> scan = {ScanMap(lun(lower), nullptr)};
    bool avoid = true;
    EXPECT_EQ(0, dm_.scanLuns(scan, avoid, none_, none_, true, false, 3));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", scan[0].device_);
    // Looked up in upper case although the scan was given lower case: the journal treats both
    // spellings as one LUN.
    EXPECT_TRUE(dm_.isLunidTrack(kOurs));

    LunDesc one = lun(lower);
    std::string dev;
    avoid = true;
    EXPECT_EQ(0, dm_.scanLun(one, dev, avoid, none_, none_, nullptr, true, false, 3));
    EXPECT_EQ("/dev/dsk/c2t1d0s0", dev);

    std::map<std::string, LunDesc> devices;
    EXPECT_EQ(0, dm_.findBlockDevices(std::vector<LunDesc>{lun(lower)}, devices));
    EXPECT_EQ(1u, devices.count("/dev/dsk/c2t1d0s0"));

    std::vector<LunDesc> luns = {lun(lower)};
    ASSERT_EQ(0, dm_.addLunidTrack(kOurs));
    NoZfs noZfs;
    // A comparison that minded the case would miss the disk in the listing, take the LUN for stale
    // and drop its entry.
    EXPECT_EQ(0, dm_.removeLun(luns, none_, true, false, false, false, false));
    EXPECT_TRUE(dm_.isLunidTrack(kOurs));  // still on the host: not stale
}

// The clean-up may act on drives of the appliance and on leftovers that match no disk, but not on
// another array's. c7t0d0 is the appliance's and healthy, so no command names it.
TEST_F(OsdepLun, CleanStaleDevicesLeavesOtherArraysDrives) {
    dm_.disk("c2t1d0", kOurs);
    dm_.disk("c4t0d0", kForeign);
    dm_.disk("c7t0d0", kOurs2);
    listing("c2t1d0\nc4t0d0\nc7t0d0\n");
    std::map<std::string, LunDesc> seen;
    // The result itself is not used. The call has the host's disks read before the clean-up, which
    // runs no listing of its own, as the expected commands show.
    dm_.fetchKdrDevices(seen, false, true);
    // Of the four unreachable names only c2t1d0 is removed. c4t0d0 belongs to another array,
    // c9t9d9 is not a listed disk, and mpath0 does not have the form of a disk name.
    stub_.answer(kUnreachable, "c2t1d0\nc4t0d0\nc9t9d9\nmpath0\n");
    // The LUN paths of the listed disks (ours, another array's) and one of a port that
    // names no listed disk, as a multipath host shows them.
    stub_.answer(kUnconfigured, "c2::1,0\nc4::0,0\nc3::50060e8005bd2f01,0\n");
    stub_.commands.clear();
    EXPECT_EQ(0, dm_.cleanStaleDevices());
    const std::vector<std::string> expected = {
        kUnreachable,
        "luxadm remove_device '/dev/rdsk/c2t1d0s2'",
        "luxadm -e offline '/dev/rdsk/c2t1d0s2'",
        kUnconfigured,
        "cfgadm -c unconfigure -o unusable_SCSI_LUN 'c2::1,0' 2>/dev/null",
        "cfgadm -c unconfigure -o unusable_SCSI_LUN 'c3::50060e8005bd2f01,0' 2>/dev/null",
        kDevfsadmC,
    };
    EXPECT_EQ(expected, stub_.commands);

    for (const std::string& cmd : {kUnreachable, kUnconfigured, kDevfsadmC}) {
        // Assigning replaces the set, so one command at a time fails to start. Each of the three
        // queries is enough to make the clean-up return 1.
        stub_.unstartable = {cmd};
        EXPECT_EQ(1, dm_.cleanStaleDevices()) << cmd;
    }
}

TEST_F(OsdepLun, SmallRemovalHelpers) {
    struct Case {
        const char* path;
        const char* out;
    };
    // The pool is the first component after /dev/zvol/dsk, and only it is exchanged: pool/a/b
    // becomes new/a/b. A path without a pool leaves the output as it was.
    const Case cases[] = {
        {"/dev/zvol/dsk/pool/vol", "/dev/zvol/dsk/new/vol"},
        {"/dev/zvol/dsk/pool/a/b", "/dev/zvol/dsk/new/a/b"},
        {"/dev/zvol/dsk/pool", "/dev/zvol/dsk/new"},
        {"/dev/zvol/dsk", "kept"},
    };
    for (const Case& c : cases) {
        // The output is filled beforehand for the path without a pool, to tell "left alone" from
        // "set to empty".
        std::string out = c.path == std::string("/dev/zvol/dsk") ? "kept" : "";
        dm_.replacePoolnameinZvol(c.path, "new", out);
        EXPECT_EQ(c.out, out) << c.path;
    }
    // The name reaches the shell inside single quotes, so the semicolon and what follows stay part
    // of one argument.
    EXPECT_EQ(0, dm_.clearVol("d10; rm -rf /"));
    EXPECT_EQ("metaclear -r 'd10; rm -rf /' 2>/dev/null", stub_.commands.back());
    stub_.unstartable.insert("metaclear -r 'd11' 2>/dev/null");
    // 5474 is the answer when metaclear cannot be started at all.
    EXPECT_EQ(5474, dm_.clearVol("d11"));
}

// --- labels and nodes

TEST_F(OsdepLun, LabelDisk) {
    // The \n are real newlines inside the quoted text, so format reads the command "label" and
    // then "y" as the answer to its question.
    const std::string label = "echo 'label\ny\n'| format -d 'c2t1d0' >/dev/null 2>&1 ";
    const std::string efi = "format -L efi -d 'c2t1d0' >/dev/null 2>&1 ";
    stub_.answer(efi, "");
    stub_.answer(label, "");
    // The folder and a trailing slice are both removed, so a block path, a raw path and a bare
    // name all lead to format -d 'c2t1d0'.
    for (const char* dev : {"/dev/dsk/c2t1d0s2", "/dev/rdsk/c2t1d0", "c2t1d0s0"}) {
        stub_.commands.clear();
        EXPECT_EQ(0, dm_.labelDisk(dev));
        EXPECT_EQ((std::vector<std::string>{efi, label}), stub_.commands) << dev;
    }
    // A disk in use: the EFI command is tried a second time; failures are not reported.
    stub_.answer(efi, "", 1);
    stub_.answer(label, "", 1);
    stub_.commands.clear();
    EXPECT_EQ(0, dm_.labelDisk("/dev/rdsk/c2t1d0s0"));
    EXPECT_EQ((std::vector<std::string>{efi, efi, label}), stub_.commands);
    stub_.commands.clear();
    // A p0 suffix is not a slice and stays in the disk name.
    dm_.labelDisk("/dev/dsk/c2t1d0p0");
    EXPECT_EQ("format -L efi -d 'c2t1d0p0' >/dev/null 2>&1 ", stub_.commands.front());
}

TEST_F(OsdepLun, UserPartitionAndNodes) {
    struct Case {
        const char* dev;
        int rc;
        const char* part;
    };
    // The slice number is replaced by 0 and the path becomes the raw one; s12 shows that the whole
    // number goes, not just its last digit. Without a slice suffix the call returns 1 and does not
    // touch the output.
    const Case cases[] = {
        {"/dev/dsk/c2t1d0s6", 0, "/dev/rdsk/c2t1d0s0"},
        {"/dev/rdsk/c2t1d0s3", 0, "/dev/rdsk/c2t1d0s0"},
        {"/dev/dsk/c2t1d0s12", 0, "/dev/rdsk/c2t1d0s0"},
        {"/dev/dsk/c2t1d0p0", 1, "untouched"},
        {"/dev/dsk/c2t1d0", 1, "untouched"},
    };
    for (const Case& c : cases) {
        std::string part = "untouched";
        EXPECT_EQ(c.rc, dm_.getUserPartition(c.dev, part)) << c.dev;
        EXPECT_EQ(c.part, part) << c.dev;
    }
    // A regular file can be examined but is no device, so the result is 5387 and the old value is
    // cleared. A missing path fails one step earlier, with STAT_FAILED.
    const std::string file = tmp_.write("plain", "x");
    std::string osdev = "stale";
    EXPECT_EQ(5387, dm_.getOsDevice(file, osdev));
    EXPECT_EQ("", osdev);
    EXPECT_EQ(UnixUtils::STAT_FAILED, dm_.getOsDevice(tmp_.file("missing"), osdev));
    // The second path is the one whose device is taken, and it is missing here. In the next call
    // it exists but the node does too, which gives 5413: an existing node is not replaced.
    EXPECT_EQ(UnixUtils::STAT_FAILED, dm_.makeNewNode(tmp_.file("node"), tmp_.file("missing"), 0600));
    EXPECT_EQ(5413, dm_.makeNewNode(file, file, 0600));  // the node exists
}

// --- SAN initiators, statistics

TEST_F(OsdepLun, FcPortsInitiatorAndStatistics) {
    const std::string fc = "fcinfo hba-port  2>/dev/null |grep WWN ";
    // A port counts once its node name follows. The first node line has no port before it and the
    // third port has no node line after it, so four port or node groups give two ports.
    stub_.answer(fc,
                 "        Node WWN: 2000000000000099\n"  // before any port: ignored
                 "HBA Port WWN: 2100001b32000001\n        Node WWN: 2000001b32000001\n"
                 "HBA Port WWN: 2100001b32000002\n        Node WWN: 2000001b32000002\n"
                 "HBA Port WWN: 2100001b32000003\n");
    std::vector<HBAPort> ports;
    EXPECT_EQ(0, dm_.queryFcHbaPorts(ports));
    ASSERT_EQ(2u, ports.size());
    EXPECT_EQ("2100001b32000001", ports[0].wwnPort_);
    EXPECT_EQ("2000001b32000001", ports[0].wwnNode_);
    EXPECT_EQ("2100001b32000002", ports[1].wwnPort_);
    EXPECT_EQ("2000001b32000002", ports[1].wwnNode_);
    EXPECT_EQ(HBAPort::ONLINE, ports[1].status_);
    stub_.unstartable.insert(fc);
    EXPECT_EQ(5503, dm_.queryFcHbaPorts(ports));

    const std::string ini = "/usr/sbin/iscsiadm list initiator-node  2>/dev/null | grep 'Initiator node name'";
    // The name itself contains colons, so it has to be taken whole from after the label and not
    // split at each colon.
    stub_.answer(ini, "Initiator node name: iqn.1986-03.com.sun:01:e00000000000.5a1b2c3d\n");
    std::vector<IscsiAdapter> adapters;
    EXPECT_EQ(0, dm_.queryIscsiAdapters(adapters));
    ASSERT_EQ(1u, adapters.size());
    EXPECT_EQ("iqn.1986-03.com.sun:01:e00000000000.5a1b2c3d", adapters[0].initiatorName_);
    // A non-zero exit means that there is no initiator to report: success with an empty list. If
    // iscsiadm cannot start, the query fails with 5385.
    stub_.answer(ini, "", 1);
    adapters.clear();
    EXPECT_EQ(0, dm_.queryIscsiAdapters(adapters));
    EXPECT_TRUE(adapters.empty());
    stub_.unstartable.insert(ini);
    EXPECT_EQ(5385, dm_.queryIscsiAdapters(adapters));

    // The agent's own processes are this one and the watchdog that forked it (the same
    // command line), found by their ids, never by a name another program could carry.
    const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
    const std::string ps = "ps -o pid= -o args= -p " + self + "," + parent;
    const std::string agent = " /opt/kdr/bin/zerizoze start\n";
    struct Case {
        std::string psOut;
        int psExit;
        std::vector<std::string> commands;
    };
    // Only ids whose command line is the agent's reach prstat -p, in the order ps printed them;
    // the shell as parent is dropped. With no match just the host-wide sample is taken, and if ps
    // exits with 1 neither is. The call returns 0 throughout.
    const Case cases[] = {
        {" " + parent + agent + " " + self + agent, 0,
         {ps, "prstat -p '" + parent + "," + self + "' 1 1", "prstat -t 1 1"}},
        // Run in the foreground from a shell: only the agent itself.
        {parent + " -bash\n" + self + agent, 0, {ps, "prstat -p '" + self + "' 1 1", "prstat -t 1 1"}},
        {"", 0, {ps, "prstat -t 1 1"}},
        {"", 1, {ps}},
    };
    for (const Case& c : cases) {
        stub_.answer(ps, c.psOut, c.psExit);
        for (const auto& cmd : c.commands)
            if (cmd.compare(0, 6, "prstat") == 0) stub_.answer(cmd, "sample");
        stub_.commands.clear();
        EXPECT_EQ(0, dm_.queryConnectorStats());
        EXPECT_EQ(c.commands, stub_.commands) << c.psOut;
    }
}

// --- iSCSI

class OsdepIscsi : public OsdepLun {
protected:
    const std::string adm = "/usr/sbin/iscsiadm ";
    std::string listAddr(const std::string& a) { return adm + "list discovery-address '" + a + "' 2>/dev/null"; }
    std::string addAddr(const std::string& a) { return adm + "add discovery-address '" + a + "' >/dev/null 2>&1 "; }
    // The answer to this pipeline is the target's connection line. "Connections: 1" counts as
    // logged on; "Connections: 0" and no output both count as not connected.
    std::string target(const std::string& t) {
        return adm + "list target '" + t + "' 2>/dev/null | grep 'Connections'";
    }
    const std::string digests = adm + "list initiator-node 2>/dev/null | egrep \"Header Digest|Data Digest\"";
    const std::string enable = adm + "modify discovery --sendtargets enable >/dev/null 2>&1";
    const std::string nodes = "/usr/sbin/devfsadm -i iscsi >/dev/null 2>&1";
    const std::string iqn = "iqn.2026-01.kdr:target0";
};

// The path of a logon is: look up the address, add it if unknown, ask for the target's
// connections, then enable discovery if there are none, and create the device nodes at the end.
TEST_F(OsdepIscsi, Logon) {
    // Unknown portal, no connection, both digests CRC32: set none, enable, restore.
    stub_.answer(addAddr("192.0.2.10:3260"), "");
    stub_.answer(target(iqn), "Connections: 0\n");
    stub_.answer(digests, "Header Digest: NONE/CRC32\nData Digest: NONE/CRC32\n");
    EXPECT_EQ(0, dm_.LogonIscsiTarget(iqn, "192.0.2.10", false));
    // The port 3260 is added to an address without one. The digests are read before they are
    // changed, switched off ahead of the discovery, and put back after the nodes exist; another
    // order would lose the configured values or leave them off.
    std::vector<std::string> expected = {
        listAddr("192.0.2.10:3260"), addAddr("192.0.2.10:3260"), target(iqn), digests,
        adm + "modify initiator-node -h none -d none 2>/dev/null", enable, nodes,
        adm + "modify initiator-node -h CRC32 -d CRC32 2>/dev/null"};
    EXPECT_EQ(expected, stub_.commands);

    // Known address, one connection: only the nodes.
    stub_.answer(listAddr("192.0.2.10:3261"), "Discovery Address: 192.0.2.10:3261\n");
    stub_.answer(target(iqn), "Connections: 1\n");
    stub_.commands.clear();
    EXPECT_EQ(0, dm_.LogonIscsiTarget(iqn, "192.0.2.10:3261,2", false));
    EXPECT_EQ((std::vector<std::string>{listAddr("192.0.2.10:3261"), target(iqn), nodes}), stub_.commands);

    // Digests already none (or one of them): discovery enabled all the same.
    struct Case {
        const char* digestOut;
        std::vector<std::string> tail;
    };
    // The value after the slash is the one that decides. "NONE/NONE" needs no change, so with only
    // the data digest at CRC32 both the switch-off and the restore name -d alone.
    const Case cases[] = {
        {"Header Digest: NONE/NONE\nData Digest: NONE/NONE\n", {enable, nodes}},
        {"Header Digest: NONE/NONE\nData Digest: NONE/CRC32\n",
         {adm + "modify initiator-node -d none 2>/dev/null", enable, nodes,
          adm + "modify initiator-node -d CRC32 2>/dev/null"}},
    };
    stub_.answer(target(iqn), "");
    for (const Case& c : cases) {
        stub_.answer(digests, c.digestOut);
        stub_.commands.clear();
        EXPECT_EQ(0, dm_.LogonIscsiTarget(iqn, "192.0.2.10:3261", false));
        // The first three commands are common to all cases; tail holds what the digest output
        // makes of the rest.
        std::vector<std::string> want = {listAddr("192.0.2.10:3261"), target(iqn), digests};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(want, stub_.commands);
    }

    // An address the initiator refuses, and iscsiadm that cannot start.
    stub_.answer(addAddr("198.51.100.1:3260"), "", 1);
    EXPECT_EQ(5385, dm_.LogonIscsiTarget(iqn, "198.51.100.1", false));
    // Each of the three failures gives 5385: the address refused on adding, its lookup not
    // startable, and the target query not startable.
    stub_.unstartable.insert(listAddr("198.51.100.2:3260"));
    EXPECT_EQ(5385, dm_.LogonIscsiTarget(iqn, "198.51.100.2", false));
    stub_.unstartable.insert(target(iqn));
    EXPECT_EQ(5385, dm_.LogonIscsiTarget(iqn, "192.0.2.10:3261", false));
}

// A logoff removes the address and not a single target, so the target name "t" shows up in no
// command.
TEST_F(OsdepIscsi, Logoff) {
    const std::string remove = adm + "remove discovery-address '192.0.2.10:3260' 2>&1";
    const std::string list = adm + "list discovery-address 2>/dev/null";
    const std::string disable = adm + "modify discovery --sendtargets disable 2>&1";
    const std::string links = "devfsadm -Cv >/dev/null 2>&1";
    const std::string listOwn = listAddr("192.0.2.10:3260");
    struct Case {
        const char* name;
        int removeExit;
        const char* stillListed;  // what the address's own listing shows after the removal
        const char* left;
        int listExit;
        int code;
        std::vector<std::string> commands;
    };
    // The device links are cleaned when the removal succeeded. Discovery is disabled when a
    // working listing shows no address left: "unknown address" does so without cleaning links,
    // "listing failed" does the reverse. If the address's own listing still shows it, the call
    // ends with 5385 before either step.
    const Case cases[] = {
        {"last address", 0, "", "", 0, 0, {remove, list, disable, links}},
        {"another array left", 0, "", "Discovery Address: 203.0.113.5:3260\n", 0, 0, {remove, list, links}},
        {"unknown address", 1, "", "", 0, 0, {remove, listOwn, list, disable}},
        // A LUN behind the address is in use: the address stays, and so does everything else.
        {"address in use", 1, "Discovery Address: 192.0.2.10:3260\n", "", 0, 5385, {remove, listOwn}},
        // A listing that failed says nothing of the other arrays' addresses.
        {"listing failed", 0, "", "", 1, 0, {remove, list, links}},
    };
    for (const Case& c : cases) {
        stub_.answer(remove, "", c.removeExit);
        stub_.answer(listOwn, c.stillListed);
        stub_.answer(list, c.left, c.listExit);
        stub_.commands.clear();
        EXPECT_EQ(c.code, dm_.LogonIscsiTarget("t", "192.0.2.10", true)) << c.name;
        EXPECT_EQ(c.commands, stub_.commands) << c.name;
    }

    // The address in use, named in another spelling than the one iscsiadm lists: it
    // found the address all the same, and the address stands.
    const std::string spelled = "192.0.2.10:03260";
    const std::string removeSpelled = adm + "remove discovery-address '" + spelled + "' 2>&1";
    stub_.answer(removeSpelled, "iscsiadm: logical unit in use\n", 1);
    stub_.answer(listAddr(spelled), "Discovery Address: 192.0.2.10:3260\n");
    stub_.commands.clear();
    EXPECT_EQ(5385, dm_.LogonIscsiTarget("t", spelled, true));
    EXPECT_EQ((std::vector<std::string>{removeSpelled, listAddr(spelled)}), stub_.commands);
}

// --- providers

TEST_F(OsdepLun, ProviderSelection) {
    NoZfs noZfs;
    struct TypeCase {
        const char* type;
        const char* provider;
    };
    // The type names are compared with their case: "LVM" finds its provider, "lvm" falls back to
    // the one named "None". An unknown type thus still yields a usable object and no null.
    for (const TypeCase& c : std::vector<TypeCase>{{"LVM", "LVM"}, {"Zvol", "Zvol"}, {"ASM", "ASM"}, {"None", "None"},
                                                   {"lvm", "None"}, {"", "None"}, {"zvol", "None"}})
        EXPECT_EQ(c.provider, dm_.getVMProvider(c.type)->getVmType()) << c.type;
    // None of these paths selects a volume manager by its form, not even the metadevice or the
    // pool name.
    for (const char* dev : {"/dev/dsk/c1t0d0s0", "c1d0", "/dev/md/dsk/d10", "pool/fs", "/dev/keldora/asm/scsi-X"})
        EXPECT_EQ("None", dm_.getVMProviderFromDevice(dev)->getVmType()) << dev;
    struct MetaCase {
        const char* metadata;
        const char* provider;
    };
    // A provider needs a logicalVolume root and isLVM="true". The type then chooses: absent, empty
    // or nativeLVM gives LVM, zfs gives Zvol, asm gives ASM, and another value such as vxvm gives
    // None.
    const MetaCase metas[] = {
        {"<logicalVolume isLVM=\"true\"/>", "LVM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"nativeLVM\"/>", "LVM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"\"/>", "LVM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"zfs\"/>", "Zvol"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"asm\"/>", "ASM"},
        {"<logicalVolume isLVM=\"true\" lvmType=\"vxvm\"/>", "None"},
        {"<logicalVolume isLVM=\"false\" lvmType=\"zfs\"/>", "None"},
        {"<logicalVolume lvmType=\"zfs\"/>", "None"},
        {"<volume isLVM=\"true\" lvmType=\"zfs\"/>", "None"},
        {"not xml", "None"},
    };
    for (const MetaCase& c : metas)
        EXPECT_EQ(c.provider, dm_.getVMProviderFromMetadata(c.metadata)->getVmType()) << c.metadata;
    std::string type;
    DummyVMProvider dummy;
    // Text that is not XML gives 5001 and a volume that is not an LVM one gives 5189, whereas the
    // lookup above turns both into the "None" provider.
    EXPECT_EQ(5001, dummy.discoverVmtypeFromMetadata("not xml", type));
    EXPECT_EQ(5189, dummy.discoverVmtypeFromMetadata("<logicalVolume isLVM=\"false\"/>", type));
    EXPECT_EQ(0, dm_.exportVolume("/dev/dsk/c1t0d0s0"));
    EXPECT_EQ(0, dm_.importVolume("<logicalVolume isLVM=\"false\" lvmType=\"zfs\"/>"));
    // Without an ASM instance there is no owner to give ASM nodes to.
    EXPECT_EQ(5173, dm_.prepareVolumes({}, true));
    EXPECT_EQ(0, dm_.initialize());
    // Covers the whole test: choosing providers, and exporting or importing through the "None"
    // one, must run no command on the host.
    EXPECT_TRUE(stub_.commands.empty());
}

TEST_F(OsdepLun, IsLvmVolume) {
    struct Case {
        const char* device;
        const char* command;  // "" when none runs
        int exitStatus;
        bool lvm;
    };
    // A part between /dev/md/ and /dsk/ is the name of a disk set and becomes the -s option; a
    // local metadevice has none, and its command begins with a space. The exit status of metastat
    // is the answer. Quoting keeps the blank and the $(x) literal.
    const Case cases[] = {
        {"/dev/md/dsk/d10", " metastat '/dev/md/dsk/d10' >/dev/null 2>&1", 0, true},
        {"/dev/md/dsk/d11", " metastat '/dev/md/dsk/d11' >/dev/null 2>&1", 1, false},
        {"/dev/md/set1/dsk/d20", "metastat -s 'set1' '/dev/md/set1/dsk/d20' >/dev/null 2>&1", 0, true},
        {"/dev/md/a b/dsk/d2$(x)", "metastat -s 'a b' '/dev/md/a b/dsk/d2$(x)' >/dev/null 2>&1", 0, true},
        {"/dev/dsk/c1t0d0s0", "", 0, false},
    };
    for (const Case& c : cases) {
        stub_.commands.clear();
        if (*c.command) stub_.answer(c.command, "", c.exitStatus);
        EXPECT_EQ(c.lvm, dm_.isLvmVolume(c.device)) << c.device;
        // For a plain disk path the answer must come from the path alone, so the expected list is
        // empty.
        EXPECT_EQ(*c.command ? std::vector<std::string>{c.command} : std::vector<std::string>{}, stub_.commands)
            << c.device;
    }
    // When metastat cannot be started, the device is reported as no LVM volume.
    stub_.unstartable.insert(" metastat '/dev/md/dsk/d10' >/dev/null 2>&1");
    EXPECT_FALSE(dm_.isLvmVolume("/dev/md/dsk/d10"));
    // A local metadevice belongs to no set, so the old value is cleared.
    std::string set = "x";
    LVMMgr::instance().fetchLvVg("/dev/md/dsk/d10", set);
    EXPECT_EQ("", set);
}

TEST_F(OsdepLun, MultiDiskVolumeFollowsTheSetting) {
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    // The configuration is shared by the process; it is pointed at the temporary folder before a
    // value is set.
    config.init(tmp_.path(), true);
    for (const char* value : {"false", "no", "off", "0"}) {
        config.set(ConnectorConfig::MULTI_STAGINGDISK, value);
        EXPECT_FALSE(dm_.multiDiskVolumeSupported()) << value;
        EXPECT_FALSE(dm_.multiDiskVolumeSupported(FileSystemProp())) << value;
    }
    config.set(ConnectorConfig::MULTI_STAGINGDISK, "true");
    EXPECT_TRUE(dm_.multiDiskVolumeSupported());
    // Without the setting several disks are supported, the same as with "true". The removal also
    // leaves the shared configuration without this test's value.
    config.remove(ConnectorConfig::MULTI_STAGINGDISK);
    EXPECT_TRUE(dm_.multiDiskVolumeSupported(FileSystemProp()));
}

// --- md.tab

class OsdepMdTab : public OsdepLun {
protected:
    // Cuts the names at the letter d and sorts numerically, so its output is one used number per
    // line.
    const std::string metastat = "metastat -ap | awk '{print $1}'| sed '/^$/d' | cut -d 'd' -f 2 | sort -n";
    void SetUp() override {
        dm_.mdtab = tmp_.file("md.tab");
        stub_.answer("uname -r", "5.10\n");
        stub_.answer(metastat, "0\n1\n5\n");
    }
    std::string mdtab() const { return TempDir::read(dm_.mdtab); }
    // Counts the entries of the data folder, which lets a test notice a temporary file that was
    // not cleaned up.
    size_t filesInFolder() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp_.path()),
                                                 std::filesystem::directory_iterator()));
    }
};

TEST_F(OsdepMdTab, FreeNumbers) {
    // With 0, 1 and 5 in use the count starts at 2 and skips 5: d2, d3, d4, d6.
    EXPECT_EQ((std::vector<std::string>{"d2", "d3", "d4", "d6"}), dm_.getVolNumbers("u", 4));
    EXPECT_EQ((std::vector<std::string>{"d2"}), dm_.getVolNumbers("u", 1));
    stub_.answer(metastat, "");
    EXPECT_EQ((std::vector<std::string>{"d0", "d1"}), dm_.getVolNumbers("u", 2));
    stub_.unstartable.insert(metastat);
    // If the used numbers are unknown, none is offered, as any number could belong to an existing
    // metadevice.
    EXPECT_TRUE(dm_.getVolNumbers("u", 2).empty());
}

TEST_F(OsdepMdTab, Renames) {
    struct Case {
        const char* name;
        const char* release;
        std::string before;
        std::string after;
        std::string newVolName;
    };
    // New names are given in the order of the definitions. In the first case d10, d11 and d1
    // become d2, d3 and d4, and references such as /dev/md/dsk/d10 follow. Whole names are
    // compared, so d1 does not match the start of d10, and comment lines stay. On 5.10 the caller
    // receives the first new name; on 5.11 its variable is not touched.
    const Case cases[] = {
        {"numbered, d1 never inside d10", "5.10",
         "d10 -m d11 1\nd11 1 1 c0t0d0s0\n# d10 is a mirror\nd1\t1 1 /dev/md/dsk/d10\n\n",
         "d2 -m d3 1\nd3 1 1 c0t0d0s0\n# d10 is a mirror\nd4 1 1 /dev/md/dsk/d2\n\n", "d2"},
        {"prefixed on 5.11", "5.11", "d10 -m /dev/md/dsk/d11 1\nd11 1 1 c0t0d0s0\n",
         "kdrvol_u_d10 -m /dev/md/dsk/kdrvol_u_d11 1\nkdrvol_u_d11 1 1 c0t0d0s0\n", "kept"},
        {"hostile names stay text", "5.10", "d1;rm$(x) 1 1 c0t0d0s0\n`id` -m d1;rm$(x) 1\n",
         "d2 1 1 c0t0d0s0\nd3 -m d2 1\n", "d2"},
        {"nothing defined", "5.10", "# empty\n", "# empty\n", "kept"},
    };
    for (const Case& c : cases) {
        // The file then gets mode 0640, so that the check below can show that a rewrite keeps the
        // permissions.
        tmp_.write("md.tab", c.before);
        ::chmod(dm_.mdtab.c_str(), 0640);
        stub_.answer("uname -r", std::string(c.release) + "\n");
        std::string newVol = "kept";
        EXPECT_EQ(0, dm_.changeMetaDeviceNames("u", newVol)) << c.name;
        EXPECT_EQ(c.after, mdtab()) << c.name;
        EXPECT_EQ(c.newVolName, newVol) << c.name;
        struct stat st;
        ASSERT_EQ(0, ::stat(dm_.mdtab.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777) << c.name;
        EXPECT_EQ(1u, filesInFolder()) << c.name;  // no temporary file left
    }
    // Without free numbers the prefixed names stay and the call fails.
    tmp_.write("md.tab", "d10 1 1 c0t0d0s0\n");
    // The prefixed names are written before the free numbers are known. A failure at that point
    // leaves md.tab changed, so a caller must not take 5478 to mean that the file is as it was.
    stub_.unstartable.insert(metastat);
    std::string newVol = "kept";
    EXPECT_EQ(5478, dm_.changeMetaDeviceNames("u", newVol));
    EXPECT_EQ("kdrvol_u_d10 1 1 c0t0d0s0\n", mdtab());
    EXPECT_EQ("kept", newVol);
    // A missing md.tab is an error here, unlike one that defines nothing, which returns 0.
    std::filesystem::remove(dm_.mdtab);
    EXPECT_EQ(5478, dm_.changeMetaDeviceNames("u", newVol));
    stub_.unstartable.insert("uname -r");
    EXPECT_EQ(5478, dm_.changeMetaDeviceNames("u", newVol));
}

// md.tab continues an entry over lines with a backslash-newline, ends a line with a "#"
// comment and also holds state database replicas and hot spare pools: none of these
// defines or names a metadevice, and a mirror continued over lines keeps all its
// submirrors.
TEST_F(OsdepMdTab, ContinuedEntriesAndCommentsAreNotDefinitions) {
    struct Case {
        const char* name;
        std::string before;
        std::string renamed;   // after changeMetaDeviceNames on 5.10 (d0, d1 and d5 in use)
        std::string split;     // after changeForMirrors on the original text
        std::vector<std::string> mirrors;
    };
    // Renaming joins a continued entry into one line. Splitting keeps the first submirror, lists
    // the others and drops the trailing pass number; a file without a mirror is not rewritten, so
    // its continuation lines stay. In the replica case d8 receives d2, which shows that mddb01 and
    // hsp001 use up no number. A backslash at the end of a comment does not swallow the next line.
    const Case cases[] = {
        {"a concatenation continued over two lines",
         "d7 2 1 c0t1d0s0 \\\n   1 c0t2d0s0\nd8 1 1 c0t3d0s0\n",
         "d2 2 1 c0t1d0s0 1 c0t2d0s0\nd3 1 1 c0t3d0s0\n",
         "d7 2 1 c0t1d0s0 \\\n   1 c0t2d0s0\nd8 1 1 c0t3d0s0\n", {}},
        {"a mirror whose submirrors continue",
         "d10 -m d11 \\\n  d12 1\nd11 1 1 c0t0d0s0\nd12 1 1 c0t1d0s0\n",
         "d2 -m d3 d4 1\nd3 1 1 c0t0d0s0\nd4 1 1 c0t1d0s0\n",
         "d10 -m d11\nd11 1 1 c0t0d0s0\nd12 1 1 c0t1d0s0\n", {"mirrorName=d10", "d12"}},
        {"comments after an entry",
         "d10 -m d11 d12 1 # d11 and d12 mirrored\nd11 1 1 c0t0d0s0 # first\nd12 1 1 c0t1d0s0\n",
         "d2 -m d3 d4 1 # d11 and d12 mirrored\nd3 1 1 c0t0d0s0 # first\nd4 1 1 c0t1d0s0\n",
         "d10 -m d11 # d11 and d12 mirrored\nd11 1 1 c0t0d0s0 # first\nd12 1 1 c0t1d0s0\n",
         {"mirrorName=d10", "d12"}},
        {"replicas and hot spare pools are no metadevices",
         "mddb01 -c 3 c0t0d0s7\nhsp001 c0t4d0s0\nd8 1 1 c0t3d0s0 -h hsp001\n",
         "mddb01 -c 3 c0t0d0s7\nhsp001 c0t4d0s0\nd2 1 1 c0t3d0s0 -h hsp001\n",
         "mddb01 -c 3 c0t0d0s7\nhsp001 c0t4d0s0\nd8 1 1 c0t3d0s0 -h hsp001\n", {}},
        {"a comment that ends in a backslash",
         "# d8 follows \\\nd8 1 1 c0t3d0s0\n",
         "# d8 follows \\\nd2 1 1 c0t3d0s0\n",
         "# d8 follows \\\nd8 1 1 c0t3d0s0\n", {}},
    };
    for (const Case& c : cases) {
        tmp_.write("md.tab", c.before);
        std::string newVol;
        EXPECT_EQ(0, dm_.changeMetaDeviceNames("u", newVol)) << c.name;
        EXPECT_EQ(c.renamed, mdtab()) << c.name;
        EXPECT_EQ("d2", newVol) << c.name;

        // Written afresh, because the rename above has already changed the file.
        tmp_.write("md.tab", c.before);
        std::vector<std::string> list;
        EXPECT_EQ(0, dm_.changeForMirrors(list, "u")) << c.name;
        EXPECT_EQ(c.mirrors, list) << c.name;
        EXPECT_EQ(c.split, mdtab()) << c.name;  // without a mirror md.tab is left alone
    }
}

// Entries of a disk set (blue/d20) are not this host's local names: they are left as they
// are, and no first name is reported for them. A mirror's read and write options are no
// submirrors: they stay on its line and are never attached.
TEST_F(OsdepMdTab, SetEntriesAndMirrorOptionsStayAsTheyAre) {
    // Set entries take no free number and their mirror is not split, so both calls succeed without
    // changing the file.
    const std::string set = "blue/d20 -m blue/d21 blue/d22 1\nblue/d21 1 1 c1t0d0s0\nblue/d22 1 1 c1t1d0s0\n";
    tmp_.write("md.tab", set);
    std::string first = "kept";
    EXPECT_EQ(0, dm_.changeMetaDeviceNames("u", first));
    EXPECT_EQ("kept", first);
    EXPECT_EQ(set, mdtab());
    std::vector<std::string> list;
    EXPECT_EQ(0, dm_.changeForMirrors(list, "u"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(set, mdtab());

    // Of d12, -g, -S and 1 only the submirror and the pass number leave the line. The local mirror
    // is split although set entries stand in the same file.
    tmp_.write("md.tab", "d10 -m d11 d12 -g -S 1\n" + set);
    list.clear();
    EXPECT_EQ(0, dm_.changeForMirrors(list, "u"));
    EXPECT_EQ((std::vector<std::string>{"mirrorName=d10", "d12"}), list);
    EXPECT_EQ("d10 -m d11 -g -S\n" + set, mdtab());
}

TEST_F(OsdepMdTab, MirrorsSplitAndReattach) {
    tmp_.write("md.tab", "d10 -m d11 d12 d13 1\nd11 1 1 c0t0d0s0\nd20\t-m\t/dev/md/dsk/d21 /dev/md/dsk/d22 1\n");
    // An entry already in the list shows that the call appends and does not clear.
    std::vector<std::string> list = {"earlier"};
    EXPECT_EQ(0, dm_.changeForMirrors(list, "u"));
    EXPECT_EQ("d10 -m d11\nd11 1 1 c0t0d0s0\nd20 -m /dev/md/dsk/d21\n", mdtab());
    // The list is flat: "mirrorName=" starts a group, and the names up to the next such entry are
    // the submirrors to attach to it. Path prefixes are removed, so /dev/md/dsk/d22 is listed as
    // d22. The first submirror stays in md.tab and is therefore not listed.
    EXPECT_EQ((std::vector<std::string>{"earlier", "mirrorName=d10", "d12", "d13", "mirrorName=d20", "d22"}), list);
    // The list for attachMirrors has to begin with a mirror, because each submirror is attached to
    // the last one named before it.
    list.erase(list.begin());
    stub_.commands.clear();
    EXPECT_EQ(0, dm_.attachMirrors(list));
    EXPECT_EQ((std::vector<std::string>{"metattach 'd10' 'd12' 2>/dev/null ", "metattach 'd10' 'd13' 2>/dev/null ",
                                        "metattach 'd20' 'd22' 2>/dev/null "}),
              stub_.commands);
    // The first metattach that cannot start ends the work: d12 and d13 were tried, d22 was not,
    // hence two commands.
    stub_.unstartable.insert("metattach 'd10' 'd13' 2>/dev/null ");
    stub_.commands.clear();
    EXPECT_EQ(5478, dm_.attachMirrors(list));
    EXPECT_EQ(2u, stub_.commands.size());

    // No mirror: nothing listed, md.tab left alone.
    tmp_.write("md.tab", "d11 1 1 c0t0d0s0\n");
    list.clear();
    EXPECT_EQ(0, dm_.changeForMirrors(list, "u"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ("d11 1 1 c0t0d0s0\n", mdtab());
}

TEST_F(OsdepMdTab, TextReplacement) {
    struct Case {
        bool add;
        const char* text;
        const char* oldPiece;
        const char* newPiece;
        const char* result;
    };
    // replaceSubstr goes on after the inserted text, so "aaaa" has two matches and ends as six
    // letters instead of growing without end. It compares plain text, so d10 turns into d20, and
    // an empty old piece changes nothing. addSubstr leaves an occurrence behind a backslash, and
    // here also the one after it.
    const Case cases[] = {
        {false, "aaaa", "aa", "aaa", "aaaaaa"},
        {false, "d1 d10 d1", "d1", "d2", "d2 d20 d2"},
        {false, "abc", "", "x", "abc"},
        {true, "d1 \\d1 d1", "d1", "d2", "d2 \\d1 d1"},
        {true, "d1 d1", "d1", "x", "x x"},
        {true, "ab a", "a", "x", "xb a"},  // an occurrence at the last character stays
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        if (c.add)
            dm_.addSubstr(text, c.oldPiece, c.newPiece);
        else
            dm_.replaceSubstr(text, c.oldPiece, c.newPiece);
        EXPECT_EQ(c.result, text) << c.text;
    }
}

}  // namespace
