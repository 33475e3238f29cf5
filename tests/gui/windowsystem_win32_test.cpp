// The dialog in the Windows window system: "&About" and the probe in the real system menu,
// window commands and device changes reaching the dialog through its window procedure.
#include <wx/choice.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

#include "dialog/aboutdlg.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

#include <windows.h>
#include <dbt.h>

namespace {

class WindowSystemTest : public CMainDialogFixture<> {
protected:
    void SetUp() override
    {
        m_drives.m_drives['E'] = {
            platform::DRIVE_REMOVABLE, 1u << 30, 2u << 30, 1u << 30, "E:\\", 42};
        Open();
    }

    HWND Window() const { return static_cast<HWND>(m_dlg->GetHWND()); }
};

TEST_F(WindowSystemTest, TheSystemMenuEndsWithASeparatorShowMapAboutTheProbeAndTheShrink)
{
    HMENU menu = GetSystemMenu(Window(), FALSE);
    ASSERT_NE(menu, nullptr);
    const int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 6) << "the system's own commands, the separator, Show map, About, the probe "
                           "and the shrink";

    struct Command {
        int fromEnd;
        unsigned id;
        const wchar_t* label;
    };
    for (const Command& c : {Command{4, IDM_SHOWMAP, L"Show &map..."},
                             Command{3, IDM_ABOUTBOX, L"&About"},
                             Command{2, IDM_PROBE, L"&Probe the drive..."},
                             Command{1, IDM_SHRINK, L"Make the drive &safe to use..."}}) {
        EXPECT_EQ(GetMenuItemID(menu, count - c.fromEnd), c.id);
        wchar_t label[64] = {};
        GetMenuStringW(menu, count - c.fromEnd, label, 64, MF_BYPOSITION);
        EXPECT_EQ(std::wstring(label), c.label);
    }
    // No run has ended in this window: there is no map to show, nor a verdict that named a
    // usable size for a drive to be made safe to use.
    EXPECT_TRUE(GetMenuState(menu, count - 4, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_TRUE(GetMenuState(menu, count - 1, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_TRUE(GetMenuState(menu, count - 5, MF_BYPOSITION) & MF_SEPARATOR);
    // Added once: the item before the separator is the system's.
    for (unsigned ours : {IDM_ABOUTBOX, IDM_SHOWMAP, IDM_PROBE, IDM_SHRINK}) {
        EXPECT_NE(GetMenuItemID(menu, count - 6), ours);
    }
    // GTK's stand-in stays empty here.
    EXPECT_EQ(m_dlg->GetSystemMenu().GetMenuItemCount(), 0u);
}

// WM_SYSCOMMAND through the window procedure: the low four bits are the system's, so 0x10 to
// 0x1F all open the box; other commands do not.
TEST_F(WindowSystemTest, WindowCommandsReachOnSysCommand)
{
    std::vector<wxString> shown;
    CModalCloser<CAboutDlg> closer(
        [&](CAboutDlg& about) { shown.push_back(about.m_staticCompany->GetLabel()); });
    for (unsigned low = 0; low < 16; ++low) {
        EXPECT_EQ(SendMessageW(Window(), WM_SYSCOMMAND, IDM_ABOUTBOX | low, 0), 0);
        EXPECT_EQ(closer.Count(), static_cast<int>(low) + 1) << "command " << (0x10 | low);
    }
    EXPECT_EQ(shown.size(), 16u);

    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    for (unsigned id : {0x0000u, 0x0020u, 0x0110u}) SendMessageW(Window(), WM_SYSCOMMAND, id, 0);
    EXPECT_EQ(closer.Count(), 16);
}

// WM_DEVICECHANGE, whatever its event: granted, and a burst of them rebuilds the drive list
// once, at the refresh timer's tick.
TEST_F(WindowSystemTest, DeviceChangesRebuildTheDriveListOnce)
{
    const int before = m_drives.m_listQueries;
    m_drives.m_drives['F'] = m_drives.m_drives['E'];
    m_drives.m_drives['F'].mountPoint = "F:\\";
    for (WPARAM event : {DBT_DEVICEARRIVAL, DBT_DEVNODES_CHANGED, DBT_DEVICEREMOVECOMPLETE}) {
        EXPECT_EQ(SendMessageW(Window(), WM_DEVICECHANGE, event, 0), TRUE) << event;
    }
    EXPECT_EQ(m_drives.m_listQueries, before) << "no work inside the notification";
    ASSERT_TRUE(PumpUntil([&] { return m_drives.m_listQueries > before; }));
    PumpPending();
    EXPECT_EQ(m_drives.m_listQueries, before + 1);
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), (std::vector<std::string>{"E:", "F:"}));
}

}  // namespace
