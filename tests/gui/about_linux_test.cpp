// The stand-in for the system menu on GTK, which lets programs add nothing to the window
// manager's menu: the dialog's context menu holds the window's commands and About.
#include <wx/menu.h>

#include <iterator>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

class SystemMenuStandInTest : public CMainDialogFixture<> {
protected:
    void SetUp() override { Open(); }
};

TEST_F(SystemMenuStandInTest, HoldsItsCommandsWithTheirIds)
{
    const wxMenu& menu = m_dlg->GetSystemMenu();
    struct Command {
        unsigned id;
        const char* label;
    };
    const Command kCommands[] = {{IDM_SHOWMAP, "Show &map..."},
                                 {IDM_ABOUTBOX, "&About"},
                                 {IDM_PROBE, "&Probe the drive..."},
                                 {IDM_SHRINK, "Make the drive &safe to use..."}};
    ASSERT_EQ(menu.GetMenuItemCount(), std::size(kCommands));
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        const wxMenuItem* item = menu.FindItemByPosition(i);
        EXPECT_EQ(item->GetId(), static_cast<int>(kCommands[i].id)) << kCommands[i].label;
        EXPECT_EQ(item->GetItemLabel(), kCommands[i].label);
    }
    // No run has ended in this window: there is no map to show, nor a verdict that named a
    // usable size for a drive to be made safe to use.
    EXPECT_FALSE(menu.FindItemByPosition(0)->IsEnabled());
    EXPECT_FALSE(menu.FindItemByPosition(3)->IsEnabled());
}

}  // namespace
