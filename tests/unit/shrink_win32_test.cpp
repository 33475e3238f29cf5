// The Windows shrink's parts that need no disk: the MBR table it hands to Windows and the
// format command it runs, and, under Wine (which has no raw disks), its refusal of every drive
// with nothing written. A real disk is not reachable from these tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "shrink/formatcommand_win32.h"
#include "shrink/mbrlayout_win32.h"
#include "shrink/shrinksession.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"
#include "tests/support/wine.h"

namespace {

using testsupport::kWineRawDiskText;
using testsupport::UnderWine;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

struct LayoutCase {
    const char* name;
    uint64_t usableBytes;
    uint64_t claimedBytes;
    uint32_t sectorBytes;
    uint64_t lengthBytes;  // the partition, from 1 MiB to 4 MiB below the usable size
    uint8_t type;
    uint32_t hiddenSectors;
};

class MbrLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(MbrLayoutTest, HoldsThePlansOnePartitionAndThreeEmptyEntries)
{
    const LayoutCase& c = GetParam();
    CShrinkPlan plan;
    ASSERT_EQ(PlanShrink({c.usableBytes, 0, 0}, c.claimedBytes, ShrinkFilesystem::Auto, &plan), "");
    const CMbrLayout mbr = MbrLayout(plan, 0x5eed1234, c.sectorBytes);

    EXPECT_EQ(mbr.layout.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
    EXPECT_EQ(mbr.layout.PartitionCount, 4u);
    EXPECT_EQ(mbr.layout.Mbr.Signature, 0x5eed1234u);
    const PARTITION_INFORMATION_EX& one = mbr.layout.PartitionEntry[0];
    EXPECT_EQ(one.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(one.StartingOffset.QuadPart, static_cast<LONGLONG>(kMiB));
    EXPECT_EQ(one.PartitionLength.QuadPart, static_cast<LONGLONG>(c.lengthBytes));
    EXPECT_EQ(one.PartitionNumber, 1u);
    EXPECT_EQ(one.Mbr.PartitionType, c.type);
    EXPECT_FALSE(one.Mbr.BootIndicator);
    EXPECT_TRUE(one.Mbr.RecognizedPartition);
    EXPECT_TRUE(one.RewritePartition);
    EXPECT_EQ(one.Mbr.HiddenSectors, c.hiddenSectors);

    // Windows reads the entries as one array from PartitionEntry on.
    const PARTITION_INFORMATION_EX* entries = mbr.layout.PartitionEntry;
    ASSERT_EQ(&entries[1], &mbr.unused[0]);
    for (int i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].PartitionStyle, PARTITION_STYLE_MBR);
        EXPECT_EQ(entries[i].Mbr.PartitionType, PARTITION_ENTRY_UNUSED);
        EXPECT_EQ(entries[i].StartingOffset.QuadPart, 0);
        EXPECT_EQ(entries[i].PartitionLength.QuadPart, 0);
        EXPECT_FALSE(entries[i].Mbr.BootIndicator);
        // Rewritten empty: an entry of the old table must not survive beside the new one.
        EXPECT_TRUE(entries[i].RewritePartition);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, MbrLayoutTest,
    testing::Values(LayoutCase{"Fat32", 700 * kMiB, 2 * kGiB, 512, 695 * kMiB, 0x0c, 2048},
                    // Past 4 GiB the offsets need all 64 bits; exFAT above 32 GiB.
                    LayoutCase{"ExFat", 40 * kGiB, 64 * kGiB, 512, 40 * kGiB - 5 * kMiB, 0x07,
                               2048},
                    LayoutCase{"Sectors4K", 6 * kGiB + 300 * kMiB, 32 * kGiB, 4096,
                               6 * kGiB + 295 * kMiB, 0x0c, 256}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct FormatCase {
    char letter;
    ShrinkFilesystem filesystem;
    const char* label;
    const char* line;  // empty: no line may be made
};

class FormatCommandTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCommandTest, MakesTheLineOrNone)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(
        FormatCommandLine("C:\\windows\\system32\\format.com", c.letter, c.filesystem, c.label),
        c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FormatCommandTest,
    testing::Values(
        FormatCase{'F', ShrinkFilesystem::Fat32, "Photos",
                   "\"C:\\windows\\system32\\format.com\" F: /FS:FAT32 /Q /V:PHOTOS /Y"},
        FormatCase{'F', ShrinkFilesystem::ExFat, "Photos",
                   "\"C:\\windows\\system32\\format.com\" F: /FS:exFAT /Q /V:Photos /Y"},
        FormatCase{'Z', ShrinkFilesystem::Fat32, "",
                   "\"C:\\windows\\system32\\format.com\" Z: /FS:FAT32 /Q /Y"},
        FormatCase{'D', ShrinkFilesystem::ExFat, "",
                   "\"C:\\windows\\system32\\format.com\" D: /FS:exFAT /Q /Y"},
        // A space would split the label in two arguments.
        FormatCase{'G', ShrinkFilesystem::Fat32, "my-stick 2",
                   "\"C:\\windows\\system32\\format.com\" G: /FS:FAT32 /Q /V:\"MY-STICK 2\" /Y"},
        // What the label check forbids never reaches the line.
        FormatCase{'F', ShrinkFilesystem::Fat32, "a\" /P:9 \"", ""},
        FormatCase{'F', ShrinkFilesystem::Fat32, "TWELVE_CHARS", ""},
        FormatCase{'F', ShrinkFilesystem::ExFat, "TWELVE_CHARS",
                   "\"C:\\windows\\system32\\format.com\" F: /FS:exFAT /Q /V:TWELVE_CHARS /Y"},
        FormatCase{'f', ShrinkFilesystem::Fat32, "", ""},
        FormatCase{'F', ShrinkFilesystem::Auto, "", ""}));

// The temporary folder's own letter (the prefix's C:), a letter of the Linux root and one with
// no drive: each refused before anything is asked, probed or written.
TEST(ShrinkUnderWine, RefusesEveryDriveWithNothingWritten)
{
    if (!UnderWine()) GTEST_SKIP() << "not under Wine";
    testsupport::CTempFolder folder;
    const std::string kept = folder.File("kept.bin");
    testsupport::WriteAll(kept, std::string(4096, 'k'));
    const std::string own(1, folder.Path()[0]);
    for (const std::string& drive : {own + ":", std::string("Z"), std::string("Q:")}) {
        for (const uint64_t size : {uint64_t{0}, 200 * kMiB}) {
            SCOPED_TRACE(drive + " size " + std::to_string(size));
            CShrinkJob job;
            job.drive = drive;
            job.sizeBytes = size;
            job.label = "Photos";
            job.probe.journalPath = folder.File("probe.journal");
            int asked = 0;
            job.confirm = [&](const std::string&) { return ++asked > 0; };
            std::atomic<bool> stop{false};
            const CShrinkResult result = RunShrink(job, nullptr, stop);
            EXPECT_EQ(result.status, CShrinkResult::Status::Error);
            EXPECT_EQ(result.message, kWineRawDiskText);
            EXPECT_EQ(asked, 0);
            EXPECT_FALSE(result.written);
            EXPECT_FALSE(result.probed);
            EXPECT_EQ(result.partition, "");
            EXPECT_FALSE(std::filesystem::exists(job.probe.journalPath));
        }
    }
    EXPECT_EQ(testsupport::ReadAll<std::string>(kept), std::string(4096, 'k'));
}

}  // namespace
