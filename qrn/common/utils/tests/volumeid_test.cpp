#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "qrn/common/utils/LvmInfo.h"
#include "qrn/common/utils/VolumeId.h"

namespace {

VolumeId sample() {
    VolumeId v;
    v.volume_ = "/data";
    v.partitionTableType_ = "gpt";
    v.diskId_ = {0x0a, 0x1b};
    v.fstype_ = "zfs";
    v.partNumber_ = 1;
    v.addPartition(512, 999);
    return v;
}

TEST(VolumeId, TextForm) {
    EXPECT_EQ("volume=/data|pt=gpt|diskid=0a1b|fstype=zfs|serial=0|label=|part=1|type=basic|part0=512/999",
              sample().toString());
    VolumeId d;
    EXPECT_EQ("volume=|pt=|diskid=|fstype=|serial=0|label=|part=0|type=basic", d.toString());
}

TEST(VolumeId, EveryTextFieldRoundTripsTheDelimiter) {
    const char* texts[] = {"a|b", "|", "a||", "|x|", "", "part0=1/2", "label=x"};
    for (const char* t : texts) {
        VolumeId v = sample();
        v.volume_ = t;
        v.partitionTableType_ = t;
        v.fstype_ = t;
        v.label_ = t;
        v.serialNumber_ = 4000000000u;
        v.bDynamic_ = true;
        v.addPartition(18446744073709551615ull, 0);
        const VolumeId back(v.toString());
        EXPECT_EQ(v.volume_, back.volume_) << t;
        EXPECT_EQ(v.partitionTableType_, back.partitionTableType_) << t;
        EXPECT_EQ(v.fstype_, back.fstype_) << t;
        EXPECT_EQ(v.label_, back.label_) << t;
        EXPECT_TRUE(back.bDynamic_);
        EXPECT_TRUE(v == back) << v.toString();
    }
    VolumeId v;
    v.label_ = "a|b";
    EXPECT_NE(std::string::npos, v.toString().find("|label=a||b|"));
}

TEST(VolumeId, ParsingDetails) {
    const VolumeId v("foo=1|volume=/x|type=basic|part=3|part7=10/20|partX=30/40|volume=/y");
    EXPECT_EQ("/y", v.getVolume());  // a later field wins
    EXPECT_FALSE(v.bDynamic_);
    EXPECT_EQ(3u, v.partNumber_);
    ASSERT_EQ(2u, v.partitions_.size());
    EXPECT_EQ(10u, v.partitions_[0].offset);
    EXPECT_EQ(40u, v.partitions_[1].length);
    EXPECT_FALSE(VolumeId("type=Dynamic").bDynamic_);
    EXPECT_TRUE(VolumeId("type=dynamic").bDynamic_);

    EXPECT_THROW(VolumeId("serial=abc"), std::invalid_argument);
    EXPECT_THROW(VolumeId("part0=12"), std::invalid_argument);
    EXPECT_THROW(VolumeId("serial=4294967296"), std::out_of_range);
    EXPECT_THROW(VolumeId("part0=1/99999999999999999999"), std::out_of_range);
}

TEST(VolumeId, Equality) {
    VolumeId a = sample();
    VolumeId b = sample();
    b.volume_ = "/other";
    EXPECT_TRUE(a == b);  // the volume name is not compared
    b.diskId_ = {1};
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.equalsIgnoreDiskId(b));
    VolumeId c = sample();
    c.partitions_.clear();
    c.addPartition(0, 1);
    c.addPartition(512, 999);
    VolumeId d = sample();
    d.partitions_.insert(d.partitions_.begin(), VolumeId::PartitionInfo{0, 1});
    EXPECT_TRUE(c == d);
    std::swap(d.partitions_[0], d.partitions_[1]);
    EXPECT_FALSE(c == d);  // order of extents counts
    VolumeId e = sample();
    e.label_ = "L";
    EXPECT_FALSE(a.equalsIgnoreDiskId(e));
}

TEST(VolumeId, RecordsCopy) {
    LvmInfo l{"vg", "lv", "1024", {"/dev/a"}};
    LvmInfo l2 = l;
    EXPECT_EQ("/dev/a", l2.pvs.at(0));
    VolumeGroupInfo g{"vg", "4", "10", "5", {"t"}};
    VolumeGroupInfo g2 = std::move(g);
    EXPECT_EQ("t", g2.tags.at(0));
}

}  // namespace
