// tallyvane-check's runs over drives the test decides: a drive that holds the running system is
// written to only with --allow-system-disk. The "system disk" here is a temporary folder, so a
// refusal that failed would fill nothing but that folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/checkrun.h"
#include "tests/support/fakedrives.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CFakeDriveSystem;
using testsupport::CTempFolder;
using testsupport::FolderDevice;

class CheckRunTest : public testing::Test {
protected:
    // Drives E: (the "system" disk) and F: (a stick), each a folder with 4,000,000 bytes free.
    void SetUp() override
    {
        m_drives.m_drives['E'] = FolderDrive("system", true);
        m_drives.m_drives['F'] = FolderDrive("stick", false);
    }
    CFakeDriveSystem::Drive FolderDrive(const char* name, bool system) const
    {
        const std::string folder = (m_base / name).generic_string();
        fs::create_directory(folder);
        CFakeDriveSystem::Drive drive;
        drive.type = platform::DRIVE_FIXED;
        drive.freeToCaller = drive.totalFree = kFree;
        drive.totalBytes = 2 * kFree;
        drive.mountPoint = folder;
        drive.deviceId = FolderDevice(folder);
        drive.system = system;
        return drive;
    }

    int Run(const std::vector<std::string>& drives, CheckMode mode, bool allowSystemDisk)
    {
        CheckOptions options;
        options.mode = mode;
        options.allowSystemDisk = allowSystemDisk;
        options.drives = drives;
        return Run(options);
    }
    int Run(CheckOptions options)
    {
        options.quiet = true;
        m_out.str("");
        m_err.str("");
        const std::atomic<int> interrupted{0};
        return RunCheck(m_drives, options, m_out, m_err, false, interrupted);
    }
    bool Written(const char* drive) const { return fs::exists(m_base / drive / "TESTDATA.XXX"); }

    static constexpr uint64_t kFree = 4'000'000;
    CTempFolder m_folder;
    const fs::path m_base = m_folder.Path();
    CFakeDriveSystem m_drives;
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F(CheckRunTest, TheSystemDiskIsRefusedBeforeAnyDriveIsWritten)
{
    const std::string refusal =
        "tallyvane-check: E: (" + m_drives.m_drives['E'].mountPoint +
        ") is the system's own disk. The test fills nine tenths of its free space (3.43 MB). "
        "Nothing was written; give --allow-system-disk to test it anyway.\n";
    for (CheckMode mode : {CheckMode::WriteAndVerify, CheckMode::WriteOnly}) {
        // The stick is named first: it is not started either.
        EXPECT_EQ(Run({"F:", "E:"}, mode, false), kExitError);
        EXPECT_EQ(m_err.str(), refusal);
        EXPECT_EQ(m_out.str(), "");
        EXPECT_FALSE(Written("system"));
        EXPECT_FALSE(Written("stick"));
    }
}

TEST_F(CheckRunTest, TheSystemDiskIsTestedWithTheFlagAndReadWithoutIt)
{
    EXPECT_EQ(Run({"E:"}, CheckMode::WriteAndVerify, true), kExitPassed) << m_err.str();
    EXPECT_NE(m_out.str().find(": Compare OK (3.43 MB)"), std::string::npos) << m_out.str();
    EXPECT_TRUE(Written("system"));
    // Compare only reads: nothing to refuse.
    EXPECT_EQ(Run({"E:"}, CheckMode::VerifyOnly, false), kExitPassed) << m_err.str();
    EXPECT_NE(m_out.str().find(": Compare OK (3.43 MB)"), std::string::npos) << m_out.str();
    // Other drives need no flag.
    EXPECT_EQ(Run({"F:"}, CheckMode::WriteAndVerify, false), kExitPassed) << m_err.str();
    EXPECT_TRUE(Written("stick"));
}

// A write that cannot start says why, in the window's words, and writes nothing.
TEST_F(CheckRunTest, AWriteThatCannotStartSaysWhy)
{
    struct Case {
        const char* name;
        uint64_t free;
        bool spaceFails;
        std::string error;
    };
    const std::string stick = m_drives.m_drives['F'].mountPoint;
    const Case cases[] = {
        {"free space one byte short of a block", 36'607, false,
         "The drive has too little free space for the test."},
        {"free space unknown", 4'000'000, true,
         "Could not read the free space of F: (" + stick + "): No medium found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeDriveSystem::Drive& drive = m_drives.m_drives['F'];
        drive.freeToCaller = drive.totalFree = c.free;
        drive.spaceQueryFails = c.spaceFails;
        EXPECT_EQ(Run({"F:"}, CheckMode::WriteOnly, false), kExitError) << m_err.str();
        EXPECT_EQ(m_out.str(), "F: " + stick + ": Error: " + c.error + "\n");
        EXPECT_FALSE(Written("stick"));
    }
}

// --limit: the write covers the first SIZE bytes of the free space, and Compare checks them;
// its pass says that the rest was not tested.
TEST_F(CheckRunTest, ALimitCutsTheWrite)
{
    CheckOptions options;
    options.drives = {"F:"};
    options.limitBytes = 65536;
    EXPECT_EQ(Run(options), kExitPassed) << m_err.str();
    EXPECT_EQ(fs::file_size(m_base / "stick" / "TESTDATA.XXX"), 65536u);
    EXPECT_EQ(
        m_out.str().rfind("F: " + m_drives.m_drives['F'].mountPoint + ": Compare OK (0.06 MB)", 0),
        0u)
        << m_out.str();
    // Nine tenths of the 4,000,000 bytes free, less what was written.
    char untested[160];
    std::snprintf(untested, sizeof untested,
                  "\n  Only that part of the drive was tested: without --limit the test would "
                  "have covered %.2f MB more.\n",
                  (3600000 - 65536) / 1048576.0);
    EXPECT_NE(m_out.str().find(untested), std::string::npos) << m_out.str();
}

// --map after a Compare that found the map the write left: every stretch came back intact.
TEST_F(CheckRunTest, TheMapOfAGoodRunIsAllIntact)
{
    CheckOptions options;
    options.drives = {"F:"};
    options.limitBytes = 3 << 20;  // three stretches of 1 MiB
    options.map = true;
    EXPECT_EQ(Run(options), kExitPassed) << m_err.str();
    EXPECT_NE(m_out.str().find("\n  Map of the run, one character per stretch of 1 MB: . intact, "
                               "_ lost, o overwritten, x changed\n  0 MB  ...\n"),
              std::string::npos)
        << m_out.str();
}

}  // namespace
