// The machine's drives as Windows lists them. Under Wine: C: (the prefix's drive_c) and Z:
// (the Linux root), both fixed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/drives.h"
#include "tests/unit/testsupport.h"

namespace {

constexpr uint32_t Bit(char letter) {
    return 1u << (letter - 'A');
}

TEST(SystemDrivesOnWindows, CIsAFixedDriveWithSpaceAndItsVolume) {
    auto drives = platform::CreateSystemDriveSystem();
    ASSERT_NE(drives->GetLogicalDrives() & Bit('C'), 0u);
    EXPECT_EQ(drives->GetDriveType("C:\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(drives->GetDriveType("c:\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(drives->MountPoint("C:\\"), "C:\\");
    EXPECT_EQ(drives->MapPath("C:\\TESTDATA.XXX"), "C:\\TESTDATA.XXX");
    uint64_t toCaller = 0, total = 0, free = 0;
    std::string reason = "unchanged";
    EXPECT_TRUE(drives->GetDiskFreeSpaceEx("C:\\", &toCaller, &total, &free, &reason));
    EXPECT_EQ(reason, "");
    EXPECT_GT(total, 0u);
    EXPECT_LE(toCaller, total);
    // The volume the drive was listed with is the one files under its root are on.
    EXPECT_NE(drives->DeviceId("C:\\"), 0u);
    EXPECT_EQ(drives->DeviceId("C:\\"), FolderDevice("C:\\"));
    EXPECT_FALSE(drives->FileSystemType("C:\\").empty());
}

// Only "X:\" names a drive; anything else a caller passes is refused before the system sees it.
TEST(SystemDrivesOnWindows, WhatIsNoDriveRootNamesNoDrive) {
    auto drives = platform::CreateSystemDriveSystem();
    const uint32_t present = drives->GetLogicalDrives();
    char missing = 0;
    for (char letter = 'Z'; letter >= 'D' && missing == 0; --letter) {
        if ((present & Bit(letter)) == 0) missing = letter;
    }
    ASSERT_NE(missing, 0);
    const std::string missingRoot = std::string(1, missing) + ":\\";
    for (const std::string& root : {std::string("C:"), std::string("C:\\Windows"),
                                    std::string("\\\\server\\share\\"), std::string("1:\\"),
                                    std::string(""), missingRoot}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(drives->GetDriveType(root), platform::DRIVE_NO_ROOT_DIR);
        EXPECT_EQ(drives->MountPoint(root), "");
        EXPECT_EQ(drives->DeviceId(root), 0u);
        EXPECT_EQ(drives->VolumeLabel(root), "");
        std::string reason;
        uint64_t toCaller = 1;
        EXPECT_FALSE(drives->GetDiskFreeSpaceEx(root, &toCaller, nullptr, nullptr, &reason));
        EXPECT_EQ(toCaller, 0u);
        EXPECT_FALSE(reason.empty());
    }
    EXPECT_EQ(drives->MapPath(missingRoot + "TESTDATA.XXX"), "");
}

}  // namespace
