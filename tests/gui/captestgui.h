// The fixture of the capacity test through the real dialog: a temporary folder served as drive
// E:, where Copy writes TESTDATA.XXX and Compare reads it back and shows the verdict. Used by
// captest_gui_test.cpp and by the tests of Linux-only behaviour in captest_gui_linux_test.cpp.
#pragma once

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>

#include <cstdio>
#include <string>

#include <functional>

#include "dialog/runview.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

using testsupport::FolderDevice;
using testsupport::ReadAll;
using testsupport::WriteAll;

// The verdict's text for a file of `size` bytes (MB = 1,048,576 bytes), with its speed line.
inline std::string CompareOk(uint64_t size)
{
    char text[64];
    std::snprintf(text, sizeof text, "Compare OK (%.2f MB)", size / 1048576.0);
    char proven[128];
    std::snprintf(
        proven, sizeof proven,
        "\nAll %.2f MB of the test came back as written: the drive holds what it offered.",
        size / 1048576.0);
    return text + ("\n" + kAnySpeedLine) + proven;
}

// The view of a run's map (CRunViewDlg), opened modal: `inspect` looks at it, then it is closed.
class CInspectRunView : public wxExpectModalBase<CRunViewDlg, CInspectRunView> {
public:
    explicit CInspectRunView(std::function<void(CRunViewDlg&)> inspect)
        : m_inspect(std::move(inspect))
    {}

protected:
    int OnInvoked(CRunViewDlg* view) const override
    {
        m_inspect(*view);
        return wxID_CANCEL;
    }
    wxString GetDefaultDescription() const override { return "the view of the run's map"; }

private:
    std::function<void(CRunViewDlg&)> m_inspect;
};

// The box after a Copy that wrote its whole set.
inline const std::string kCopyDone =
    "Copy done. Unplug the drive, plug it back in, select it and press Compare.";

class CapacityTestGuiTest : public CMainDialogFixture<> {
protected:
    void SetUp() override { ServeAsDriveE(m_dir, 4'000'000); }

    // Drive E:, removable, at `folder` with `freeToCaller` bytes free for the test to size from.
    void ServeAsDriveE(const std::string& folder, uint64_t freeToCaller)
    {
        m_drives.m_drives.clear();
        m_drives.m_drives['C'] = {
            platform::DRIVE_FIXED, 1ull << 34, 1ull << 35, 1ull << 34, "/", 0};
        m_drives.m_drives['E'] = {
            platform::DRIVE_REMOVABLE, freeToCaller, 64ull << 20, freeToCaller, folder,
            FolderDevice(folder)};
    }

    void Click(int id) { ::Click(*m_dlg, id); }
    bool PanelEnabled() const
    {
        return m_dlg->FindWindow(IDC_TEST_COPY)->IsEnabled() &&
               m_dlg->FindWindow(IDC_TEST_COMPARE)->IsEnabled() && m_dlg->m_comboDrive->IsEnabled();
    }
    std::string Status() const { return m_dlg->m_staticStatus->GetLabel().utf8_string(); }
    std::string Percent() const { return m_dlg->m_staticPercent->GetLabel().utf8_string(); }

    // Presses `button` and pumps until the run has ended and its completion handler has
    // re-enabled the panel (which shows any box in the same handler).
    void RunAndWait(int button)
    {
        Click(button);
        EXPECT_FALSE(PanelEnabled()) << "disabled while the worker runs";
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        EXPECT_EQ(m_dlg->m_worker.m_running, 0);
    }
    // Copy, with no box expected but the one that says the next step.
    void Copy() { RunExpectingBox(IDC_TEST_COPY, kCopyDone, "Message"); }
    // `button`, then exactly one message box with this text and caption.
    void RunExpectingBox(int button, const std::string& text, const std::string& caption)
    {
        wxTEST_DIALOG(RunAndWait(button), CExpectMessageBox(text, caption));
    }
    // The same for a verdict that has the run's map: its box offers "Show map" too.
    void RunExpectingMapBox(int button, const std::string& text, const std::string& caption)
    {
        wxTEST_DIALOG(RunAndWait(button), CExpectMapBox(text, caption));
    }

    // Removed after the dialog has closed (the fixture's TearDown), which ends any run on it.
    testsupport::CTempFolder m_folder;
    const std::string m_dir = m_folder.Path();
    const std::string m_testFile = m_dir + "/TESTDATA.XXX";
};
