// The fakes that test the early stop's bound hardest, and that bound as the fakes count it: how
// far past its real size the writes reached on the drive itself, whatever the files say.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "captest/testsampler.h"
#include "tests/fakedrive/fakedrive.h"

namespace fakedrive {

// Each one fake at a time, fakeflash holding its real size (and its cache) in RAM: 6 GiB at
// most.
inline constexpr DriveCase kOvershootDriveCases[] = {
    // ext4 puts TESTDATA.XXX at the start of the device up to 4160 MiB and TESTDATA.001 from
    // 4224 MiB on: the writes past the real size first land 47 MiB (49 MiB) into the run, and
    // the run's start stays intact.
    {Kind::Wrap, 8 * kGiB, 4177 * kMiB},
    {Kind::Wrap, 8 * kGiB, 4175 * kMiB},
    // Its first 64 MiB stay out of the wrap: the overwritten data begin 64 MiB in.
    {Kind::Wrap, 16 * kGiB, 6 * kGiB, Format::Ext4, 64 * kMiB},
    {Kind::Wrap, 4 * kGiB, kGiB},
    // The latest writes stay in RAM: a drop is seen past 256 MiB of them, a wrap once they have
    // pushed the overwriting data out to the flash.
    {Kind::Drop, 6 * kGiB, 2 * kGiB, Format::Ext4, 0, 256 * kMiB},
    {Kind::Wrap, 12 * kGiB, 4 * kGiB, Format::Ext4, 0, kGiB},
    {Kind::Drop, 12 * kGiB, 4 * kGiB, Format::Ext4, 0, kGiB},
};

// "wrap_4177M", "wrap_6144M_keep64M", "drop_2048M_cache256M".
inline std::string OvershootCaseName(const testing::TestParamInfo<DriveCase>& info)
{
    const DriveCase& drive = info.param;
    std::string name =
        std::string(KindName(drive.kind)) + "_" + std::to_string(drive.realBytes / kMiB) + "M";
    if (drive.keepFirstBytes != 0)
        name += "_keep" + std::to_string(drive.keepFirstBytes / kMiB) + "M";
    if (drive.cacheBytes != 0) name += "_cache" + std::to_string(drive.cacheBytes / kMiB) + "M";
    return name;
}

// How far past its real size the writes may reach on `drive`.
inline uint64_t OvershootBound(const DriveCase& drive)
{
    return EarlyStopBoundBytes(drive.cacheBytes, drive.kind == Kind::Wrap);
}

// The writes' reach past the real size as the fake counts it, against the bound; "N MiB past"
// in the failure message and the test's record.
inline void ExpectWithinTheBound(const DriveCase& drive, const CFakeDrive& fake)
{
    const FlashCount count = fake.ReadCount();
    const uint64_t past =
        count.highestEnd > drive.realBytes ? count.highestEnd - drive.realBytes : 0;
    testing::Test::RecordProperty("pastRealMiB", std::to_string(past / kMiB));
    EXPECT_LE(past, OvershootBound(drive))
        << "written " << past / kMiB << " MiB past the real size, bound "
        << OvershootBound(drive) / kMiB << " MiB";
    EXPECT_GT(past, 0u) << "the run never reached past the real size: the case shows nothing";
}

}  // namespace fakedrive
