// The machine's drives as Windows lists them. Under Wine: C: (the prefix's drive_c) and Z:
// (the Linux root), both fixed.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "platform/drives.h"
#include "platform/drives_win32.h"
#include "tests/unit/testsupport.h"

namespace {

constexpr uint32_t Bit(char letter)
{
    return 1u << (letter - 'A');
}

TEST(SystemDrivesOnWindows, CIsAFixedDriveWithSpaceAndItsVolume)
{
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
TEST(SystemDrivesOnWindows, WhatIsNoDriveRootNamesNoDrive)
{
    auto drives = platform::CreateSystemDriveSystem();
    const uint32_t present = drives->GetLogicalDrives();
    char missing = 0;
    for (char letter = 'Z'; letter >= 'D' && missing == 0; --letter) {
        if ((present & Bit(letter)) == 0) missing = letter;
    }
    ASSERT_NE(missing, 0);
    const std::string missingRoot = std::string(1, missing) + ":\\";
    for (const std::string& root :
         {std::string("C:"), std::string("C:\\Windows"), std::string("\\\\server\\share\\"),
          std::string("1:\\"), std::string(""), missingRoot}) {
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

// A card reader E: beside C:, played by stand-ins for the system's calls: the card in it, if
// any, is what the calls answer about.
struct CCard {
    uint32_t serial;
    const wchar_t* fileSystem;
    uint64_t totalBytes;
    uint64_t freeBytes;
};

platform::Win32DriveCalls ReaderCalls(const CCard* const& card)
{
    constexpr unsigned long kNotReady = 21;  // ERROR_NOT_READY: no medium in the drive
    platform::Win32DriveCalls calls;
    calls.logicalDrives = [] { return Bit('C') | Bit('E'); };
    calls.driveType = [](const std::wstring& root) {
        return root == L"E:\\" ? platform::DRIVE_REMOVABLE : platform::DRIVE_FIXED;
    };
    calls.diskFreeSpace = [&card](const std::wstring& root, std::array<uint64_t, 3>* figures,
                                  unsigned long* error) {
        if (root != L"E:\\" || card == nullptr) {
            *error = kNotReady;
            return false;
        }
        *figures = {card->freeBytes, card->totalBytes, card->freeBytes};
        return true;
    };
    calls.volumeInformation = [&card](const std::wstring& root, platform::CVolumeInfo* volume) {
        if (root != L"E:\\" || card == nullptr) return false;
        volume->serial = card->serial;
        volume->label = L"CARD";
        volume->fileSystem = card->fileSystem;
        return true;
    };
    return calls;
}

// The reader keeps its letter while cards come and go. Whatever is asked about E: after it was
// listed (as Copy and Compare ask just before they start) is about the card in it now: the
// first card put into the empty reader, another card swapped for it, that card reformatted.
TEST(SystemDrivesOnWindows, AReaderAnswersForTheCardInItNow)
{
    const CCard first{0x1111AAAA, L"FAT32", 8ull << 30, 6ull << 30};
    const CCard second{0x2222BBBB, L"exFAT", 64ull << 30, 60ull << 30};
    const CCard reformatted{0x3333CCCC, L"FAT32", 64ull << 30, 64ull << 30};
    const CCard* card = nullptr;
    auto drives = platform::CreateWin32DriveSystem(ReaderCalls(card));
    ASSERT_EQ(drives->GetLogicalDrives(), Bit('C') | Bit('E'));
    ASSERT_EQ(drives->GetDriveType("E:\\"), platform::DRIVE_REMOVABLE);

    struct Step {
        const char* what;
        const CCard* card;
        const char* identity;
        const char* fileSystem;
    };
    const Step steps[] = {
        {"the empty reader", nullptr, "", ""},
        {"a card put in", &first, "FAT32 serial 1111AAAA", "FAT32"},
        {"another card swapped in", &second, "exFAT serial 2222BBBB", "exFAT"},
        {"that card reformatted", &reformatted, "FAT32 serial 3333CCCC", "FAT32"},
        {"the card taken out", nullptr, "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        card = step.card;
        EXPECT_EQ(drives->MountPoint("E:\\"), "E:\\") << "the letter stays listed";
        EXPECT_EQ(drives->DeviceId("E:\\"), step.card ? step.card->serial : 0u);
        EXPECT_EQ(drives->VolumeIdentity("E:\\"), step.identity);
        EXPECT_EQ(drives->FileSystemType("E:\\"), step.fileSystem);
        EXPECT_EQ(drives->VolumeLabel("E:\\"), step.card ? "CARD" : "");
        uint64_t toCaller = 7, total = 7;
        std::string reason;
        EXPECT_EQ(drives->GetDiskFreeSpaceEx("E:\\", &toCaller, &total, nullptr, &reason),
                  step.card != nullptr);
        EXPECT_EQ(toCaller, step.card ? step.card->freeBytes : 0u);
        EXPECT_EQ(total, step.card ? step.card->totalBytes : 0u);
        EXPECT_EQ(reason.empty(), step.card != nullptr) << reason;
    }
}

}  // namespace
