// The Windows program's half of the fake-drive test under Wine (wine_test.cpp is the Linux
// half, which makes the drive, maps a drive letter of its own Wine prefix to it and runs this
// twice). The real dialog on the machine's drives, as Wine shows them: select the letter named
// by TALLYVANE_WINE_DRIVE, then Copy, or Compare and print the box it showed for the Linux
// half to judge. Two starts of the program, as a user unplugs the stick and plugs it in again
// between the two.
#include <wx/choice.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "platform/drives.h"
#include "res/resource.h"
#include "tests/fakedrive/recordbox.h"
#include "tests/gui/guitest.h"

namespace {

using fakedrive::CRecordAnyBoxes;
using fakedrive::CRecordMessageBox;
using fakedrive::MessageBoxSeen;

// About two seconds each way for a 64 MiB drive here; the margin covers a loaded machine.
constexpr int kRunTimeoutMs = 600000;

// "E" from TALLYVANE_WINE_DRIVE; 0 when it names no letter.
char DriveLetter()
{
    const char* letter = std::getenv("TALLYVANE_WINE_DRIVE");
    if (!letter || letter[0] < 'A' || letter[0] > 'Z' || letter[1] != '\0') return 0;
    return letter[0];
}

// Wine's mount manager, started with the Wine server, makes the prefix's drive letters a
// moment after the program starts: until then GetLogicalDrives names none, and a window
// opened at once lists no drive at all. True once the letter is there, as a user sees the
// stick appear before choosing it.
bool WaitForTheLetter(char letter)
{
    const auto drives = platform::CreateSystemDriveSystem();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((drives->GetLogicalDrives() & (1u << (letter - 'A'))) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The message's line breaks as "\n", so each box is two lines of output.
std::string OneLine(const std::string& text)
{
    std::string line;
    for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

class WineDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_letter = DriveLetter();
        if (!m_letter)
            GTEST_SKIP() << "TALLYVANE_WINE_DRIVE names no drive: run by fakedrive_wine_tests";
        ASSERT_TRUE(WaitForTheLetter(m_letter)) << m_letter << ": never appeared under Wine";
        m_dlg = std::make_unique<CTallyvaneDlg>(nullptr);  // the machine's own drives
        ASSERT_NO_FATAL_FAILURE(ShowAndWait(*m_dlg));
    }
    void TearDown() override { HideAndDestroy(m_dlg); }

    // Selects the drive as a user would. A test that fills the wrong drive fills the machine's
    // own disk: with the fake drive typed removable, the list offers removable drives only, so
    // neither C: (the prefix) nor Z: (the Linux root) may even be listed.
    void SelectTheDrive()
    {
        const wxChoice& combo = *m_dlg->m_comboDrive;
        std::string items;
        int index = wxNOT_FOUND;
        for (unsigned i = 0; i < combo.GetCount(); ++i) {
            const wxString item = combo.GetString(i);
            items += " [" + item.utf8_string() + "]";
            if (item[0] == m_letter) index = static_cast<int>(i);
        }
        ASSERT_TRUE(g_removableOnly) << "no removable drive:" << items;
        ASSERT_EQ(items.find("[C:"), std::string::npos) << items;
        ASSERT_EQ(items.find("[Z:"), std::string::npos) << items;
        ASSERT_NE(index, wxNOT_FOUND) << m_letter << ": is not listed:" << items;
        SelectDrive(*m_dlg, index);
        ASSERT_EQ(m_dlg->m_drive, m_letter - 'A');
    }

    // Presses Copy or Compare and waits until the run has ended. The selected drive was
    // checked before; a job path that is not on it all the same stops the run at once.
    void RunAndWait(int id)
    {
        ASSERT_EQ(m_dlg->m_drive, m_letter - 'A');
        // The pressed button stays enabled as the run's Stop; the drive list does not.
        wxWindow* copy = m_dlg->m_comboDrive;
        ASSERT_NO_FATAL_FAILURE(Click(*m_dlg, id));
        ASSERT_FALSE(copy->IsEnabled()) << "button " << id << " started nothing";
        const std::string& path =
            id == IDC_TEST_COPY ? m_dlg->m_writeJob.path : m_dlg->m_checkJob.path;
        const auto ended = [&] { return m_dlg->m_worker.m_running == 0 && copy->IsEnabled(); };
        if (path.rfind(std::string(1, m_letter) + ":\\", 0) != 0) {
            m_dlg->m_worker.RequestStop();
            PumpUntil(ended, kRunTimeoutMs);
            FAIL() << "button " << id << " ran on " << path << ", not on " << m_letter << ":";
        }
        ASSERT_TRUE(PumpUntil(ended, kRunTimeoutMs))
            << "button " << id << " did not finish in time";
    }

    char m_letter = 0;
    std::unique_ptr<CTallyvaneDlg> m_dlg;
};

TEST_F(WineDriveTest, Copy)
{
    ASSERT_NO_FATAL_FAILURE(SelectTheDrive());
    // The box of the next step, as the fakes take every write without complaint; or, when the
    // samples Copy read while writing proved a loss, the verdict at once, printed as Compare's is.
    std::vector<MessageBoxSeen> boxes;
    {
        CRecordAnyBoxes record(&boxes);
        RunAndWait(IDC_TEST_COPY);
    }
    ASSERT_EQ(boxes.size(), 1u);
    if (!fakedrive::IsCopyDoneBox(boxes[0])) {
        std::printf("verdict caption: %s\nverdict message: %s\nverdict extra: %s\n",
                    boxes[0].caption.c_str(), OneLine(boxes[0].message).c_str(),
                    boxes[0].extra.c_str());
    }
}

TEST_F(WineDriveTest, Compare)
{
    ASSERT_NO_FATAL_FAILURE(SelectTheDrive());
    std::vector<MessageBoxSeen> boxes;
    wxTEST_DIALOG(RunAndWait(IDC_TEST_COMPARE), CRecordMessageBox(&boxes));
    ASSERT_EQ(boxes.size(), 1u);
    std::printf("verdict caption: %s\nverdict message: %s\nverdict extra: %s\n",
                boxes[0].caption.c_str(), OneLine(boxes[0].message).c_str(),
                boxes[0].extra.c_str());
}

}  // namespace
