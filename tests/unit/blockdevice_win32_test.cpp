// The block-level probe under Wine, which maps drives onto Linux folders and has no raw disks:
// whatever the probe is given, it says so in plain words and writes nothing, no journal either.
// On Windows itself these tests have nothing to show (a raw disk needs a stick to sacrifice).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/blockdevice.h"
#include "probe/probesession.h"
#include "tests/support/tempfolder.h"
#include "tests/support/wine.h"

namespace {

using testsupport::kWineRawDiskText;
using testsupport::UnderWine;

class ProbeUnderWine : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!UnderWine()) GTEST_SKIP() << "not under Wine";
    }
};

TEST_P(ProbeUnderWine, SaysWineHasNoRawDisksAndWritesNothing)
{
    testsupport::CTempFolder folder;
    CProbeJob job;
    job.journalPath = folder.File("probe.journal");
    std::atomic<bool> stop{false};
    for (bool restoreOnly : {false, true}) {
        const CProbeSession session = RunProbeSession(GetParam(), restoreOnly, job, nullptr, stop);
        EXPECT_EQ(session.status, CProbeSession::Status::Error) << session.message;
        EXPECT_EQ(session.message, kWineRawDiskText);
        EXPECT_FALSE(session.probed);
    }
    EXPECT_FALSE(std::filesystem::exists(job.journalPath));
}

// C: is the prefix's drive_c, Z: the Linux root; a letter with no drive says the same.
INSTANTIATE_TEST_SUITE_P(Drives, ProbeUnderWine, testing::Values("C:", "Z", "Q:"));

TEST(BlockDeviceUnderWine, OpeningARawDiskSaysWineHasNone)
{
    if (!UnderWine()) GTEST_SKIP() << "not under Wine";
    platform::CBlockDevice device;
    std::string error;
    EXPECT_FALSE(device.Open("\\\\.\\PhysicalDrive0", &error));
    EXPECT_EQ(error, kWineRawDiskText);
    EXPECT_FALSE(device.IsOpen());
}

// No disk a journal could be of is found, so the window offers no restore under Wine.
TEST(BlockDeviceUnderWine, FindsNoDiskByIdentity)
{
    if (!UnderWine()) GTEST_SKIP() << "not under Wine";
    platform::DiskInfo disk;
    std::string drive;
    EXPECT_FALSE(platform::FindDiskByIdentity("disk 0 size 1000000000", &disk, &drive));
}

}  // namespace
