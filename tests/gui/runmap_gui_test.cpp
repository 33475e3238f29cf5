// The map of a run from the window: the verdict box's "Show map" and the menu's "Show map..."
// open the view on the run whose result stands, drawn from the run's own map.
#include <wx/dcmemory.h>
#include <wx/menu.h>

#include <vector>

#include "report/svgpicture.h"
#include "tests/gui/captestgui.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// A 36,000,000-byte test file (35 stretches of 1 MiB, the last short), altered after the Copy:
// stretches 10 to 12 zeroed (lost), one byte of stretch 20 flipped (changed).
constexpr uint64_t kTestBytes = 36'000'000;
StretchClass KnownClass(size_t stretch)
{
    return stretch >= 10 && stretch < 13 ? StretchClass::Lost
           : stretch == 20               ? StretchClass::Changed
                                         : StretchClass::Intact;
}

// The cells of the known map where the view draws them, at a few sizes: each cell's centre
// is that cell (CellAt), painted in the colour of its class.
void ExpectTheKnownMap(CRunViewDlg& view)
{
    const CRunViewPanel& panel = *view.Panel();
    const CRunPicture& picture = panel.Picture();
    ASSERT_EQ(picture.cells.size(), 35u);
    EXPECT_EQ(picture.cellBytes, kMiB);
    EXPECT_EQ(picture.testedBytes, kTestBytes);
    EXPECT_FALSE(picture.writeSpeed.empty()) << "the map keeps the write's speed";
    EXPECT_FALSE(picture.readSpeed.empty());
    for (const wxSize size : {wxSize(960, 760), wxSize(1920, 1520)}) {
        SCOPED_TRACE(testing::Message() << size.x << "x" << size.y);
        wxBitmap bitmap(size, 24);
        {
            wxMemoryDC dc(bitmap);
            panel.Render(dc, size, false);
        }
        const wxImage image = bitmap.ConvertToImage();
        for (size_t i = 0; i < picture.cells.size(); ++i) {
            const wxRect cell = panel.CellRect(size, i);
            const wxPoint centre(cell.x + cell.width / 2, cell.y + cell.height / 2);
            ASSERT_EQ(panel.CellAt(size, centre), static_cast<int>(i));
            EXPECT_EQ(picture.cells[i].kind, KnownClass(i)) << "cell " << i;
            const wxColour expected(PictureColour(KnownClass(i)));
            const wxColour drawn(image.GetRed(centre.x, centre.y),
                                 image.GetGreen(centre.x, centre.y),
                                 image.GetBlue(centre.x, centre.y));
            EXPECT_EQ(drawn.GetRGB(), expected.GetRGB()) << "cell " << i;
        }
    }
}

// A box with OK and "Show map", whatever its text (recorded), answered with "Show map" or OK.
class CAnswerMapBox : public wxExpectModalBase<wxMessageDialog, CAnswerMapBox> {
public:
    CAnswerMapBox(wxString* text, bool pressShowMap) : m_text(text), m_press(pressShowMap) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        *m_text = dialog->GetMessage();
        EXPECT_EQ(dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxHELP),
                  wxOK | wxHELP);
        EXPECT_EQ(dialog->GetHelpLabel(), kShowMap);
        return m_press ? wxID_HELP : wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "a verdict box with Show map"; }

private:
    wxString* m_text;
    bool m_press;
};

class RunMapGuiTest : public CapacityTestGuiTest {
protected:
    void SetUp() override
    {
        ServeAsDriveE(m_dir, 40'000'000);
        m_drives.m_drives['F'] = {
            platform::DRIVE_REMOVABLE,   40'000'000, 64ull << 20, 40'000'000, m_other.Path(),
            FolderDevice(m_other.Path())};
    }

    // The item as the user finds it: in the real system menu on Windows, in the context menu
    // that stands in for it on GTK.
    bool ShowMapEnabled() const
    {
#ifdef __WXMSW__
        HMENU menu = ::GetSystemMenu(static_cast<HWND>(m_dlg->GetHWND()), FALSE);
        const UINT state = ::GetMenuState(menu, IDM_SHOWMAP, MF_BYCOMMAND);
        return menu != nullptr && state != static_cast<UINT>(-1) && (state & MF_GRAYED) == 0;
#else
        const wxMenuItem* item = m_dlg->GetSystemMenu().FindItem(IDM_SHOWMAP);
        return item != nullptr && item->IsEnabled();
#endif
    }

    // Copy, then the known alterations on the drive.
    void CopyAndAlter()
    {
        ASSERT_NO_FATAL_FAILURE(Copy());
        std::vector<char> file = ReadAll<std::vector<char>>(m_testFile);
        ASSERT_EQ(file.size(), kTestBytes);
        std::fill(file.begin() + 10 * kMiB, file.begin() + 13 * kMiB, 0);
        file[20 * kMiB + 100] ^= 1;
        WriteAll(m_testFile, file);
    }

    testsupport::CTempFolder m_other;  // drive F:
};

TEST_F(RunMapGuiTest, ShowMapInTheVerdictBoxOpensTheViewOfTheRunsMap)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_FALSE(ShowMapEnabled()) << "no run yet";
    ASSERT_NO_FATAL_FAILURE(CopyAndAlter());
    EXPECT_FALSE(ShowMapEnabled()) << "a Copy that wrote its set has no map to show";

    wxString text;
    wxTEST_DIALOG(RunAndWait(IDC_TEST_COMPARE), CAnswerMapBox(&text, true),
                  CInspectRunView(ExpectTheKnownMap));
    // The verdict box's text is the verdict's, first line first.
    EXPECT_EQ(text.BeforeFirst('\n'), "Contents different !");
    EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(), text);

    // While the result stands, the menu shows the same map again.
    EXPECT_TRUE(ShowMapEnabled());
    wxTEST_DIALOG(EXPECT_TRUE(m_dlg->OnSysCommand(IDM_SHOWMAP, 0)),
                  CInspectRunView(ExpectTheKnownMap));

    // Another drive selected: the result, and its map, are gone.
    ASSERT_NE(DriveItemOf(*m_dlg, m_other.Path()), wxNOT_FOUND);
    SelectDrive(*m_dlg, DriveItemOf(*m_dlg, m_other.Path()));
    EXPECT_FALSE(ShowMapEnabled());
    EXPECT_FALSE(m_dlg->HasRunMap());
    SelectDrive(*m_dlg, DriveItemOf(*m_dlg, m_dir));
    EXPECT_FALSE(ShowMapEnabled()) << "gone for good, not hidden";
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        EXPECT_TRUE(m_dlg->OnSysCommand(IDM_SHOWMAP, 0)) << "the command is the window's";
    }
}

TEST_F(RunMapGuiTest, ANewRunEndsTheMapOfTheLastOne)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(CopyAndAlter());
    // Answered OK: the view does not open (it would be a dialog no one expects).
    wxString first;
    wxTEST_DIALOG(RunAndWait(IDC_TEST_COMPARE), CAnswerMapBox(&first, false));
    EXPECT_TRUE(ShowMapEnabled());

    Click(IDC_TEST_COMPARE);
    EXPECT_FALSE(ShowMapEnabled()) << "while the next run goes";
    {
        // The command reaches the window and opens nothing.
        CGuiTestModalHook noView(__FILE__, __LINE__, __func__);
        EXPECT_TRUE(m_dlg->OnSysCommand(IDM_SHOWMAP, 0));
    }
    wxString second;
    wxTEST_DIALOG(ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000)),
                  CAnswerMapBox(&second, false));
    EXPECT_EQ(second, first);
    EXPECT_TRUE(ShowMapEnabled()) << "the new run's own map";

    // A Copy leaves no map to show: the step to Compare stands instead.
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_FALSE(ShowMapEnabled());
    EXPECT_FALSE(m_dlg->HasRunMap());
}

}  // namespace
