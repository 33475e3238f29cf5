// Making a fake drive safe to use, through the window: the menu's item greyed until a verdict
// names a usable size; after the probe's verdict, the shrink from the verdict box asked No
// writes nothing, the item chosen with another drive selected starts nothing; asked Yes, the
// disk gets one partition inside its real flash, the window runs Copy on the new filesystem,
// and its Compare ends with the shrink's last words.
#include <sys/stat.h>

#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/fakedrive/devicedigest.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/recordbox.h"
#include "tests/fakedrive/windowondrive.h"
#include "tests/gui/guitest.h"
#include "tests/support/prerequisite.h"

namespace {

using fakedrive::CFakeDrive;
using fakedrive::DeviceDigest;
using fakedrive::Kind;
using fakedrive::kMiB;
using fakedrive::MessageBoxSeen;

// Probes, the shrink and runs of some hundred MB on a loaded machine.
constexpr int kRunTimeoutMs = 600000;

// Every message box is recorded instead of shown; a question (Yes and No) takes the next of
// the answers given, a box with OK is answered OK, or with its extra button once PressExtra
// was called. Any other dialog fails the test.
class CAnswerBoxes : public wxModalDialogHook {
public:
    explicit CAnswerBoxes(std::vector<MessageBoxSeen>* seen) : m_seen(seen) { Register(); }
    ~CAnswerBoxes() override { Unregister(); }

    void Answer(int answer) { m_answers.push_back(answer); }
    // Done when a question comes, before it is answered.
    std::function<void()> m_onQuestion;
    void PressExtra() { m_pressExtra = true; }
    std::vector<std::string> m_questions;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dynamic_cast<CTallyvaneDlg*>(dialog)) return wxID_NONE;
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        if (box == nullptr) {
            ADD_FAILURE() << "a dialog other than a message box: " << dialog->GetTitle();
            return wxID_CANCEL;
        }
        const long style = box->GetMessageDialogStyle();
        if ((style & wxYES_NO) == 0) {
            const bool extra = (style & wxHELP) != 0;
            m_seen->push_back({box->GetMessage().utf8_string(), box->GetCaption().utf8_string(),
                               extra ? box->GetHelpLabel().utf8_string() : ""});
            const bool press = extra && m_pressExtra;
            if (press) m_pressExtra = false;
            return press ? wxID_HELP : wxID_OK;
        }
        m_questions.push_back(box->GetMessage().utf8_string());
        if (m_onQuestion) m_onQuestion();
        if (m_answers.empty()) {
            ADD_FAILURE() << "a question no answer was given for: " << m_questions.back();
            return wxID_NO;
        }
        const int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    }
    void Exit(wxDialog*) override {}

private:
    std::vector<MessageBoxSeen>* m_seen;
    std::deque<int> m_answers;
    bool m_pressExtra = false;
};

std::string FirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The partitions the kernel shows of `device`: their count, and where the first one ends.
int PartitionCount(const std::string& device, uint64_t* startBytes, uint64_t* endBytes)
{
    const std::filesystem::path sys =
        std::filesystem::path("/sys/block") / std::filesystem::path(device).filename();
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
        const std::string number = FirstLine(entry.path() / "partition");
        if (number.empty()) continue;
        ++count;
        if (number != "1") continue;
        *startBytes = std::stoull(FirstLine(entry.path() / "start")) * 512;
        *endBytes = *startBytes + std::stoull(FirstLine(entry.path() / "size")) * 512;
    }
    return count;
}

// A wrap fake of a size no power of two, 1300 MiB claimed and 500 kept, formatted ext4, in the
// window's list of the machine's own drives (see CWindowOnDrive). The window makes exFAT: this
// machine's kernel mounts no FAT.
class ShrinkProgramTest : public testing::Test {
protected:
    static constexpr uint64_t kClaimed = 1300 * kMiB;
    static constexpr uint64_t kReal = 500 * kMiB;

    void SetUp() override
    {
        SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
        SKIP_OR_FAIL_ON_CI(fakedrive::MissingFormatTool(fakedrive::Format::ExFat));
        fakedrive::DriveOptions options;
        options.partitionScan = true;  // the kernel shows the new table's partition
        m_drive = std::make_unique<CFakeDrive>(Kind::Wrap, kClaimed, kReal, options);
        ASSERT_NO_FATAL_FAILURE(m_window.Open(*m_drive));
        if (IsSkipped()) return;
        m_dlg = m_window.dlg.get();
        m_dlg->m_shrinkFilesystem = ShrinkFilesystem::ExFat;
    }

    void TearDown() override
    {
        m_window.Close();
        // The shrink unmounted the drive's old filesystem: its undo has nothing to unmount.
        if (m_drive) m_drive->Remove();
    }

    // The fake drive picked in the list. Other drives come and go meanwhile (the mount table is
    // the machine's), so its item is looked up each time.
    void SelectFakeDrive()
    {
        const int item = DriveItemOf(*m_dlg, m_drive->MountPoint());
        ASSERT_NE(item, wxNOT_FOUND) << "the list no longer offers the fake drive";
        SelectDrive(*m_dlg, item);
    }

    bool ShrinkOffered() const
    {
        const wxMenuItem* item = m_dlg->GetSystemMenu().FindItem(IDM_SHRINK);
        return item != nullptr && item->IsEnabled();
    }

    // Runs `command` from the menu and pumps until the runs have ended and `boxes` boxes were
    // shown in all.
    void RunCommand(unsigned command, const std::vector<MessageBoxSeen>& seen, size_t boxes)
    {
        EXPECT_TRUE(m_dlg->OnSysCommand(command, 0));
        EXPECT_TRUE(PumpUntil([&] { return seen.size() >= boxes && !m_dlg->IsWorkerBusy(); },
                              kRunTimeoutMs))
            << "the run did not end with a box";
        ASSERT_EQ(seen.size(), boxes) << (seen.empty() ? "" : seen.back().message);
    }

    std::unique_ptr<CFakeDrive> m_drive;
    fakedrive::CWindowOnDrive m_window;
    CTallyvaneDlg* m_dlg = nullptr;  // the window's
};

TEST_F(ShrinkProgramTest, FromTheProbesVerdictToADriveThatHoldsWhatItOffers)
{
    EXPECT_FALSE(ShrinkOffered()) << "offered before any verdict";
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    std::vector<MessageBoxSeen> boxes;
    CAnswerBoxes answers(&boxes);

    // The probe's verdict box offers the shrink; asked No, it writes nothing and the offer
    // stands.
    answers.Answer(wxID_YES);  // the probe's question
    answers.PressExtra();
    answers.Answer(wxID_NO);
    ASSERT_NO_FATAL_FAILURE(RunCommand(IDM_PROBE, boxes, 2));
    EXPECT_EQ(boxes[0].message.rfind("The drive holds about ", 0), 0u) << boxes[0].message;
    ASSERT_EQ(boxes[0].extra, "Make safe...") << "the verdict box does not offer the shrink";
    ASSERT_EQ(answers.m_questions.size(), 2u) << boxes[1].message;
    const std::string& question = answers.m_questions[1];
    EXPECT_EQ(question.rfind("Shrink " + m_drive->LoopDevice() + ", ", 0), 0u) << question;
    EXPECT_NE(question.find("to one exFAT partition of "), std::string::npos) << question;
    EXPECT_NE(question.find("Everything on the drive is erased"), std::string::npos) << question;
    EXPECT_EQ(boxes[1].message.rfind("Not shrunk: nothing was written.", 0), 0u)
        << boxes[1].message;
    EXPECT_EQ(DeviceDigest(m_drive->LoopDevice()), m_window.before);
    EXPECT_TRUE(ShrinkOffered()) << "the menu does not offer it after the verdict";

    // Chosen with another drive selected, it says so and starts nothing.
    const auto* list = wxStaticCast(m_dlg->FindWindow(IDC_DRIVE), wxChoice);
    ASSERT_GT(list->GetCount(), 1u) << "no other drive in the list";
    const int other = DriveItemOf(*m_dlg, m_drive->MountPoint()) == 0 ? 1 : 0;
    SelectDrive(*m_dlg, other);
    const std::string otherItem = WholeDriveItem(*m_dlg, other);
    EXPECT_TRUE(m_dlg->OnSysCommand(IDM_SHRINK, 0));
    EXPECT_FALSE(m_dlg->IsWorkerBusy());
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].message, "The selected drive, " + otherItem +
                                    ", is not the drive the last verdict was about: select that "
                                    "drive to make it safe to use. Nothing was done.");
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());

    // Asked Yes: the new partition, then Copy on its filesystem, up to its replug step.
    answers.Answer(wxID_YES);
    ASSERT_NO_FATAL_FAILURE(RunCommand(IDM_SHRINK, boxes, 4));
    EXPECT_TRUE(fakedrive::IsCopyDoneBox(boxes[3])) << boxes[3].message;
    uint64_t start = 0, end = 0;
    EXPECT_EQ(PartitionCount(m_drive->LoopDevice(), &start, &end), 1);
    EXPECT_EQ(start, kMiB);
    EXPECT_LE(end, kReal) << "the partition must end inside the real flash";
    EXPECT_GE(end, kReal * 9 / 10) << "and take most of it";
    const std::string mounted = m_dlg->m_shrinkMount.mountPoint;
    EXPECT_EQ(list->GetSelection(), DriveItemOf(*m_dlg, mounted))
        << "Copy ran on another drive than the new filesystem at " << mounted;
    EXPECT_FALSE(ShrinkOffered()) << "the disk the verdict was about holds something else now";

    // The user's Compare of it ends with the shrink's last words, and its mount is let go.
    Click(*m_dlg, IDC_TEST_COMPARE);
    EXPECT_TRUE(PumpUntil([&] { return boxes.size() >= 5 && !m_dlg->IsWorkerBusy(); },
                          kRunTimeoutMs));
    ASSERT_EQ(boxes.size(), 5u);
    const std::string& verdict = boxes[4].message;
    EXPECT_EQ(verdict.rfind("Compare OK (", 0), 0u) << verdict;
    EXPECT_NE(verdict.find("\nWrote a new partition table with one exFAT partition, " +
                           m_drive->LoopDevice() + "p1, of "),
              std::string::npos)
        << verdict;
    const std::string last = verdict.substr(verdict.rfind('\n') + 1);
    EXPECT_EQ(last, "The drive now holds " +
                        std::to_string(m_dlg->m_shrinkMount.filesystemBytes / kMiB) +
                        " MB, and all of it works.")
        << verdict;
    EXPECT_EQ(boxes[4].caption, "Message") << verdict;
    struct stat folder {};
    EXPECT_NE(stat(mounted.c_str(), &folder), 0) << "the private mount's folder is still there";
}

// The window closed while the shrink's question is open: the answer, Yes as it may be, counts
// as No, nothing is written, and the window closes once the run has ended.
TEST_F(ShrinkProgramTest, ClosingTheWindowAtTheQuestionWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    std::vector<MessageBoxSeen> boxes;
    CAnswerBoxes answers(&boxes);
    answers.Answer(wxID_YES);  // the probe's question
    ASSERT_NO_FATAL_FAILURE(RunCommand(IDM_PROBE, boxes, 1));
    ASSERT_TRUE(ShrinkOffered()) << boxes[0].message;

    answers.m_onQuestion = [&] { m_dlg->Close(); };
    answers.Answer(wxID_YES);
    EXPECT_TRUE(m_dlg->OnSysCommand(IDM_SHRINK, 0));
    EXPECT_TRUE(
        PumpUntil([&] { return !m_dlg->IsShown() && !m_dlg->IsWorkerBusy(); }, kRunTimeoutMs))
        << "the window did not close";
    EXPECT_EQ(answers.m_questions.size(), 2u);
    EXPECT_EQ(boxes.size(), 1u) << "a closing window shows no more boxes";
    EXPECT_EQ(m_dlg->m_shrinkResult.status, CShrinkResult::Status::Refused)
        << m_dlg->m_shrinkResult.message;
    EXPECT_FALSE(m_dlg->m_shrinkResult.written);
    EXPECT_EQ(DeviceDigest(m_drive->LoopDevice()), m_window.before);
}

// The window closed after the shrink, before the new filesystem's Compare: the private mount it
// made goes with the window.
TEST_F(ShrinkProgramTest, ClosingBeforeTheCompareLetsTheNewMountGo)
{
    ASSERT_NO_FATAL_FAILURE(SelectFakeDrive());
    std::vector<MessageBoxSeen> boxes;
    CAnswerBoxes answers(&boxes);
    answers.Answer(wxID_YES);  // the probe's question
    answers.Answer(wxID_YES);  // the shrink's
    ASSERT_NO_FATAL_FAILURE(RunCommand(IDM_PROBE, boxes, 1));
    ASSERT_NO_FATAL_FAILURE(RunCommand(IDM_SHRINK, boxes, 2));
    EXPECT_TRUE(fakedrive::IsCopyDoneBox(boxes[1])) << boxes[1].message;
    const CShrinkMount mount = m_dlg->m_shrinkMount;
    ASSERT_TRUE(mount.privateFolder) << mount.mountPoint;

    m_window.Close();
    struct stat folder {};
    EXPECT_NE(stat(mount.mountPoint.c_str(), &folder), 0) << "still there: " << mount.mountPoint;
}

}  // namespace
