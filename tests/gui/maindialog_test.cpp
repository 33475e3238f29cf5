// The main dialog as it opens: the controls of template 102, the compact cut, the centring,
// the focus, timers and device changes.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

// Counts the calls into the panels that the timers drive.
class CCountingDlg : public CTallyvaneDlg {
public:
    using CTallyvaneDlg::CTallyvaneDlg;

    int m_rebuilds = 0;
    int m_elapsedTicks = 0;
    // Holds the timer's state at the latest rebuild. It would be true if the tick handler rebuilt
    // the list first and stopped its timer afterwards.
    bool m_refreshTimerRanAtRebuild = false;

protected:
    // The base version is not called, so a rebuild is only counted and puts no drives in the list.
    // That is why control 1024 can be expected to have an empty text.
    void RefreshDriveList() override
    {
        ++m_rebuilds;
        m_refreshTimerRanAtRebuild = m_timerDriveRefresh.IsRunning();
    }
    void OnElapsedTick() override { ++m_elapsedTicks; }
};

// Each test gets a freshly opened dialog, already initialised, so m_rebuilds stands at 1 when the
// test body begins.
class MainDialogTest : public CMainDialogFixture<CCountingDlg> {
protected:
    void SetUp() override
    {
        // The drive has to be in place before Open(), which hands m_drives to the dialog's
        // constructor and shows the dialog.
        m_drives.m_drives['E'] = {
            platform::DRIVE_REMOVABLE, 1u << 30, 2u << 30, 1u << 30, "/media/stick", 42};
        Open();
    }

    // A missing control is recorded as a failure and the dialog itself is returned in its place,
    // so callers never hold a null reference. A caller that then casts the result to a control
    // type by reference gets std::bad_cast, which also fails the test.
    wxWindow& Control(int id)
    {
        wxWindow* window = m_dlg->FindWindow(id);
        EXPECT_NE(window, nullptr) << "control " << id;
        return window ? *window : *m_dlg;
    }
    // Converts template units with the dialog's own font, so it must be the font the controls were
    // placed with. With base units of 6 x 13, (180, 130) becomes 180 * 6 / 4 = 270 and 130 * 13 /
    // 8 = 211 pixels.
    wxPoint Dlu(int x, int y) const { return m_dlg->ConvertDialogToPixels(wxPoint(x, y)); }
};

enum class Kind { Button, Edit, ReadOnlyEdit, Static, Progress, DropList, Radio };

// What the template says of one control. Only the top left corner is held, so the tests using this
// table do not check sizes.
struct ExpectedControl {
    int id;
    Kind kind;
    const char* text;
    int left, top;  // dialog units
};

// Every control of template 102 that has an id, in template order.
const ExpectedControl kControls[] = {
    {1002, Kind::Button, "...", 385, 55},
    {1003, Kind::Edit, "", 235, 55},
    {1006, Kind::Progress, "Progress1", 215, 175},
    {1007, Kind::Button, "Start", 325, 200},
    {1008, Kind::Static, "Read File", 215, 135},
    {1009, Kind::Static, "", 300, 135},
    {1011, Kind::Static, "00:00:00", 300, 145},
    {1000, Kind::Button, "Stop", 371, 200},
    {1012, Kind::Static, "", 300, 155},
    {1004, Kind::Edit, "", 235, 70},
    {1005, Kind::Button, "...", 385, 70},
    {1017, Kind::DropList, "", 265, 90},
    {1013, Kind::Radio, "Read", 215, 20},
    {1014, Kind::Radio, "Write", 260, 20},
    {1015, Kind::Radio, "Copy", 305, 20},
    {1016, Kind::Radio, "Compare", 355, 20},
    {1023, Kind::Static, "", 300, 165},
    {1024, Kind::DropList, "", 60, 15},
    {1025, Kind::ReadOnlyEdit, "", 60, 30},
    {1026, Kind::ReadOnlyEdit, "", 60, 45},
    {1027, Kind::Progress, "Progress2", 60, 85},
    {1028, Kind::Button, "Copy", 60, 110},
    {1029, Kind::Button, "Compare", 120, 110},
    {1030, Kind::Static, "Progress", 15, 88},
    {1031, Kind::Static, "100%", 147, 88},
    {1032, Kind::Button, "DialogSize", 180, 130},
};

// Push buttons, edits and combo boxes are the tab stops, in template order.
const int kTabOrder[] = {1002, 1003, 1007, 1000, 1004, 1005, 1017,
                         1024, 1025, 1026, 1028, 1029, 1032};

bool HasKind(wxWindow& w, Kind kind)
{
    switch (kind) {
    case Kind::Button:
        return dynamic_cast<wxButton*>(&w) != nullptr;
    case Kind::Edit:
    case Kind::ReadOnlyEdit: {
        auto* edit = dynamic_cast<wxTextCtrl*>(&w);
        // One comparison serves both kinds: an editable field matches Edit, a read-only one
        // matches ReadOnlyEdit, and the other two pairings give false.
        return edit && edit->IsEditable() == (kind == Kind::Edit);
    }
    case Kind::Static:
        return dynamic_cast<wxStaticText*>(&w) != nullptr;
    case Kind::Progress:
        return dynamic_cast<wxGauge*>(&w) != nullptr;
    case Kind::DropList:
        return dynamic_cast<wxChoice*>(&w) != nullptr;
    case Kind::Radio:
        return dynamic_cast<wxRadioButton*>(&w) != nullptr;
    }
    return false;
}

// The content of an edit is its value, not its label, so it has to be read differently from the
// other controls.
wxString TextOf(wxWindow& w)
{
    if (auto* edit = dynamic_cast<wxTextCtrl*>(&w)) return edit->GetValue();
    return w.GetLabel();
}

TEST_F(MainDialogTest, EveryControlOfTheTemplateWithKindTextAndPlace)
{
    EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
    for (const ExpectedControl& c : kControls) {
        // Adds the control's id to every failure in this round, which the comparisons below do not
        // print themselves.
        SCOPED_TRACE(c.id);
        wxWindow& w = Control(c.id);
        EXPECT_TRUE(HasKind(w, c.kind));
        EXPECT_EQ(TextOf(w), c.text);
        EXPECT_EQ(w.GetPosition(), Dlu(c.left, c.top));
    }
}

TEST_F(MainDialogTest, FixedFrameWithMinimiseBoxAndTheTemplateFont)
{
    EXPECT_TRUE(m_dlg->HasFlag(wxMINIMIZE_BOX));
    EXPECT_FALSE(m_dlg->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_FALSE(m_dlg->HasFlag(wxRESIZE_BORDER));
    EXPECT_TRUE(m_dlg->HasFlag(wxDIALOG_NO_PARENT)) << "its own taskbar entry";
    EXPECT_EQ(m_dlg->GetFont().GetFaceName(), "Arial");
    EXPECT_EQ(m_dlg->GetFont().GetPointSize(), 8);
#ifdef __WXGTK__
    // 8-point Arial (Liberation Sans here) gives the base units of 6 x 13 pixels. (Under Wine
    // the font that stands in for Arial is another, and its line is a pixel lower.)
    EXPECT_EQ(m_dlg->ConvertDialogToPixels(wxSize(4, 8)), wxSize(6, 13));
#endif
}

// wxWidgets keeps children in the order they were created and Tab follows that order, so creating
// a control at another place in the dialog's code changes both lists checked here.
TEST_F(MainDialogTest, TemplateOrderIsChildOrderAndTabOrder)
{
    std::vector<int> ids;
    std::vector<int> tabStops;
    size_t children = 0;
    for (wxWindow* child : m_dlg->GetChildren()) {
        ++children;
        // Controls without an id of their own carry a negative one given by wxWidgets. They are
        // counted in children but left out of this list.
        if (child->GetId() > 0) ids.push_back(child->GetId());
        // The template's tab stops, enabled or not: with "Read" chosen the Dst controls are
        // disabled and Tab passes them by.
        if (child->AcceptsFocusFromKeyboard()) tabStops.push_back(child->GetId());
    }
    std::vector<int> expectedIds;
    for (const ExpectedControl& c : kControls) expectedIds.push_back(c.id);
    // The total catches a lost or added control without an id, which the comparison of ids cannot
    // see.
    EXPECT_EQ(children, 44u);  // 26 with an id, 18 without
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(tabStops, std::vector<int>(std::begin(kTabOrder), std::end(kTabOrder)));
}

TEST_F(MainDialogTest, ListsAndRadioButtonsStartAsTheTemplateSays)
{
    auto& sizes = dynamic_cast<wxChoice&>(Control(IDC_WRITE_SIZE));
    const std::vector<wxString> expected = {"1 MB",  "2 MB",   "5 MB",   "10 MB",  "20 MB",
                                            "50 MB", "100 MB", "200 MB", "500 MB", "1000 MB"};
    const wxArrayString items = sizes.GetStrings();
    // In template order, not sorted.
    EXPECT_EQ(std::vector<wxString>(items.begin(), items.end()), expected);
    // No write size is chosen at the start, so code that reads the selection must cope with
    // wxNOT_FOUND.
    EXPECT_EQ(sizes.GetSelection(), wxNOT_FOUND);
    EXPECT_TRUE(Control(IDC_DRIVE).HasFlag(wxCB_SORT));
    EXPECT_TRUE(dynamic_cast<wxRadioButton&>(Control(IDC_OP_READ)).GetValue());
    for (int id : {IDC_OP_WRITE, IDC_OP_COPY, IDC_OP_COMPARE}) {
        EXPECT_FALSE(dynamic_cast<wxRadioButton&>(Control(id)).GetValue()) << id;
    }
}

TEST_F(MainDialogTest, ControlMembersAreBoundToTheirControls)
{
    const std::pair<wxWindow*, int> bound[] = {
        {m_dlg->m_staticPercent, 1031},    {m_dlg->m_staticStatus, 1030},
        {m_dlg->m_progressTest, 1027},     {m_dlg->m_comboDrive, 1024},
        {m_dlg->m_editCapacity, 1025},     {m_dlg->m_editFreeSpace, 1026},
        {m_dlg->m_staticDiffOffset, 1023}, {m_dlg->m_btnDstBrowse, 1005},
        {m_dlg->m_btnSrcBrowse, 1002},     {m_dlg->m_editDst, 1004},
        {m_dlg->m_staticRate, 1012},       {m_dlg->m_staticTime, 1011},
        {m_dlg->m_progressBench, 1006},    {m_dlg->m_staticBytes, 1009},
        {m_dlg->m_staticOperation, 1008},  {m_dlg->m_editSrc, 1003},
    };
    // Compares addresses: each member must be the very control found under that id, not just one
    // of the same type.
    for (const auto& [member, id] : bound) EXPECT_EQ(member, m_dlg->FindWindow(id)) << id;
}

// The client area ends where the marker control begins, which hides the right and lower parts of
// the template without removing their controls.
TEST_F(MainDialogTest, OpensCutAtTheMarkerAndCentred)
{
    const wxPoint marker = Dlu(180, 130);
    EXPECT_EQ(Control(IDC_DIALOG_SIZE).GetPosition(), marker);
    EXPECT_EQ(m_dlg->GetClientSize(), wxSize(marker.x, marker.y));

    const wxRect client(m_dlg->GetClientSize());
    for (int id : {1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031}) {
        // The whole rectangle must lie inside, so a control that is partly cut fails too.
        EXPECT_TRUE(client.Contains(Control(id).GetRect())) << id << " is visible";
    }
    for (int id : {1000, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1011, 1012, 1013, 1014,
                   1015, 1016, 1017, 1023, 1032}) {
        // The marker 1032 is in this list as well. With a client area 270 pixels wide the last
        // visible column is 269, so a control starting at 270 touches the edge without
        // intersecting.
        EXPECT_FALSE(client.Intersects(Control(id).GetRect())) << id << " is cut off";
    }

    // The client area leaves out panels and taskbars, so its origin need not be 0,0 and has to be
    // added to the centred offset.
    const wxRect area = wxDisplay(m_dlg.get()).GetClientArea();
    const wxSize size = m_dlg->GetSize();
    const wxPoint centred(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
    // The window manager may move the window some time after it is shown, so the position is
    // waited for instead of read once.
    EXPECT_TRUE(PumpUntil([&] { return m_dlg->GetScreenPosition() == centred; }))
        << "at " << m_dlg->GetScreenPosition().x << "," << m_dlg->GetScreenPosition().y
        << ", centred is " << centred.x << "," << centred.y;
}

TEST_F(MainDialogTest, FocusStartsOnTheSrcBrowseButtonOutsideTheWindow)
{
    wxWindow* srcBrowse = &Control(IDC_SRC_BROWSE);
    // Focus can arrive after the window is on screen, hence the wait. The button sits at 385
    // dialog units, far right of the cut at 180, and holds the focus all the same.
    EXPECT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == srcBrowse; }))
        << "focus on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetId() : 0);
}

TEST_F(MainDialogTest, TheIconHasBothSizes)
{
    for (int side : {32, 16}) {
        // Without FALLBACK_NONE the bundle could offer an icon of another size, and a missing one
        // would be harder to tell.
        const wxIcon icon = m_dlg->m_hIcon.GetIcon(wxSize(side, side), wxIconBundle::FALLBACK_NONE);
        // Stops the test here, because an invalid icon must not be asked for its width.
        ASSERT_TRUE(icon.IsOk()) << side;
        EXPECT_EQ(icon.GetWidth(), side);
    }
    EXPECT_EQ(m_dlg->GetIcons().GetIconCount(), 2u);
    EXPECT_EQ(m_dlg->OnQueryDragIcon().GetWidth(), 32);
}

TEST_F(MainDialogTest, ABurstOfDeviceChangesGivesOneRebuild)
{
    ASSERT_EQ(m_dlg->m_rebuilds, 1);  // the one of initialisation
    // The second round shows that the timer can be started again after it has stopped. The counter
    // doubles as the number of rebuilds so far: 1 before the first round, 2 before the second, 3
    // at the end.
    for (int arming = 1; arming <= 2; ++arming) {
        SCOPED_TRACE(arming);
        // Twenty calls with differing arguments must each return true and together leave a single
        // pending rebuild.
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(m_dlg->OnDeviceChange(0x8000 + i, i));
        EXPECT_TRUE(m_dlg->m_timerDriveRefresh.IsRunning());
        EXPECT_EQ(m_dlg->m_rebuilds, arming) << "no work inside the notification";

        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_rebuilds > arming; }));
        EXPECT_FALSE(m_dlg->m_refreshTimerRanAtRebuild) << "the tick kills its timer first";
        // A stopped timer ticks no more: this rebuild stays the only one.
        EXPECT_FALSE(m_dlg->m_timerDriveRefresh.IsRunning());
        // Gives a leftover tick or queued event the chance to show itself before the count is
        // checked again.
        PumpPending();
        EXPECT_EQ(m_dlg->m_rebuilds, arming + 1);
    }
}

// The mount watcher posts from its own thread; such posts reach OnDeviceChange.
TEST_F(MainDialogTest, PostedDeviceChangesRebuildTheListOnce)
{
    ASSERT_EQ(m_dlg->m_rebuilds, 1);
    std::thread watcher([&] {
        for (int i = 0; i < 5; ++i) {
            // wxQueueEvent may be called from any thread and takes ownership of the event, so it
            // is not deleted here. The dialog handles it later, on the main thread.
            wxQueueEvent(m_dlg.get(), new wxThreadEvent(wxEVT_THREAD, WM_DEVICECHANGE));
        }
    });
    // Joining before any pumping means all five events are queued when the first is handled, so
    // they fall into one timer period.
    watcher.join();
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_rebuilds > 1; }));
    EXPECT_FALSE(m_dlg->m_timerDriveRefresh.IsRunning());
    PumpPending();
    EXPECT_EQ(m_dlg->m_rebuilds, 2);
}

TEST_F(MainDialogTest, TimerTicksGoToTheirHandlers)
{
    struct Case {
        int timerId;
        int elapsedTicks;
        int rebuilds;
    };
    const Case cases[] = {
        {IDT_ELAPSED, 1, 0},
        {IDT_DRIVE_REFRESH, 0, 1},
        {999, 0, 0},  // any other id: nothing of ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timerId);
        // Opening the dialog has already counted a rebuild, so both counters start from zero for
        // each case.
        m_dlg->m_elapsedTicks = 0;
        m_dlg->m_rebuilds = 0;
        wxTimer timer(m_dlg.get(), c.timerId);
        // Notify() sends the timer event to the dialog at once. The timer is never started, so the
        // handler has run by the next line and no waiting is needed.
        timer.Notify();
        EXPECT_EQ(m_dlg->m_elapsedTicks, c.elapsedTicks);
        EXPECT_EQ(m_dlg->m_rebuilds, c.rebuilds);
    }
}

// The dialog adds no closing logic: Esc and the close box end it with Cancel.
TEST(ModalMainDialog, EscAndTheCloseBoxEndIt)
{
    const std::pair<const char*, std::function<void(CTallyvaneDlg&)>> endings[] = {
        {"Esc",
         [](CTallyvaneDlg& dlg) {
             // A char hook event is what wxWidgets sends for a key press before the focused
             // control sees it, and the dialog's own handling of Esc hangs on it.
             wxKeyEvent esc(wxEVT_CHAR_HOOK);
             esc.m_keyCode = WXK_ESCAPE;
             esc.SetEventObject(&dlg);
             dlg.GetEventHandler()->ProcessEvent(esc);
         }},
        {"close box", [](CTallyvaneDlg& dlg) { dlg.Close(); }},
    };
    CFakeDriveSystem drives;
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        CTallyvaneDlg dlg(nullptr, &drives);
        // ShowModal() blocks, so the ending is queued beforehand and runs once the modal loop
        // handles pending events. Both captured references outlive that call.
        dlg.CallAfter([&dlg, &end] { end(dlg); });
        // Declared after the dialog and so destroyed before it, as it keeps a reference to it. If
        // the ending has no effect, it closes the dialog with wxID_ABORT and the comparison below
        // fails.
        CModalWatchdog watchdog(dlg);
        // Lets the main dialog run for real, while any other dialog fails the test and is
        // cancelled.
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    }
}

TEST(IconDrawPosition, CentresWithTruncatingDivision)
{
    struct Case {
        wxSize client, icon;
        wxPoint at;
    };
    // The expected points follow (client - icon + 1) / 2 on each axis: 36 and 32 give 5 / 2 = 2,
    // 160 and 32 give 129 / 2 = 64. A client area smaller than the icon gives a negative position,
    // where rounding down would yield -16 instead of -15.
    const Case cases[] = {
        {{36, 36}, {32, 32}, {2, 2}},
        // -31 / 2 truncates toward zero.
        {{0, 0}, {32, 32}, {-15, -15}},
        {{32, 32}, {32, 32}, {0, 0}},
        {{35, 160}, {32, 32}, {2, 64}},
        {{0, 0}, {16, 16}, {-7, -7}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IconDrawPosition(c.client, c.icon), c.at)
            << c.client.x << "x" << c.client.y << " icon " << c.icon.x;
    }
}

}  // namespace
