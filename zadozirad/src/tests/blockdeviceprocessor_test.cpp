#include "zadozirad/src/BlockDeviceProcessor.h"
#include "zadozirad/src/tests/ProducerTestSupport.h"

using namespace producer_test;

TEST_F(Trees, BlockCopyOfAnImageInRanges) {
    std::string image;
    for (int i = 0; i < (5 << 19); ++i)
        image += static_cast<char>(i * 7);
    write(dir_ / "img", image);
    write(dir_ / "out", std::string(image.size(), '\0'));
    fs::create_symlink(dir_ / "img", dir_ / "img-link");
    auto& p = config().props();
    p.block_device_copy_ = true;
    p.source_ = dir_ / "img-link";
    p.target_ = dir_ / "out";
    ASSERT_EQ(runEngine(), 0) << log_.str();
    EXPECT_EQ(read(dir_ / "out"), image);

    write(dir_ / "small", "x");
    p.target_ = dir_ / "small";
    EXPECT_EQ(runEngine(), 41);
    EXPECT_TRUE(logged("is smaller than source disk"));
}

