// The stand-in for the system menu on GTK, which lets programs add nothing to the window
// manager's menu: the dialog's context menu holds the window's commands and About.
#include <wx/menu.h>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

class SystemMenuStandInTest : public CMainDialogFixture<> {
protected:
    void SetUp() override { Open(); }
};

TEST_F(SystemMenuStandInTest, HoldsShowMapThenAboutWithTheirCommandIds)
{
    const wxMenu& menu = m_dlg->GetSystemMenu();
    ASSERT_EQ(menu.GetMenuItemCount(), 2u);
    const wxMenuItem* about = menu.FindItemByPosition(1);
    EXPECT_EQ(about->GetId(), static_cast<int>(IDM_ABOUTBOX));
    EXPECT_EQ(about->GetItemLabel(), "&About");
    const wxMenuItem* map = menu.FindItemByPosition(0);
    EXPECT_EQ(map->GetId(), static_cast<int>(IDM_SHOWMAP));
    EXPECT_EQ(map->GetItemLabel(), "Show &map...");
    // No run has ended in this window: there is no map to show.
    EXPECT_FALSE(map->IsEnabled());
}

}  // namespace
