// The whole program on fake flash drives: the real dialog with the machine's own drive layer,
// the fake drive mounted as one of the machine's drives. Select it, Copy, wait, Compare, read
// the verdict. Nothing between Copy and Compare helps the program: no cache is dropped and
// nothing is remounted, so only the program's own cache bypass can reach the "flash".
#include <sys/stat.h>

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testsampler.h"
#include "dialog/tallyvanedlg.h"
#include "platform/drives.h"
#include "res/resource.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/fakedrivetest.h"
#include "tests/fakedrive/overshoot.h"
#include "tests/fakedrive/recordbox.h"
#include "tests/fakedrive/verdict.h"
#include "tests/gui/guitest.h"
#include "tests/support/prerequisite.h"

namespace {

using fakedrive::CRecordAnyBoxes;
using fakedrive::CRecordMessageBox;
using fakedrive::DriveCase;
using fakedrive::IsCopyDoneBox;
using fakedrive::Kind;
using fakedrive::MessageBoxSeen;

constexpr int kDriveCombo = 1024;
constexpr int kCopyButton = 1028;
constexpr int kCompareButton = 1029;
// A 64 MiB drive takes about a second each way here, an 8 GiB one under a minute; the margin
// covers a loaded machine.
constexpr int kRunTimeoutMs = 600000;

class FakeDriveProgramTest : public fakedrive::CFakeDriveTest {
protected:
    void SetUp() override
    {
        // The drive is mounted before the dialog opens, so the list built at start-up holds it.
        CFakeDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_dlg = std::make_unique<CTallyvaneDlg>(nullptr);  // the machine's own drives
        ASSERT_NO_FATAL_FAILURE(ShowAndWait(*m_dlg));
        if (FakeDriveItem() == wxNOT_FOUND && HiddenByARemovableDrive()) {
            SKIP_OR_FAIL_ON_CI(
                "this machine has a removable drive, so the drive list offers "
                "removable drives only; the fake drive, a loop device, is a fixed "
                "drive and cannot be selected");
        }
    }

    void TearDown() override
    {
        HideAndDestroy(m_dlg);  // joins a worker that still runs, closing its file
        CFakeDriveTest::TearDown();
    }

    void Click(int id) { ::Click(*m_dlg, id); }

    // The list item of the fake drive ("E: /tmp/.../mnt"); wxNOT_FOUND when it is not listed.
    int FakeDriveItem() { return DriveItemOf(*m_dlg, m_drive->MountPoint()); }
    // True when the list left the fake drive out because it is not removable and the machine
    // has a drive that is: the list then offers removable drives only.
    bool HiddenByARemovableDrive() const
    {
        if (!g_removableOnly) return false;
        const std::unique_ptr<platform::IDriveSystem> drives = platform::CreateSystemDriveSystem();
        drives->GetLogicalDrives();     // the reading the other queries answer from
        for (int i = 2; i < 32; ++i) {  // the letters the list may show
            const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
            if (drives->MountPoint(root) == m_drive->MountPoint())
                return drives->GetDriveType(root) != platform::DRIVE_REMOVABLE;
        }
        return false;
    }

    // Selects the list item of the fake drive as a user would.
    void SelectFakeDrive()
    {
        wxChoice& combo = *m_dlg->m_comboDrive;
        const int index = FakeDriveItem();
        if (index == wxNOT_FOUND) {
            std::string items;
            for (const wxString& item : m_dlg->m_fullDriveItems)
                items += " [" + item.utf8_string() + "]";
            FAIL() << "the drive list does not offer " << m_drive->MountPoint() << ":" << items;
        }
        combo.SetSelection(index);
        wxCommandEvent change(wxEVT_CHOICE, kDriveCombo);
        change.SetEventObject(&combo);
        change.SetInt(index);
        change.SetString(combo.GetString(index));
        combo.GetEventHandler()->ProcessEvent(change);
    }

    // Presses a capacity-test button and waits until its run has ended and the panel is
    // enabled again. (The pressed button stays enabled as the run's Stop; the list does not.)
    void RunAndWait(int id)
    {
        wxWindow* copy = m_dlg->m_comboDrive;
        ASSERT_NO_FATAL_FAILURE(Click(id));
        ASSERT_FALSE(copy->IsEnabled()) << "button " << id << " started nothing";
        // The run must be on the fake drive: were the selection to move to another drive (the
        // machine's own disk), stop at once rather than fill that drive.
        const std::string& path =
            id == kCopyButton ? m_dlg->m_writeJob.path : m_dlg->m_checkJob.path;
        if (path.rfind(m_drive->MountPoint() + "/", 0) != 0) {
            m_dlg->m_worker.RequestStop();
            PumpUntil([&] { return m_dlg->m_worker.m_running == 0 && copy->IsEnabled(); },
                      kRunTimeoutMs);
            FAIL() << "button " << id << " ran on " << path << ", not on the fake drive";
        }
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_worker.m_running == 0 && copy->IsEnabled(); },
                              kRunTimeoutMs))
            << "button " << id << " did not finish in time";
    }

    // Copy, then Compare: the one box Compare showed; or the box Copy showed, when the samples
    // it read while writing proved a loss (it then gives the verdict at once, and nothing is
    // compared).
    MessageBoxSeen CopyThenCompare()
    {
        std::vector<MessageBoxSeen> boxes;
        {
            // Otherwise the fakes take every write without complaint, as such drives do.
            CRecordAnyBoxes record(&boxes);
            RunAndWait(kCopyButton);
        }
        EXPECT_EQ(boxes.size(), 1u);
        if (!boxes.empty() && !IsCopyDoneBox(boxes.front())) return boxes.front();
        boxes.clear();
        wxTEST_DIALOG(RunAndWait(kCompareButton), CRecordMessageBox(&boxes));
        EXPECT_EQ(boxes.size(), 1u);
        return boxes.empty() ? MessageBoxSeen{} : boxes.front();
    }

    // A Copy that writes its whole set: the one box it shows is the replug step.
    void CopyToTheReplugStep()
    {
        std::vector<MessageBoxSeen> boxes;
        {
            CRecordAnyBoxes record(&boxes);
            RunAndWait(kCopyButton);
        }
        ASSERT_EQ(boxes.size(), 1u);
        ASSERT_TRUE(IsCopyDoneBox(boxes.front())) << boxes.front().message;
    }

    // The test files on the drive: TESTDATA.XXX, .001, ... and their total size.
    uint64_t TestFilesBytes(size_t* count)
    {
        const std::string first = m_drive->MountPoint() + "/TESTDATA.XXX";
        uint64_t total = 0;
        *count = 0;
        for (unsigned i = 0;; ++i) {
            struct stat st;
            if (stat(TestFilePath(first, i).c_str(), &st) != 0) break;
            total += static_cast<uint64_t>(st.st_size);
            ++*count;
        }
        return total;
    }

    std::unique_ptr<CTallyvaneDlg> m_dlg;
};

TEST_P(FakeDriveProgramTest, CompareGivesTheVerdictOfTheDrive)
{
    const DriveCase& drive = GetParam();
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    const MessageBoxSeen box = CopyThenCompare();
    size_t files = 0;
    const uint64_t bytes = TestFilesBytes(&files);
    ASSERT_EQ(files, 1u);
    // Far more than a fake keeps: its end lands on, or beyond, what the drive really holds.
    ASSERT_GT(bytes, drive.claimedBytes / 2);
    ExpectVerdictOfTheDrive(GetParam().kind, box, bytes, files);
    // Every verdict here has a picture: the run's map after a Compare, the samples after an
    // early stop.
    EXPECT_EQ(box.extra, "Show map");
    // A fake's verdict names the size it holds: the menu offers to make its disk safe to use.
    const wxMenuItem* shrink = m_dlg->GetSystemMenu().FindItem(IDM_SHRINK);
    ASSERT_NE(shrink, nullptr);
    EXPECT_EQ(shrink->IsEnabled(), drive.kind != Kind::Good) << box.message;
}

// The file of the first run is replaced, so its space counts: the second run is as large as
// the first and a fake fails again. (Sized from the space left beside the old file, the second
// run wrote a tenth of the drive, which fits in a fake's real flash.)
TEST_P(FakeDriveProgramTest, ASecondRunGivesTheSameVerdict)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    const MessageBoxSeen first = CopyThenCompare();
    size_t files = 0;
    const uint64_t firstBytes = TestFilesBytes(&files);
    ExpectVerdictOfTheDrive(GetParam().kind, first, firstBytes, files);

    const MessageBoxSeen second = CopyThenCompare();
    const uint64_t secondBytes = TestFilesBytes(&files);
    EXPECT_GT(secondBytes, firstBytes / 2) << "the second run was sized without the first file";
    ExpectVerdictOfTheDrive(GetParam().kind, second, secondBytes, files);
}

INSTANTIATE_TEST_SUITE_P(Drives, FakeDriveProgramTest, testing::ValuesIn(fakedrive::kDriveCases),
                         fakedrive::DriveCaseName);

// A fake of 6 GiB that keeps 1 GiB: Copy stops soon after the real flash and its box gives the
// verdict at once, naming the kind of failure; nothing asks for a replug.
using BigFakeProgramTest = FakeDriveProgramTest;

TEST_P(BigFakeProgramTest, CopyStopsSoonAfterTheRealFlashWithTheVerdict)
{
    const DriveCase& drive = GetParam();
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    std::vector<MessageBoxSeen> boxes;
    wxTEST_DIALOG(RunAndWait(kCopyButton), CRecordMessageBox(&boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Warning");
    EXPECT_EQ(boxes[0].message.rfind("Contents different !\nData written at ", 0), 0u)
        << boxes[0].message;
    EXPECT_NE(boxes[0].message.find(drive.kind == Kind::Wrap ? ": the drive wraps. "
                                                             : ": the drive drops data. "),
              std::string::npos)
        << boxes[0].message;
    // No step to Compare: the verdict's first line stays in the status line instead, and the
    // bar and percent stop short of 100, where the write stopped.
    EXPECT_EQ(m_dlg->m_staticStatus->GetLabel().rfind("Contents", 0), 0u)
        << m_dlg->m_staticStatus->GetLabel();
    EXPECT_LT(m_dlg->m_progressTest->GetValue(), 100);
    EXPECT_NE(m_dlg->m_staticPercent->GetLabel(), "100%");
    size_t files = 0;
    const uint64_t bytes = TestFilesBytes(&files);
    EXPECT_LE(bytes, drive.realBytes + kEarlyStopBoundBytes)
        << "written past the real flash: " << (bytes - drive.realBytes) / fakedrive::kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Drives, BigFakeProgramTest,
                         testing::ValuesIn(fakedrive::kEarlyStopDriveCases),
                         fakedrive::DriveCaseName);

// The fakes the early stop finds hardest (overshoot.h), through the window's first Copy: it
// stops within the bound by the fake's own count, and the size it names ("It holds about
// 4.0 GB", "... 984 MB" below 1 GB) is within 5% of the real one, give or take its rounding.
using OvershootProgramTest = FakeDriveProgramTest;

TEST_P(OvershootProgramTest, CopyStopsWithinTheBoundByTheFakesOwnCount)
{
    const DriveCase& drive = GetParam();
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    std::vector<MessageBoxSeen> boxes;
    wxTEST_DIALOG(RunAndWait(kCopyButton), CRecordMessageBox(&boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message.rfind("Contents different !\nData written at ", 0), 0u)
        << boxes[0].message;
    fakedrive::ExpectWithinTheBound(drive, *m_drive);
    const std::string holds = "It holds about ";
    const size_t at = boxes[0].message.find(holds);
    ASSERT_NE(at, std::string::npos) << boxes[0].message;
    char* unit = nullptr;
    const double figure = std::strtod(boxes[0].message.c_str() + at + holds.size(), &unit);
    const bool inGB = std::strncmp(unit, " GB", 3) == 0;
    ASSERT_TRUE(inGB || std::strncmp(unit, " MB", 3) == 0) << boxes[0].message;
    // A tenth of a GB of 2^30 bytes, or a whole MB of 2^20 below 1 GB.
    const double unitBytes = static_cast<double>(inGB ? fakedrive::kGiB : fakedrive::kMiB);
    RecordProperty("holdsMiB", std::to_string(figure * unitBytes / fakedrive::kMiB));
    EXPECT_NEAR(figure * unitBytes, static_cast<double>(drive.realBytes),
                0.05 * static_cast<double>(drive.realBytes) + 0.05 * fakedrive::kGiB)
        << boxes[0].message;
}

INSTANTIATE_TEST_SUITE_P(Drives, OvershootProgramTest,
                         testing::ValuesIn(fakedrive::kOvershootDriveCases),
                         fakedrive::OvershootCaseName);

// exFAT and NTFS sticks through their FUSE drivers, which read the device through the block
// device's cache: as root the program drops it, so the good drive passes and the fakes fail.
using FuseDriveProgramTest = FakeDriveProgramTest;

TEST_P(FuseDriveProgramTest, CompareGivesTheVerdictOfTheDrive)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    const MessageBoxSeen box = CopyThenCompare();
    size_t files = 0;
    const uint64_t bytes = TestFilesBytes(&files);
    ASSERT_EQ(files, 1u);
    ASSERT_GT(bytes, GetParam().claimedBytes / 2);
    ExpectVerdictOfTheDrive(GetParam().kind, box, bytes, files);
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, FuseDriveProgramTest,
                         testing::ValuesIn(fakedrive::kFuseDriveCases), fakedrive::DriveCaseName);

// Worn-out flash: the read of what it lost fails. The error comes from the read-ahead, on
// another thread than the worker's, and must still reach the user as an "Error" naming the
// file and where the read failed, with no verdict.
using FailingDriveProgramTest = FakeDriveProgramTest;

TEST_P(FailingDriveProgramTest, AReadErrorIsAnErrorNamingTheOffset)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    const MessageBoxSeen box = CopyThenCompare();
    const std::string failed = "Could not read " + m_drive->MountPoint() + "/TESTDATA.XXX at byte ";
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.message.rfind(failed, 0), 0u) << box.message;
    EXPECT_NE(box.message.find(std::string(": ") + strerror(EIO) + "."), std::string::npos)
        << box.message;
}

INSTANTIATE_TEST_SUITE_P(Drives, FailingDriveProgramTest,
                         testing::Values(DriveCase{Kind::Fail, 64 * fakedrive::kMiB,
                                                   16 * fakedrive::kMiB}),
                         fakedrive::DriveCaseName);

// Drives whose nine tenths do not fit in one file. The fakes keep 4.5 GiB, more than the
// 4 GiB of TESTDATA.XXX alone, which they would pass: only the numbered files behind it run
// past what they really hold. Each case writes nine tenths of its claimed size once and reads
// them back once (about 4.5 GiB for the good drive, 5.4 GiB for each fake), held in
// fakeflash's memory: the slowest tests of the suite, about a minute each on an idle 2-core
// machine.
using FakeLargeDriveProgramTest = FakeDriveProgramTest;

TEST_P(FakeLargeDriveProgramTest, EveryFileIsCheckedAndTheIntactShareShown)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    const MessageBoxSeen box = CopyThenCompare();
    size_t files = 0;
    const uint64_t bytes = TestFilesBytes(&files);
    struct stat st;
    ASSERT_EQ(stat((m_drive->MountPoint() + "/TESTDATA.XXX").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4294967295);
    EXPECT_GE(files, 2u);
    // A good drive gets the whole nine tenths; the samples read while writing stop a fake soon
    // after what it really holds.
    if (GetParam().kind == Kind::Good) {
        EXPECT_GT(bytes, GetParam().claimedBytes * 8 / 10);
    } else {
        EXPECT_LE(bytes, GetParam().realBytes + kEarlyStopBoundBytes);
    }
    ExpectVerdictOfTheDrive(GetParam().kind, box, bytes, files);
}

INSTANTIATE_TEST_SUITE_P(Drives, FakeLargeDriveProgramTest,
                         testing::ValuesIn(fakedrive::kLargeDriveCases), fakedrive::DriveCaseName);

// A drive of honest size that keeps its newest writes in its own RAM and loses them when
// unplugged. Copy, unplug, plug back in, select it again, Compare: the window gives the
// drive's verdict with the line that says it lost data written to it, never "a run was cut
// off" (the program recorded that Copy ended).
using CachedDriveProgramTest = FakeDriveProgramTest;

TEST_P(CachedDriveProgramTest, WritesLostAtTheReplugAreTheDrivesVerdict)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    ASSERT_NO_FATAL_FAILURE(CopyToTheReplugStep());
    std::vector<MessageBoxSeen> boxes;
    ASSERT_NO_THROW(m_drive->Replug());
    ASSERT_GT(m_drive->ReadCount().lost, 0u) << "the unplug lost nothing";
    // The window sees the drive go and come back, as after a real replug, and selects it
    // again by itself.
    PumpUntil([] { return false; }, 1500);
    const int item = FakeDriveItem();
    ASSERT_NE(item, wxNOT_FOUND);
    EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), item) << "the written drive selected again";
    EXPECT_EQ(m_dlg->m_staticStatus->GetLabel(), "Replug");
    wxTEST_DIALOG(RunAndWait(kCompareButton), CRecordMessageBox(&boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Warning");
    EXPECT_EQ(boxes[0].message.rfind("Contents different !\n", 0), 0u) << boxes[0].message;
    EXPECT_NE(boxes[0].message.find(": the drive lost data written to it. Some fake drives keep "
                                    "the newest writes in their own memory"),
              std::string::npos)
        << boxes[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Cached, CachedDriveProgramTest,
    testing::Values(DriveCase{Kind::Good, 64 * fakedrive::kMiB, 64 * fakedrive::kMiB,
                              fakedrive::Format::Ext4, 0, fakedrive::kMiB},
                    DriveCase{Kind::Good, 512 * fakedrive::kMiB, 512 * fakedrive::kMiB,
                              fakedrive::Format::ExFat, 0, 256 * fakedrive::kMiB}),
    fakedrive::DriveCaseName);

// A set of files whose last one is gone before Compare: the map of the run knows it, so the
// window fails the check and names the file, instead of passing on the files left.
using LargeGoodDriveProgramTest = FakeDriveProgramTest;

TEST_P(LargeGoodDriveProgramTest, TheLastFileOfASetGoneFailsTheCheck)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    ASSERT_NO_FATAL_FAILURE(CopyToTheReplugStep());
    std::vector<MessageBoxSeen> boxes;
    size_t files = 0;
    TestFilesBytes(&files);
    ASSERT_GE(files, 2u) << "not a set";
    const std::string last =
        TestFilePath(m_drive->MountPoint() + "/TESTDATA.XXX", static_cast<unsigned>(files - 1));
    ASSERT_EQ(::unlink(last.c_str()), 0) << last;
    wxTEST_DIALOG(RunAndWait(kCompareButton), CRecordMessageBox(&boxes));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Warning");
    EXPECT_EQ(boxes[0].message.rfind("Contents different !\n", 0), 0u) << boxes[0].message;
    EXPECT_NE(
        boxes[0].message.find(TestFileName(static_cast<unsigned>(files - 1)) + " is missing."),
        std::string::npos)
        << boxes[0].message;
}

INSTANTIATE_TEST_SUITE_P(Drives, LargeGoodDriveProgramTest,
                         testing::Values(fakedrive::kLargeDriveCases[0]), fakedrive::DriveCaseName);

}  // namespace
