// The block-level probe through the window: "&Probe the drive..." from the window's menu on a
// fake drive selected in its list, the question, the verdict box in the command's words and
// every byte of the disk as before; and at start, the offer to put back what a probe killed
// mid-way left, answered Yes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/choice.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "probe/probejournal.h"
#include "res/resource.h"
#include "tests/fakedrive/cachehome.h"
#include "tests/fakedrive/devicedigest.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/fakedrivetest.h"
#include "tests/fakedrive/recordbox.h"
#include "tests/fakedrive/windowondrive.h"
#include "tests/gui/guitest.h"
#include "tests/support/prerequisite.h"
#include "util/md5.h"
#include "util/numbertext.h"

namespace {

using fakedrive::CCacheHome;
using fakedrive::CFakeDrive;
using fakedrive::CRecordMessageBox;
using fakedrive::DriveCase;
using fakedrive::DeviceDigest;
using fakedrive::Kind;
using fakedrive::kMiB;
using fakedrive::MessageBoxSeen;

// A probe of a 64 MiB drive takes seconds; the margin covers a loaded machine.
constexpr int kProbeTimeoutMs = 300000;

bool IsMountPoint(const std::string& path)
{
    struct stat mounted {};
    struct stat parent {};
    return stat(path.c_str(), &mounted) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           mounted.st_dev != parent.st_dev;
}

// The drive in the window, mounted read-only (see CWindowOnDrive): the digest after the
// probe, which mounts it back with its options, must be the same.
class ProbeProgramTest : public fakedrive::CFakeDriveTest {
protected:
    void SetUp() override
    {
        CFakeDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(m_window.Open(*m_drive));
    }

    void TearDown() override
    {
        m_window.Close();
        CFakeDriveTest::TearDown();
    }

    // The question before the probe of the selected drive.
    wxString Question() const
    {
        return wxString::FromUTF8(
            "Probe the disk of " + WholeDriveItem(*m_window.dlg, m_window.item) +
            "? Its filesystems are unmounted for about a minute while the probe writes a few "
            "thousand blocks over the whole disk and reads them back. What it overwrites is "
            "saved on this computer first and put back at the end.");
    }

    // Mounted back, the journal gone, every byte as before.
    void ExpectTheDriveAsBefore()
    {
        EXPECT_TRUE(IsMountPoint(m_drive->MountPoint())) << "mounted back where it was";
        EXPECT_TRUE(std::filesystem::is_empty(m_window.cache->ProbeFolder()))
            << "the journal is gone";
        EXPECT_EQ(DeviceDigest(m_drive->LoopDevice()), m_window.before);
    }

    fakedrive::CWindowOnDrive m_window;
};

// The first line the verdict box must start with, per kind of drive.
std::regex HeadlineOf(Kind kind)
{
    if (kind == Kind::Good)
        return std::regex(
            "No fake capacity found by the probe: [0-9,]+ blocks over the whole "
            "64 MB came back as written\\. Run Copy and Compare for the full test\\.");
    return std::regex(
        "The drive holds about ([0-9.]+) MB, not 64 MB: data past it is overwritten\\.");
}

TEST_P(ProbeProgramTest, ProbesTheSelectedDriveFromTheMenuAndPutsEveryByteBack)
{
    const DriveCase& drive = GetParam();
    SelectDrive(*m_window.dlg, m_window.item);
    const wxString question = Question();
    std::vector<MessageBoxSeen> boxes;
    bool disabledWhileRunning = false;
    wxTEST_DIALOG(
        {
            EXPECT_TRUE(m_window.dlg->OnSysCommand(IDM_PROBE, 0));
            disabledWhileRunning = m_window.dlg->IsWorkerBusy() &&
                                   !m_window.dlg->FindWindow(IDC_TEST_COPY)->IsEnabled() &&
                                   !m_window.dlg->FindWindow(IDC_TEST_COMPARE)->IsEnabled();
            EXPECT_TRUE(PumpUntil([&] { return !boxes.empty(); }, kProbeTimeoutMs))
                << "no verdict box";
        },
        CExpectQuestion(question, "Probe", wxID_YES), CRecordMessageBox(&boxes));
    EXPECT_TRUE(disabledWhileRunning) << "Copy and Compare stay usable during the probe";
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& text = boxes[0].message;
    const std::string headline = text.substr(0, text.find('\n'));
    std::smatch match;
    EXPECT_TRUE(std::regex_match(headline, match, HeadlineOf(drive.kind))) << text;
    if (drive.kind == Kind::Wrap && match.size() == 2) {
        const double usable = std::stod(match[1].str());
        EXPECT_LE(usable, 16.0) << text;
        EXPECT_GE(usable, 15.0) << text;  // whole MB, rounded down
    }
    EXPECT_EQ(boxes[0].caption, drive.kind == Kind::Good ? "Message" : "Warning") << text;
    EXPECT_NE(text.find("\nEvery block the probe wrote was put back and read back as before.\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(m_window.dlg->FindWindow(IDC_TEST_COPY)->IsEnabled());
    ExpectTheDriveAsBefore();
}

// Closing the window while the probe runs stops it; the window stays until the probe has put
// the blocks back and ended, then closes without a box.
TEST_P(ProbeProgramTest, ClosingTheWindowStopsTheProbeAndWaitsForTheBlocks)
{
    SelectDrive(*m_window.dlg, m_window.item);
    wxTEST_DIALOG(
        {
            EXPECT_TRUE(m_window.dlg->OnSysCommand(IDM_PROBE, 0));
            EXPECT_TRUE(m_window.dlg->IsWorkerBusy());
            m_window.dlg->Close();
            EXPECT_TRUE(m_window.dlg->IsShown()) << "closed before the probe ended";
            EXPECT_TRUE(PumpUntil([&] { return !m_window.dlg->IsShown() && !m_window.dlg->IsWorkerBusy(); },
                                  kProbeTimeoutMs))
                << "the window did not close";
        },
        CExpectQuestion(Question(), "Probe", wxID_YES));
    ASSERT_TRUE(m_window.dlg->m_probeSession.probed) << m_window.dlg->m_probeSession.message;
    EXPECT_EQ(m_window.dlg->m_probeSession.outcome.result, CProbeOutcome::Result::Stopped);
    EXPECT_TRUE(m_window.dlg->m_probeSession.outcome.restored);
    ExpectTheDriveAsBefore();
}

const DriveCase kProbedDrives[] = {
    {Kind::Good, 64 * kMiB, 64 * kMiB},
    {Kind::Wrap, 64 * kMiB, 16 * kMiB},
};

INSTANTIATE_TEST_SUITE_P(Drives, ProbeProgramTest, testing::ValuesIn(kProbedDrives),
                         fakedrive::DriveCaseName);

#ifdef TV_CHECK_PATH
// tallyvane-check --probe of `device`, started with this process's environment.
pid_t StartProbe(const std::string& device)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(TV_CHECK_PATH, TV_CHECK_PATH, "-q", "--probe", device.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

uint64_t JournalSize(const std::string& folder, std::string* path)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        *path = entry.path().string();
        return std::filesystem::file_size(entry.path(), ec);
    }
    return 0;
}

// A probe killed with SIGKILL while it pushes the cache out leaves its journal; the window,
// started next, names the disk and the blocks the journal holds and, on Yes, puts them back on
// its worker: every byte of the disk as before, the journal gone.
TEST(ProbeRestoreOfferTest, PutsBackWhatAKilledProbeLeftOnYes)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    fakedrive::DriveOptions bare;
    bare.format = fakedrive::Format::None;
    CFakeDrive drive(Kind::Wrap, 1200 * kMiB, 450 * kMiB, bare);
    const std::string before = DeviceDigest(drive.LoopDevice());
    ASSERT_FALSE(before.empty());
    CCacheHome cache;

    const pid_t probe = StartProbe(drive.LoopDevice());
    ASSERT_GT(probe, 0);
    std::string journal;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (JournalSize(cache.ProbeFolder(), &journal) < 100 * kMiB &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(probe, SIGKILL);
    int status = 0;
    waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the probe ended before the kill";
    CJournal left;
    std::string problem;
    ASSERT_TRUE(ReadJournal(journal, &left, &problem)) << problem;
    const uint64_t blocks = JournalBlocks(left);
    ASSERT_GT(blocks, 0u);
    ASSERT_NE(DeviceDigest(drive.LoopDevice()), before) << "the probe changed nothing";

    const wxString question =
        wxString::FromUTF8("A probe of " + drive.LoopDevice() + " was cut off before it put back " +
                           GroupThousands(blocks) + " blocks it had changed. Put them back now?");
    auto dialog = std::make_unique<CTallyvaneDlg>(nullptr);
    std::vector<MessageBoxSeen> boxes;
    wxTEST_DIALOG(
        {
            dialog->Show();
            EXPECT_TRUE(PumpUntil([&] { return !boxes.empty() && dialog->m_worker.m_running == 0; },
                                  kProbeTimeoutMs))
                << "no box after the restore";
        },
        CExpectQuestion(question, "Probe", wxID_YES), CRecordMessageBox(&boxes));
    HideAndDestroy(dialog);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, "Put back the " + GroupThousands(blocks) +
                                    " blocks an earlier probe of " + drive.LoopDevice() +
                                    " had changed; the disk reads back as before that probe.");
    EXPECT_EQ(boxes[0].caption, "Message");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before);
}
#endif

}  // namespace
