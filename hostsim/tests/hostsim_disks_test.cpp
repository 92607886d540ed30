// Device nodes made by devfsadm and the disk API that reads them.

#include "hostsim/tests/RigTest.h"

#include <cerrno>
#include <set>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "hostsim/api/HostsimApi.h"

namespace hostsim::test {
namespace {

// LUN ids of 32 hex digits, which the inquiry page carries as 16 bytes. A and B differ only in the
// last digit, so a mix-up of two LUNs shows in one byte.
const std::string A = "6D0C4E2000000000000000000000000A";
const std::string B = "6D0C4E2000000000000000000000000B";

class NodesTest : public RigTest {};

// One LUN with two paths must give 2 paths x 8 slices x 2 node types = 32 nodes. Each is checked
// on disk with stat, in the rig's state through nodeOf, and in the verbose output.
TEST_F(NodesTest, DevfsadmMakesBlockAndRawNodesThatCannotBeOpened) {
    addLun(A, "1G", "fc:c3", "c3t0d1,c4t0d1", "efi");
    const Result r = run({"devfsadm", "-v"});
    ASSERT_EQ(0, r.exit) << r.err;
    const Json state = stateNow();
    // The major is read from the rig's state, so the test holds whichever number the rig picked.
    const auto major = static_cast<unsigned>(state.get("devices").get("major").num());
    // No driver of this machine has the major: the kernel gives ENXIO to every open.
    EXPECT_EQ(std::string::npos, readFile("/proc/devices").find(" " + std::to_string(major) + " "));
    // Block device numbers must be unique over both paths and all slices, 16 in total. Raw nodes
    // are left out of the set because a raw node may share the number of its block twin; nodeOf
    // gets just the number and has to give the same LUN, path and slice for both.
    std::set<dev_t> seen;
    for (const std::string path : {"c3t0d1", "c4t0d1"}) {
        for (int s = 0; s < 8; ++s) {
            for (const bool raw : {false, true}) {
                const std::string node = std::string(raw ? "/dev/rdsk/" : "/dev/dsk/") + path + "s" + std::to_string(s);
                SCOPED_TRACE(node);
                struct stat st;
                ASSERT_EQ(0, ::stat(node.c_str(), &st));
                EXPECT_TRUE(raw ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode));
                EXPECT_EQ(major, ::major(st.st_rdev));
                if (!raw) {
                    EXPECT_TRUE(seen.insert(st.st_rdev).second);
                }
                const auto info = nodeOf(state, st.st_rdev);
                ASSERT_TRUE(info.has_value());
                EXPECT_EQ(A, info->lun);
                EXPECT_EQ(path, info->path);
                EXPECT_EQ(s, info->slice);
                EXPECT_NE(std::string::npos, r.out.find("verbose: mknod " + node + "\n"));
                // Cleared first, so that an errno left by an earlier call cannot pass for ENXIO.
                errno = 0;
                EXPECT_EQ(-1, ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                EXPECT_EQ(ENXIO, errno);
            }
        }
    }
    // Nothing new: nothing listed.
    EXPECT_EQ("", run({"devfsadm", "-v"}).out);
    // An unknown option makes devfsadm exit with 1, while ctl answers bad arguments with 2, as
    // InquiryFailuresCarryTheTargetsStatusAndSense checks.
    EXPECT_EQ(1, run({"devfsadm", "-x"}).exit);
}

// Six LUNs with seven paths, each path with its own reason to be visible or hidden. All of the
// setup comes before the one devfsadm run, so the nodes reflect the final state and no stale node
// can blur the result.
TEST_F(NodesTest, OnlyVisiblePathsGetNodes) {
    ASSERT_EQ(0, ctl({"hba", "add", "c5", "--port-wwn", "210000e08b000005", "--node-wwn", "200000e08b000005",
                      "--unconfigured"}).exit);
    ASSERT_EQ(0, ctl({"portal", "add", "192.0.2.5", "--target", "iqn.up"}).exit);
    const std::string C = "6D0C4E2000000000000000000000000C", D = "6D0C4E2000000000000000000000000D",
                      E = "6D0C4E2000000000000000000000000E", F = "6D0C4E2000000000000000000000000F";
    addLun(A, "1G", "fc:c3", "c3t0d1");          // a controller nobody described: up
    addLun(B, "1G", "fc:c5", "c5t0d1");          // its port is not configured
    addLun(C, "1G", "fc:c3", "c3t0d2,c3t1d2");   // one path offline
    addLun(D, "1G", "fc:c3", "c3t0d3");          // unmapped
    addLun(E, "1G", "iscsi:iqn.up", "c7t0d1");   // a portal names its target
    addLun(F, "1G", "iscsi:iqn.down", "c7t0d2"); // no portal for it
    // With a path given, only that path goes offline: c3t0d2 of the same LUN must still get its
    // nodes. Without a path, as in OpenAnswersForReachableNodesOnly, the whole LUN goes.
    ASSERT_EQ(0, ctl({"lun", "offline", C, "c3t1d2"}).exit);
    ASSERT_EQ(0, ctl({"lun", "unmap", D}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const std::vector<std::pair<std::string, bool>> table = {
        {"c3t0d1", true}, {"c5t0d1", false}, {"c3t0d2", true}, {"c3t1d2", false},
        {"c3t0d3", false}, {"c7t0d1", true}, {"c7t0d2", false},
    };
    for (const auto& [path, visible] : table) {
        SCOPED_TRACE(path);
        // Slice 0 from one directory and slice 7 from the other cover both ends of the slice range
        // and both node types.
        EXPECT_EQ(visible, exists("/dev/dsk/" + path + "s0"));
        EXPECT_EQ(visible, exists("/dev/rdsk/" + path + "s7"));
    }
}

TEST_F(NodesTest, CleanupRemovesOnlyTheRigsStaleNodes) {
    addLun(A, "1G", "fc:c3", "c3t0d1");
    addLun(B, "1G", "fc:c3", "c3t0d2");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    // Not ours: left alone by -C.
    std::ofstream("/dev/dsk/README") << "x";
    // The name has the form of a disk node, but the device number 1,3 does not belong to the rig.
    // If -C went by name alone, it would remove this node. Making it needs the right to call
    // mknod.
    ASSERT_EQ(0, ::mknod("/dev/rdsk/c9t0d0s0", S_IFCHR | 0600, makedev(1, 3)));

    ASSERT_EQ(0, ctl({"lun", "unmap", A}).exit);
    // A plain run only adds nodes. The stale ones of A must outlive it, or the -C run below would
    // have nothing to remove.
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    EXPECT_TRUE(exists("/dev/dsk/c3t0d1s0")) << "without -C stale nodes stay";
    const Result r = run({"devfsadm", "-Cv"});
    ASSERT_EQ(0, r.exit) << r.err;
    for (int s = 0; s < 8; ++s) {
        for (const std::string dir : {"/dev/dsk/", "/dev/rdsk/"}) {
            const std::string node = dir + "c3t0d1s" + std::to_string(s);
            EXPECT_FALSE(exists(node)) << node;
            EXPECT_NE(std::string::npos, r.out.find("verbose: removing file: " + node + "\n")) << node;
            // The mapped neighbour B keeps its nodes while those of A go.
            EXPECT_TRUE(exists(dir + "c3t0d2s" + std::to_string(s)));
        }
    }
    EXPECT_TRUE(exists("/dev/dsk/README"));
    EXPECT_TRUE(exists("/dev/rdsk/c9t0d0s0"));
    // Mapped again, the path gets the same device numbers back.
    struct stat before;
    // Taken while A is unmapped, to show later that the return of A does not renumber B.
    ASSERT_EQ(0, ::stat("/dev/dsk/c3t0d2s4", &before));
    ASSERT_EQ(0, ctl({"lun", "map", A}).exit);
    ASSERT_EQ(0, run({"devfsadm", "-C"}).exit);
    struct stat again;
    ASSERT_EQ(0, ::stat("/dev/dsk/c3t0d1s4", &again));
    // Each path owns a block of 8 minors, one for each slice. The first path has 0 to 7, so its
    // slice 4 has minor 4, and 4 / 8 = 0. A path given a fresh block on its return would yield a
    // higher quotient.
    EXPECT_EQ(0u, ::minor(again.st_rdev) / 8) << "c3t0d1 was the first path seen";
    ASSERT_EQ(0, ::stat("/dev/dsk/c3t0d2s4", &again));
    EXPECT_EQ(before.st_rdev, again.st_rdev);
}

class ApiTest : public RigTest {
protected:
    // Opens through the disk API and not with ::open, which gets ENXIO from the kernel for these
    // same nodes. The caller closes the descriptor with diskIo().close.
    int openNode(const std::string& node) { return diskIo().open(node.c_str(), O_RDONLY | O_NDELAY); }
};

// The steps build on each other: a fault is cleared before the LUN goes offline, so that EACCES
// and ENXIO each have a single possible cause.
TEST_F(ApiTest, OpenAnswersForReachableNodesOnly) {
    addLun(A, "1G", "fc:c3", "c3t0d1", "efi");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const int fd = openNode("/dev/rdsk/c3t0d1s0");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, diskIo().directio(fd, 1));
    EXPECT_EQ(0, diskIo().close(fd));

    const auto failsWith = [&](const std::string& path, int err) {
        SCOPED_TRACE(path);
        errno = 0;
        EXPECT_EQ(-1, openNode(path));
        EXPECT_EQ(err, errno);
    };
    // No LUN has this path, so devfsadm made no node and the name itself is missing.
    failsWith("/dev/rdsk/c3t0d9s0", ENOENT);
    failsWith("/dev/null", ENXIO);  // a node that is not the rig's is never opened
    ASSERT_EQ(0, ctl({"fault", "add", "--api", "open", "--lun", A, "--errno", "EACCES"}).exit);
    failsWith("/dev/dsk/c3t0d1s0", EACCES);
    ASSERT_EQ(0, ctl({"fault", "clear"}).exit);
    ASSERT_EQ(0, ctl({"lun", "offline", A}).exit);
    failsWith("/dev/dsk/c3t0d1s0", ENXIO);  // the stale node is still there

    // Regular files open as they are, for tests that hand a file in place of a disk.
    const std::string file = root() + "/plain";
    // The temporary stream is closed at the end of this statement, so the three bytes are in the
    // file before it is opened below.
    std::ofstream(file) << "abc";
    const int f = diskIo().open(file.c_str(), O_RDONLY);
    ASSERT_GE(f, 0);
    // One byte longer than the content and zeroed, so the three bytes read stay a terminated
    // string.
    char buf[4] = {0};
    EXPECT_EQ(3, diskIo().read(f, buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    // Direct I/O is refused on a regular file, though the same call gave 0 on a rig disk above.
    EXPECT_EQ(-1, diskIo().directio(f, 1));
    diskIo().close(f);
}

TEST_F(ApiTest, InquiryGivesTheLunIdAsOneNaaDesignator) {
    addLun(A, "1G", "fc:c3", "c3t0d1");
    // The option gives the whole page in hex, header included. It is handed out as written, even
    // with 0x80 in the place of the page code.
    ASSERT_EQ(0, ctl({"lun", "add", B, "--size", "1G", "--via", "fc:c3", "--paths", "c3t0d2", "--vpd83",
                      "0080000401030000"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    uint8_t page[256];
    ScsiStatus st;
    const int fd = openNode("/dev/rdsk/c3t0d1s2");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, scsiInquiry().inquiryPage83(fd, page, 255, st));
    // The page length 0x0014 is 20: a designator header of 4 bytes and an id of 16. In that header
    // 01 is the binary code set, 03 the NAA type and 0x10 the id length. The id starts at byte 8.
    const std::vector<uint8_t> head = {0x00, 0x83, 0x00, 0x14, 0x01, 0x03, 0x00, 0x10,
                                       0x6D, 0x0C, 0x4E, 0x20, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(head, std::vector<uint8_t>(page, page + 16));
    // The id fills bytes 8 to 23, so its last byte 0x0A is at 23. Byte 24 is past the page and the
    // buffer was not initialised, so the zero must come from the call.
    EXPECT_EQ(0x0A, page[23]);
    EXPECT_EQ(0, page[24]);

    const int other = openNode("/dev/rdsk/c3t0d2s2");
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, scsiInquiry().inquiryPage83(other, page, 255, st));
    // The page given is 8 bytes long. Byte 8 held 0x6D from the previous call on the same buffer,
    // so the ninth zero shows that the call clears what lies past a short page.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x80, 0x00, 0x04, 0x01, 0x03, 0x00, 0x00, 0x00}),
              std::vector<uint8_t>(page, page + 9));

    ASSERT_EQ(0, ctl({"fault", "add", "--api", "inquiry", "--lun", A, "--errno", "ENOTTY"}).exit);
    errno = 0;
    EXPECT_EQ(-1, scsiInquiry().inquiryPage83(fd, page, 255, st));
    EXPECT_EQ(ENOTTY, errno);
    ASSERT_EQ(0, ctl({"fault", "clear"}).exit);
    // Unmapped under an open descriptor: the device is gone, and no target answers.
    ASSERT_EQ(0, ctl({"lun", "unmap", A}).exit);
    errno = 0;
    EXPECT_EQ(-1, scsiInquiry().inquiryPage83(fd, page, 255, st));
    EXPECT_EQ(EIO, errno);
    // The call failed, yet the status reads good with no sense, because no target answered. A
    // caller has to test the return value first and cannot tell success from the status alone.
    EXPECT_EQ(STATUS_GOOD, st.status);
    EXPECT_EQ(0u, st.senseLen);
    diskIo().close(fd);
    diskIo().close(other);
    // Closing must end the tie between number and LUN, since the system may hand the same number
    // out again for another file.
    EXPECT_EQ(-1, scsiInquiry().inquiryPage83(fd, page, 255, st));
}

// A target without the page refuses it with CHECK CONDITION and sense data; a path that
// fails gives neither; a fault may give any sense.
TEST_F(ApiTest, InquiryFailuresCarryTheTargetsStatusAndSense) {
    const std::string C = "6D0C4E2000000000000000000000000C";
    addLun(A, "1G", "fc:c3", "c3t0d1");
    ASSERT_EQ(0, ctl({"lun", "add", C, "--size", "1G", "--via", "fc:c3", "--paths", "c3t0d3", "--vpd83", "none"}).exit);
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const int a = openNode("/dev/rdsk/c3t0d1s2"), c = openNode("/dev/rdsk/c3t0d3s2");
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    struct Case {
        const char* name;
        std::vector<std::string> fault;  // on A
        int fd;
        int err;
        uint8_t status;
        int key, asc, ascq;  // -1: no sense
    };
    // The first row needs no fault: its LUN was added with no page, and the refusal 5/24/00 comes
    // from that. Sense is given as key/asc/ascq in hex, so 6/29/00 gives an asc of 0x29. A sense
    // fault brings EIO unless --errno names another, as the last row does with EBUSY.
    const Case cases[] = {
        {"a LUN without the page", {}, c, EIO, STATUS_CHECK, 0x5, 0x24, 0x00},
        {"a path that fails", {"--errno", "EIO"}, a, EIO, STATUS_GOOD, -1, -1, -1},
        {"a target not ready", {"--sense", "2/04/01"}, a, EIO, STATUS_CHECK, 0x2, 0x04, 0x01},
        {"its own errno", {"--sense", "6/29/00", "--errno", "EBUSY"}, a, EBUSY, STATUS_CHECK, 0x6, 0x29, 0x00},
    };
    uint8_t page[256];
    for (const Case& k : cases) {
        // Faults persist until cleared, so each row starts without the one before it. The last
        // row's fault is cleared after the loop.
        ASSERT_EQ(0, ctl({"fault", "clear"}).exit);
        if (!k.fault.empty()) {
            std::vector<std::string> args = {"fault", "add", "--api", "inquiry", "--lun", A};
            args.insert(args.end(), k.fault.begin(), k.fault.end());
            ASSERT_EQ(0, ctl(args).exit) << k.name;
        }
        // A new status for each row, so sense bytes from an earlier row cannot satisfy a later
        // check.
        ScsiStatus st;
        errno = 0;
        EXPECT_EQ(-1, scsiInquiry().inquiryPage83(k.fd, page, 255, st)) << k.name;
        EXPECT_EQ(k.err, errno) << k.name;
        EXPECT_EQ(k.status, st.status) << k.name;
        if (k.key < 0) {
            EXPECT_EQ(0u, st.senseLen) << k.name;
            continue;
        }
        // Fixed-format sense: 18 bytes, response code 0x70 for a current error, the key in the low
        // four bits of byte 2, asc in byte 12 and ascq in byte 13.
        ASSERT_EQ(18u, st.senseLen) << k.name;
        EXPECT_EQ(0x70, st.sense[0]) << k.name;
        EXPECT_EQ(k.key, st.sense[2] & 0x0F) << k.name;
        EXPECT_EQ(k.asc, st.sense[12]) << k.name;
        EXPECT_EQ(k.ascq, st.sense[13]) << k.name;
    }
    ASSERT_EQ(0, ctl({"fault", "clear"}).exit);
    ScsiStatus st;
    EXPECT_EQ(0, scsiInquiry().inquiryPage83(a, page, 255, st));
    EXPECT_EQ(STATUS_GOOD, st.status);
    // In turn: a missing third field, a key that exceeds four bits (hex 10 is 16), a digit that is
    // not hex, a negative number, and sense on an API other than inquiry.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--api", "inquiry", "--lun", A, "--sense", "5/24"},
          {"--api", "inquiry", "--lun", A, "--sense", "10/24/00"},
          {"--api", "inquiry", "--lun", A, "--sense", "5/x4/00"},
          {"--api", "inquiry", "--lun", A, "--sense", "5/-1/00"},
          {"--api", "open", "--lun", A, "--sense", "5/24/00"}}) {
        std::vector<std::string> args = {"fault", "add"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(2, ctl(args).exit) << bad.back();
    }
    EXPECT_EQ(2, ctl({"lun", "add", B, "--size", "1G", "--via", "fc:c3", "--paths", "c3t0d2", "--vpd83", "nothing"})
                     .exit);
    diskIo().close(a);
    diskIo().close(c);
}

// One label on one disk size, opened through one slice. The last three fields are the expected
// results of the three label readers: the slice number on success, a negative VT_ code on failure.
struct LabelCase {
    std::string label;
    std::string size;
    int slice;
    int vtoc, efi, ext;
};

TEST_F(ApiTest, LabelReadsAnswerAsLibadmAndLibefi) {
    // An EFI label is refused by both VTOC readers, and a VTOC by the EFI reader. The 3T disk has
    // 6442450944 sectors, more than 32 bits hold: the plain reader reports overflow while the
    // extended one succeeds. Slice 6 under EFI is empty, yet reading through it still returns 6.
    const std::vector<LabelCase> table = {
        {"efi", "1G", 0, VT_ENOTSUP, 0, VT_ENOTSUP},
        {"efi", "1G", 6, VT_ENOTSUP, 6, VT_ENOTSUP},
        {"vtoc", "1G", 2, 2, VT_EINVAL, 2},
        {"vtoc", "3T", 0, VT_EOVERFLOW, VT_EINVAL, 0},
        {"none", "1G", 0, VT_EINVAL, VT_EINVAL, VT_EINVAL},
    };
    int n = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.label + " " + c.size + " s" + std::to_string(c.slice));
        char id[64];
        // Each row gets its own id and path, as the LUNs of earlier rows stay mapped. Decimal
        // digits are valid hex, so the id stays well formed.
        std::snprintf(id, sizeof id, "6D0C4E20000000000000000000000%03d", ++n);
        const std::string path = "c3t0d" + std::to_string(n);
        addLun(id, c.size, "fc:c3", path, c.label);
        ASSERT_EQ(0, run({"devfsadm"}).exit);
        const uint64_t sectors = *parseSize(c.size) / kSector;
        const int fd = openNode("/dev/rdsk/" + path + "s" + std::to_string(c.slice));
        ASSERT_GE(fd, 0);

        Vtoc vtoc;
        EXPECT_EQ(c.vtoc, diskLabels().read_vtoc(fd, &vtoc));
        if (c.vtoc >= 0) {
            EXPECT_EQ(512, vtoc.v_sectorsz);
            // Slice 0 runs from kVtocFirst to the end of the disk. Slice 2 covers the whole disk
            // from sector 0, so the two overlap on purpose under the backup tag.
            EXPECT_EQ(kVtocFirst, vtoc.v_part[0].p_start);
            EXPECT_EQ(sectors - kVtocFirst, vtoc.v_part[0].p_size);
            EXPECT_EQ(0u, vtoc.v_part[2].p_start);
            EXPECT_EQ(sectors, vtoc.v_part[2].p_size);
            EXPECT_EQ(kTagBackup, vtoc.v_part[2].p_tag);
        }
        DkGpt* gpt = nullptr;
        // On success the reader allocates the table and the caller must release it with efi_free.
        // On failure there is nothing to free here.
        EXPECT_EQ(c.efi, diskLabels().efi_alloc_and_read(fd, &gpt));
        if (c.efi >= 0) {
            ASSERT_NE(nullptr, gpt);
            ASSERT_EQ(9u, gpt->efi_nparts);
            EXPECT_EQ(kEfiFirst, gpt->efi_parts[0].p_start);
            // Layout in order: kEfiFirst sectors, slice 0, the reserved partition 8, then
            // kEfiFirst sectors again. So slice 0 loses kEfiFirst twice and ends exactly where
            // partition 8 starts.
            EXPECT_EQ(sectors - kEfiReserved - 2 * kEfiFirst, gpt->efi_parts[0].p_size);
            EXPECT_EQ(sectors - kEfiFirst - kEfiReserved, gpt->efi_parts[8].p_start);
            EXPECT_EQ(kEfiReserved, gpt->efi_parts[8].p_size);
            EXPECT_EQ(0u, gpt->efi_parts[6].p_size);
            EXPECT_EQ(sectors - 1, gpt->efi_last_lba);
            diskLabels().efi_free(gpt);
        }
        ExtVtoc ext;
        EXPECT_EQ(c.ext, diskLabels().read_extvtoc(fd, &ext));
        if (c.ext >= 0) {
            EXPECT_EQ(sectors - kVtocFirst, ext.v_part[0].p_size);
            EXPECT_EQ(sectors, ext.v_part[2].p_size);
        }
        diskIo().close(fd);
    }
}

// The shared library is loaded at run time and must recognise a descriptor that this process
// opened through diskIo().
TEST_F(ApiTest, LibadmReadsTheExtendedLabelOfDescriptorsOpenedHere) {
    addLun(A, "3T", "fc:c3", "c3t0d1", "vtoc");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    void* lib = ::dlopen(HOSTSIM_LIB "/libadm.so", RTLD_LAZY);
    ASSERT_NE(nullptr, lib) << ::dlerror();
    using ReadExtVtoc = int (*)(int, void*);
    const auto read = reinterpret_cast<ReadExtVtoc>(::dlsym(lib, "read_extvtoc"));
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(nullptr, ::dlsym(lib, "_ZN7hostsim10diskLabelsEv")) << "only read_extvtoc is exported";
    const int fd = openNode("/dev/rdsk/c3t0d1s2");
    ASSERT_GE(fd, 0);
    Vtoc small;
    EXPECT_EQ(VT_EOVERFLOW, diskLabels().read_vtoc(fd, &small));
    ExtVtoc ext;
    // The result is the slice of the opened node, s2, as with the in-process reader.
    EXPECT_EQ(2, read(fd, &ext));
    // 3T is 3 x 2^40 bytes; divided by 512 that is 3 x 2^31 sectors, the size of the whole-disk
    // slice.
    EXPECT_EQ(3ull << 31, ext.v_part[2].p_size);
    // Descriptor 0 was not opened through the disk API, so the library has no disk to answer for.
    EXPECT_EQ(VT_EINVAL, read(0, &ext));
    diskIo().close(fd);
    ::dlclose(lib);
}

TEST_F(ApiTest, LabelAndReadFaults) {
    addLun(A, "64M", "fc:c3", "c3t0d1", "vtoc");
    ASSERT_EQ(0, run({"devfsadm"}).exit);
    const int fd = openNode("/dev/rdsk/c3t0d1s2");
    ASSERT_GE(fd, 0);
    // One label fault covers all three readers, and its result is returned unchanged, whatever
    // label the disk has.
    ASSERT_EQ(0, ctl({"fault", "add", "--api", "label", "--lun", A, "--result", "-2"}).exit);
    Vtoc vtoc;
    ExtVtoc ext;
    DkGpt* gpt = nullptr;
    EXPECT_EQ(-2, diskLabels().read_vtoc(fd, &vtoc));
    EXPECT_EQ(-2, diskLabels().efi_alloc_and_read(fd, &gpt));
    EXPECT_EQ(-2, diskLabels().read_extvtoc(fd, &ext));
    ASSERT_EQ(0, ctl({"fault", "clear"}).exit);

    ASSERT_EQ(0, ctl({"fault", "add", "--api", "read", "--lun", A, "--range", "10M-11M"}).exit);
    // Filled with x so that the zeros found after the first read must have been written by it.
    std::vector<char> buf(4096, 'x');
    // Around the faulted range, as IOErrorTest reads: seek, then one block.
    const std::vector<std::pair<off_t, ssize_t>> reads = {
        {0, 4096}, {10 * 1048576 - 8192, 4096}, {10 * 1048576 - 2048, -1}, {10 * 1048576 + 4096, -1},
        {11 * 1048576 + 1, 4096}, {64 * 1048576 - 1024, 1024}, {64 * 1048576, 0},
    };
    // A read fails if any part of it touches the faulted range: at 10M - 2048 the last 2048 bytes
    // of the block fall inside, while at 10M - 8192 the block ends 4096 bytes short of it. At 64M
    // - 1024 only 1024 bytes are left, so the read is short, and at 64M it returns 0 for end of
    // disk.
    for (const auto& [at, expect] : reads) {
        SCOPED_TRACE(at);
        // Every read sets its own position, so no row depends on how far the one before it moved
        // the offset.
        ASSERT_EQ(at, diskIo().lseek(fd, at, SEEK_SET));
        errno = 0;
        EXPECT_EQ(expect, diskIo().read(fd, buf.data(), buf.size()));
        if (expect < 0) {
            EXPECT_EQ(EIO, errno);
        } else {
            // A disk that was not written to reads as zeros. Only the bytes actually returned are
            // compared, none at end of disk.
            EXPECT_EQ(std::vector<char>(static_cast<size_t>(expect), '\0'),
                      std::vector<char>(buf.begin(), buf.begin() + expect));
        }
    }
    diskIo().close(fd);

    // The API log must hold the calls in order with their LUN: the open comes first, and the two
    // reads that hit the range, at 10M - 2048 and 10M + 4096, are logged with EIO.
    const auto calls = logLines("api.log");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("open", calls.front().get("call").str());
    EXPECT_EQ(A, calls.front().get("lun").str());
    int failedReads = 0;
    for (const auto& c : calls)
        if (c.get("call").str() == "read" && c.get("errno").num() == EIO) ++failedReads;
    EXPECT_EQ(2, failedReads);
}

}  // namespace
}  // namespace hostsim::test
