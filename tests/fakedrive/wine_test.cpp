// The Windows program on fake flash drives, under Wine. Each test makes its fake drive, a Wine
// prefix of its own whose drive E: links to the drive's mount point (Wine keeps drive letters
// as links in dosdevices/) with the type "floppy" in the prefix's registry (what GetDriveType
// reports as removable), then runs the Windows half, fakedrive_wine_program.exe: Copy in one
// start of the program, Compare in a second, whose box it judges here.
//
// Run from the Windows build's ctest (make test-windows), which names the Windows half and the
// script that runs it under Wine in TALLYVANE_WINE_PROGRAM and TALLYVANE_WINE_RUN.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakedrive/fakedrivetest.h"
#include "tests/fakedrive/verdict.h"
#include "tests/support/prerequisite.h"
#include "tests/support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using fakedrive::CommandResult;
using fakedrive::MessageBoxSeen;

// Wine's first start in a prefix makes it (about 20 s); a 64 MiB run takes seconds. A hung
// program is killed after this, so the drive is always removed.
constexpr const char* kWineTimeoutSeconds = "600";

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of the line "verdict NAME: value" in the Windows half's output, its "\n" turned
// back into line breaks.
std::string VerdictLine(const std::string& output, const std::string& name)
{
    std::istringstream lines(output);
    const std::string key = "verdict " + name + ": ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value;
        for (size_t i = key.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                value += '\n';
                ++i;
            } else if (line[i] != '\r') {
                value += line[i];
            }
        }
        return value;
    }
    return {};
}

class WineFakeDriveTest : public fakedrive::CFakeDriveTest {
protected:
    void SetUp() override
    {
        m_program = Env("TALLYVANE_WINE_PROGRAM");
        m_wineRun = Env("TALLYVANE_WINE_RUN");
        if (m_program.empty() || m_wineRun.empty())
            GTEST_SKIP() << "the Windows build's ctest runs this (make test-windows)";
        SKIP_OR_FAIL_ON_CI(fakedrive::FindTool("wineserver").empty() ? "no Wine (wineserver)" : "");
        CFakeDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        m_dir = std::make_unique<testsupport::CTempFolder>();
        m_prefix = m_dir->File("prefix");
        setenv("WINEPREFIX", m_prefix.c_str(), 1);
        // The Windows half takes its drive from here (Wine hands the environment on).
        setenv("TALLYVANE_WINE_DRIVE", "E", 1);

        // The first command makes the prefix.
        const CommandResult typed =
            Wine({"reg", "add", "HKLM\\Software\\Wine\\Drives", "/v", "e:", "/d", "floppy", "/f"});
        ASSERT_EQ(typed.status, 0) << typed.output;
        const fs::path link = m_prefix + "/dosdevices/e:";
        ASSERT_FALSE(fs::exists(fs::symlink_status(link))) << link << " exists in a fresh prefix";
        fs::create_directory_symlink(m_drive->MountPoint(), link);
        // Wine's server reads the drive types when it starts: restart it.
        StopWineServer();
    }

    void TearDown() override
    {
        // Wine's server keeps files of the drive open until it ends.
        if (!m_prefix.empty()) StopWineServer();
        m_dir.reset();
        CFakeDriveTest::TearDown();
    }

    CommandResult Wine(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {fakedrive::FindTool("timeout"), kWineTimeoutSeconds,
                                         m_wineRun, m_prefix};
        argv.insert(argv.end(), args.begin(), args.end());
        return fakedrive::RunCommand(argv);
    }

    void StopWineServer()
    {
        const std::string wineserver = fakedrive::FindTool("wineserver");
        fakedrive::RunCommand({wineserver, "-k"});
        fakedrive::RunCommand({wineserver, "-w"});
    }

    // Runs one test of the Windows half, which must pass (not skip); its output.
    std::string RunWindowsHalf(const std::string& test)
    {
        const CommandResult run = Wine({m_program, "--gtest_filter=WineDriveTest." + test});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        return run.output;
    }

    std::string m_program;
    std::string m_wineRun;
    std::unique_ptr<testsupport::CTempFolder> m_dir;  // holds the prefix
    std::string m_prefix;                             // WINEPREFIX
};

TEST_P(WineFakeDriveTest, CompareGivesTheVerdictOfTheDrive)
{
    const std::string copied = RunWindowsHalf("Copy");
    ASSERT_FALSE(HasFailure());
    const fs::path file = m_drive->MountPoint() + "/TESTDATA.XXX";
    ASSERT_TRUE(fs::exists(file)) << "Copy wrote no " << file;
    const uint64_t bytes = fs::file_size(file);
    // Copy gives a fake's verdict itself when the samples it read while writing proved a loss.
    const MessageBoxSeen early{VerdictLine(copied, "message"), VerdictLine(copied, "caption"),
                               VerdictLine(copied, "extra")};
    if (!early.caption.empty()) {
        std::cout << "Copy's box under Wine: \"" << early.message << "\" captioned \""
                  << early.caption << "\"\n";
        ExpectVerdictOfTheDrive(GetParam().kind, early, bytes, 1);
        EXPECT_EQ(early.extra, "Show map") << "the picture of what the write knows";
        return;
    }
    // Far more than a fake keeps: its end lands on, or beyond, what the drive really holds.
    ASSERT_GT(bytes, GetParam().claimedBytes / 2);

    // Wine opens the verifier's file with FILE_FLAG_NO_BUFFERING but serves its reads from
    // Linux's page cache all the same, where the whole file still is. Dropping the caches, as
    // unplugging the stick would, makes Compare read what the fake drive really kept.
    sync();
    std::ofstream dropCaches("/proc/sys/vm/drop_caches");
    dropCaches << "3" << std::flush;
    ASSERT_TRUE(dropCaches.good()) << "could not drop the page cache";

    const std::string output = RunWindowsHalf("Compare");
    const MessageBoxSeen box{VerdictLine(output, "message"), VerdictLine(output, "caption"),
                             VerdictLine(output, "extra")};
    std::cout << "Compare's box under Wine: \"" << box.message << "\" captioned \"" << box.caption
              << "\"\n";
    ExpectVerdictOfTheDrive(GetParam().kind, box, bytes, 1);
    EXPECT_EQ(box.extra, "Show map") << "the picture of the run's map";
}

INSTANTIATE_TEST_SUITE_P(Drives, WineFakeDriveTest, testing::ValuesIn(fakedrive::kDriveCases),
                         fakedrive::DriveCaseName);

}  // namespace
