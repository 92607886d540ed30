/*
 * Checks the fixed answers a plain OsdepVdsManager gives for operations where it reports a
 * constant result. A table pairs each call with its expected return value, and one loop runs the
 * table in order against a single shared manager. The arguments are locals preset to recognisable
 * values, so the checks after the loop can tell whether a call wrote to them. The file system and
 * volume limits are checked last, for several paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/config/SanPortDetails.h"

namespace {

TEST(OsdepVdsManager, PlatformDefaults) {
    OsdepVdsManager m;
    // Serves only as a non-null marker: the test compares this address later and does not
    // dereference it.
    void* handle = reinterpret_cast<void*>(0x1234);
    std::string text = "untouched";
    std::string dev = "/dev/dsk/c1t0d0s0";
    std::string name1 = "n1";
    std::string name2 = "n2";
    FileSystemProp fsp;
    // Holds one entry because an empty list could not show whether the cleanup call had removed
    // anything.
    std::vector<LunDesc> stale;
    LunDesc l;
    l.lunUuid = "X";
    stale.push_back(l);
    uint64_t offset = 4096;
    struct Case {
        const char* name;
        // Bool and int results both widen to long long, so true is compared as 1 and false as 0.
        std::function<long long()> call;
        long long result;
    };
    // The lambdas capture by reference and run only in the loop below, so the locals must still
    // hold their preset values until then.
    const Case cases[] = {
        {"queryHbaAttributes", [&] { return m.queryHbaAttributes(); }, 0},
        {"lockDev", [&] { return m.lockDev(dev, handle); }, 0},
        {"unlockDev", [&] { return m.unlockDev(dev, handle); }, 0},
        {"getNextFreeClusterMountPoint", [&] { return m.getNextFreeClusterMountPoint("p", "/s", text); }, 0},
        {"quorvaneCapable", [&] { return m.quorvaneCapable(); }, true},
        {"persistentMountSupported", [&] { return m.persistentMountSupported(); }, true},
        {"hasLVMPackages", [&] { return m.hasLVMPackages(); }, true},
        {"rebootRemountReqd", [&] { return m.rebootRemountReqd(); }, true},
        {"convertToCylinders", [&] { m.convertToCylinders(nullptr, offset); return static_cast<long long>(offset); }, 4096},
        {"setDevShareable", [&] { return m.setDevShareable(dev); }, 0},
        {"setLabelAndVolUuid", [&] { return m.setLabelAndVolUuid(dev, "l", "u"); }, 0},
        {"isNativeMpathDevice", [&] { return m.isNativeMpathDevice(dev); }, false},
        {"changeFSUuid", [&] { return m.changeFSUuid(dev, "ufs"); }, 0},
        {"addEntryToNestedUnmounts", [&] { return m.addEntryToNestedUnmounts("/m"); }, 0},
        {"remountNestedMounts", [&] { return m.remountNestedMounts("/m"); }, 0},
        {"doSnapshot", [&] { return m.doSnapshot("v", "s", name1, name2, DATA_MOVEMENT_MODE(), false, 0); }, 0},
        {"deleteSnapshot", [&] { return m.deleteSnapshot("s", fsp); }, 0},
        {"cleanupStaleDevices", [&] { return m.cleanupStaleDevices({}, stale, {}); }, 0},
        {"createSourceHostLayout", [&] { return m.createSourceHostLayout("<x/>", text, true); }, 1},
        {"unmountZFS (metadata)", [&] { return m.unmountZFS(text); }, 5518},
        {"unmountZFS (device)", [&] { return m.unmountZFS(dev, fsp); }, 5518},
        {"isASMTMPDEVneeded", [&] { return m.isASMTMPDEVneeded(); }, true},
        {"removePv", [&] { return m.removePv(dev); }, 0},
        {"rmdev", [&] { return m.rmdev(dev); }, 0},
        {"exportVolume", [&] { return m.exportVolume("v"); }, 0},
        {"importVolume", [&] { return m.importVolume("<v/>"); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.call()) << c.name;
    // Outputs the defaults leave alone.
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), handle);
    EXPECT_EQ("untouched", text);
    EXPECT_EQ("n1", name1);
    EXPECT_EQ("n2", name2);
    // Stops the test on a wrong size, since indexing an emptied vector on the next line would be
    // undefined.
    ASSERT_EQ(1u, stale.size());
    EXPECT_EQ("X", stale[0].lunUuid);

    for (const char* path : {"/", "/no/such/path", ""}) {
        // Zeroed again for each path, so limits left from the previous path cannot satisfy the
        // checks.
        uint64_t fs = 0, lv = 0;
        EXPECT_TRUE(m.getMaxFSLVMCapabilities(path, fs, lv));
        EXPECT_EQ(262144u, fs);
        EXPECT_EQ(65536u, lv);
    }
}

}  // namespace
