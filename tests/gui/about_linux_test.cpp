// The stand-in for the system menu on GTK, which lets programs add nothing to the window
// manager's menu: the dialog's context menu holds the About command.
#include <wx/menu.h>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

class SystemMenuStandInTest : public CMainDialogFixture<> {
protected:
    void SetUp() override { Open(); }
};

TEST_F(SystemMenuStandInTest, HoldsAboutWithItsCommandId)
{
    const wxMenu& menu = m_dlg->GetSystemMenu();
    ASSERT_EQ(menu.GetMenuItemCount(), 1u);
    const wxMenuItem* item = menu.FindItem(IDM_ABOUTBOX);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetItemLabel(), "&About");
}

}  // namespace
