// tallyvane-check's runs over drives the test decides: a drive that holds the running system is
// written to only with --allow-system-disk. The "system disk" here is a temporary folder, so a
// refusal that failed would fill nothing but that folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "cli/checkrun.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

// Drives E: (the "system" disk) and F: (a stick), each a folder with the free space given.
class CFolderDrives : public platform::IDriveSystem {
public:
    struct Drive {
        std::string folder;
        bool system = false;
    };
    std::map<char, Drive> m_drives;
    uint64_t m_free = 4'000'000;
    bool m_spaceFails = false;  // the query fails, as on a card reader without a card

    uint32_t GetLogicalDrives() override
    {
        uint32_t mask = 0;
        for (const auto& [letter, drive] : m_drives) mask |= 1u << (letter - 'A');
        return mask;
    }
    unsigned GetDriveType(const std::string& rootPath) override
    {
        return Find(rootPath) ? platform::DRIVE_FIXED : platform::DRIVE_NO_ROOT_DIR;
    }
    bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                            uint64_t* totalBytes, uint64_t* totalFree,
                            std::string* reason) override
    {
        const bool known = Find(rootPath) != nullptr && !m_spaceFails;
        if (m_spaceFails && reason) *reason = "No medium found";
        if (freeToCaller) *freeToCaller = known ? m_free : 0;
        if (totalBytes) *totalBytes = known ? 2 * m_free : 0;
        if (totalFree) *totalFree = known ? m_free : 0;
        return known;
    }
    std::string MapPath(const std::string& drivePath) override
    {
        const Drive* drive = Find(drivePath);
        return drive ? drive->folder + "/" + drivePath.substr(3) : std::string();
    }
    std::string MountPoint(const std::string& rootPath) override
    {
        const Drive* drive = Find(rootPath);
        return drive ? drive->folder : std::string();
    }
    uint64_t DeviceId(const std::string& rootPath) override
    {
        const Drive* drive = Find(rootPath);
        uint64_t device = 0;
        platform::CFileException error;
        return drive && platform::GetFolderDevice(drive->folder, &device, &error) ? device : 0;
    }
    std::string VolumeLabel(const std::string&) override { return {}; }
    std::string FileSystemType(const std::string&) override { return {}; }
    bool IsSystemDrive(const std::string& rootPath) override
    {
        const Drive* drive = Find(rootPath);
        return drive && drive->system;
    }

private:
    const Drive* Find(const std::string& path) const
    {
        const int index = platform::DriveIndex(path);
        const auto it = m_drives.find(static_cast<char>('A' + index));
        return index < 0 || it == m_drives.end() ? nullptr : &it->second;
    }
};

class CheckRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        m_base = fs::temp_directory_path() / ("tv_checkrun_" + name);
        fs::remove_all(m_base);
        fs::create_directories(m_base / "system");
        fs::create_directories(m_base / "stick");
        m_drives.m_drives['E'] = {(m_base / "system").generic_string(), true};
        m_drives.m_drives['F'] = {(m_base / "stick").generic_string(), false};
    }
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(m_base, error);
    }

    int Run(const std::vector<std::string>& drives, CheckMode mode, bool allowSystemDisk)
    {
        CheckOptions options;
        options.quiet = true;
        options.mode = mode;
        options.allowSystemDisk = allowSystemDisk;
        options.drives = drives;
        m_out.str("");
        m_err.str("");
        const std::atomic<int> interrupted{0};
        return RunCheck(m_drives, options, m_out, m_err, false, interrupted);
    }
    bool Written(const char* drive) const
    {
        return fs::exists(m_base / drive / "TESTDATA.XXX");
    }

    fs::path m_base;
    CFolderDrives m_drives;
    std::ostringstream m_out;
    std::ostringstream m_err;
};

TEST_F(CheckRunTest, TheSystemDiskIsRefusedBeforeAnyDriveIsWritten)
{
    const std::string refusal =
        "tallyvane-check: E: (" + m_drives.m_drives['E'].folder +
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
    const std::string stick = m_drives.m_drives['F'].folder;
    const Case cases[] = {
        {"free space one byte short of a block", 36'607, false,
         "The drive has too little free space for the test."},
        {"free space unknown", 4'000'000, true,
         "Could not read the free space of F: (" + stick + "): No medium found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_drives.m_free = c.free;
        m_drives.m_spaceFails = c.spaceFails;
        EXPECT_EQ(Run({"F:"}, CheckMode::WriteOnly, false), kExitError) << m_err.str();
        EXPECT_EQ(m_out.str(), "F: " + stick + ": Error: " + c.error + "\n");
        EXPECT_FALSE(Written("stick"));
    }
}

}  // namespace
