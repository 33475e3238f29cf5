// The About box and the command that opens it. The menu that offers the command is the
// system's: about_linux_test.cpp and windowsystem_win32_test.cpp.
#include <wx/stattext.h>

#include <memory>
#include <vector>

#include "dialog/aboutdlg.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

const wxString kMakerLine = "Made by the Tallyvane crew";

class AboutTest : public CMainDialogFixture<> {
protected:
    void SetUp() override { Open(); }
};

// The low four bits of a window command are the system's: 0x10 to 0x1F all mean About.
TEST_F(AboutTest, CommandsDifferingOnlyInTheLowFourBitsOpenIt)
{
    std::vector<wxString> shown;
    CModalCloser<CAboutDlg> closer(
        [&](CAboutDlg& about) { shown.push_back(about.m_staticCompany->GetLabel()); });
    for (unsigned low = 0; low < 16; ++low) {
        m_dlg->OnSysCommand(IDM_ABOUTBOX | low, 0);
        EXPECT_EQ(closer.Count(), static_cast<int>(low) + 1) << "command " << (0x10 | low);
    }
    // A new box each time: the maker line is restored at every opening.
    EXPECT_EQ(shown, std::vector<wxString>(16, kMakerLine));
}

TEST_F(AboutTest, OtherCommandsDoNotOpenIt)
{
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    for (unsigned id : {0x0000u, 0x0020u, 0x0110u, 0xF060u, 0xF020u}) m_dlg->OnSysCommand(id, 0);
}

TEST(AboutBox, ShowsItsTemplateAndEndsWithOk)
{
    CAboutDlg about;
    wxString maker;
    CModalCloser<CAboutDlg> closer(
        [&](CAboutDlg& shown) {
            maker = shown.m_staticCompany->GetLabel();
            EXPECT_EQ(shown.m_staticCompany, shown.FindWindow(IDC_COMPANY));
            // Pressing OK (id 1, the template's) ends the box with that id.
            wxCommandEvent click(wxEVT_BUTTON, IDOK);
            click.SetEventObject(shown.FindWindow(IDOK));
            shown.FindWindow(IDOK)->GetEventHandler()->ProcessEvent(click);
        },
        wxID_CANCEL);
    EXPECT_EQ(about.ShowModal(), IDOK);
    EXPECT_EQ(closer.Count(), 1);
    EXPECT_EQ(maker, kMakerLine);
    EXPECT_LE(maker.length(), 26u);
    EXPECT_EQ(about.GetTitle(), "About");
}

TEST(UnscrambleText, XorsEveryByteWithOneConstant)
{
    const uint8_t zeros[4] = {0, 0, 0, 0};
    uint8_t key[4];
    UnscrambleText(zeros, key, 4);
    EXPECT_NE(key[0], 0);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(key[i], key[0]);

    const uint8_t in[3] = {0x00, 0xFF, 0x5A};
    uint8_t out[3] = {1, 2, 3};
    UnscrambleText(in, out, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], in[i] ^ key[0]);

    uint8_t untouched = 0x77;
    UnscrambleText(in, &untouched, 0);
    EXPECT_EQ(untouched, 0x77);
}

}  // namespace
