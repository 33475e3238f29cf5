// The drive panel's MB arithmetic and its texts.
#include <gtest/gtest.h>

#include <cstdint>

#include "worker/drivesize.h"

namespace {

TEST(DriveSize, TextsOfByteCounts)
{
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {1073741824ull, "1024.00 MB"},  // exactly 1024.0 MB: not above it
        {1073741825ull, "1.00 GB"},       {2000000000ull, "1.86 GB"},
        {4294967296ull, "4.00 GB"},  // the high word alone
        {5767168ull, "5.50 MB"},          {0ull, "0.00 MB"},
        {5497558138880ull, "5120.00 GB"},  // 5 TiB: high word 1280
        {1048575ull, "1.00 MB"},           // rounds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDriveSize(DriveSizeMB(c.bytes)), c.text) << c.bytes;
    }
}

TEST(DriveSize, TheHighWordTimes4096WrapsAt4PiB)
{
    // High word 2^20 gives 2^20 × 4096 = 2^32, which wraps to 0 in 32 bits.
    EXPECT_EQ(DriveSizeMB(1ull << 52), 0.0);
    EXPECT_EQ(DriveSizeMB((1ull << 52) + (1ull << 32)), 4096.0);
    EXPECT_EQ(DriveSizeMB((1ull << 52) - (1ull << 32)), 4294963200.0);
    // The low word keeps its fraction.
    EXPECT_EQ(DriveSizeMB((1ull << 32) + 524288), 4096.5);
}

}  // namespace
