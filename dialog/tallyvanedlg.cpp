#include "dialog/tallyvanedlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialog/aboutdlg.h"
#include "dialog/templatebuilder.h"
#include "dialog/messagebox.h"
#include "res/integrity.h"
#include "res/resource.h"

namespace {

// DDX_Control: the member points at the control of that id created from the template.
template <class T>
void DdxControl(wxWindow& dialog, int id, T*& member)
{
    member = wxStaticCast(dialog.FindWindow(id), T);
    wxASSERT_MSG(member, wxString::Format("control %d missing from the template", id));
}

}  // namespace

int ExitCodeOfDialogResult(int result)
{
    return result == kResultAltered ? 1 : 0;
}

wxPoint IconDrawPosition(const wxSize& client, const wxSize& icon)
{
    // int division truncates toward zero: (0 - 32 + 1) / 2 is -15.
    return wxPoint((client.x - icon.x + 1) / 2, (client.y - icon.y + 1) / 2);
}

wxBEGIN_EVENT_TABLE(CTallyvaneDlg, wxDialog)
    EVT_INIT_DIALOG(CTallyvaneDlg::OnInitDialogEvent)
    EVT_CHAR_HOOK(CTallyvaneDlg::OnCharHook)
    EVT_CONTEXT_MENU(CTallyvaneDlg::OnContextMenu)
    EVT_PAINT(CTallyvaneDlg::OnPaint)
    EVT_WINDOW_DESTROY(CTallyvaneDlg::OnDestroy)
    EVT_TIMER(wxID_ANY, CTallyvaneDlg::OnTimer)
    EVT_BUTTON(IDC_SRC_BROWSE, CTallyvaneDlg::OnBrowseSrc)
    EVT_BUTTON(IDC_START, CTallyvaneDlg::OnStart)
    EVT_BUTTON(IDC_STOP, CTallyvaneDlg::OnStop)
    EVT_THREAD(WM_BENCH_BYTES, CTallyvaneDlg::OnBenchBytes)
    EVT_THREAD(WM_BENCH_PERCENT, CTallyvaneDlg::OnBenchPercent)
    EVT_THREAD(WM_BENCH_DONE, CTallyvaneDlg::OnBenchDone)
    EVT_THREAD(WM_BENCH_DIFF, CTallyvaneDlg::OnBenchDiff)
    EVT_BUTTON(IDC_DST_BROWSE, CTallyvaneDlg::OnBrowseDst)
    EVT_RADIOBUTTON(IDC_OP_READ, CTallyvaneDlg::OnOperationRead)
    EVT_RADIOBUTTON(IDC_OP_COPY, CTallyvaneDlg::OnOperationCopy)
    EVT_RADIOBUTTON(IDC_OP_WRITE, CTallyvaneDlg::OnOperationWrite)
    EVT_RADIOBUTTON(IDC_OP_COMPARE, CTallyvaneDlg::OnOperationCompare)
    EVT_THREAD(WM_DEVICECHANGE, CTallyvaneDlg::OnDeviceChangeEvent)
    EVT_THREAD(WM_WORKER_ERROR, CTallyvaneDlg::OnWorkerError)
    EVT_CLOSE(CTallyvaneDlg::OnClose)
    EVT_THREAD(WM_TEST_PERCENT, CTallyvaneDlg::OnTestPercent)
    EVT_THREAD(WM_TEST_WRITTEN, CTallyvaneDlg::OnTestWritten)
    EVT_THREAD(WM_TEST_VERIFIED, CTallyvaneDlg::OnTestVerified)
    EVT_CHOICE(IDC_DRIVE, CTallyvaneDlg::OnSelChangeDriveEvent)
    EVT_BUTTON(IDC_TEST_COPY, CTallyvaneDlg::OnTestCopy)
    EVT_BUTTON(IDC_TEST_COMPARE, CTallyvaneDlg::OnTestCompare)
    EVT_THREAD(WM_PROBE_PROGRESS, CTallyvaneDlg::OnProbeProgress)
    EVT_THREAD(WM_PROBE_PHASE, CTallyvaneDlg::OnProbePhase)
    EVT_THREAD(WM_PROBE_DONE, CTallyvaneDlg::OnProbeDone)
    EVT_THREAD(WM_SHRINK_ASK, CTallyvaneDlg::OnShrinkAsk)
    EVT_THREAD(WM_SHRINK_DONE, CTallyvaneDlg::OnShrinkDone)
wxEND_EVENT_TABLE()

CTallyvaneDlg::CTallyvaneDlg(wxWindow* parent, platform::IDriveSystem* drives)
    : m_hIcon(LoadMainIcon()),
      m_timerElapsed(this, IDT_ELAPSED),
      m_timerDriveRefresh(this, IDT_DRIVE_REFRESH),
      m_ownDrives(drives ? nullptr : platform::CreateSystemDriveSystem()),
      m_drives(drives ? drives : m_ownDrives.get())
{
    CreateDialogFromTemplate(*this, parent, *res::FindDialogTemplate(IDD_TALLYVANE_DIALOG));
    if (m_ownDrives) {
        WatchDeviceChanges();
    }
}

CTallyvaneDlg::~CTallyvaneDlg()
{
    StopWatchingDeviceChanges();
    // A worker still running uses the stopwatch and posts to this window: it ends first.
    m_worker.StopAndJoin();
    // A shrunk drive whose check never came to its Compare: no private mount outlives the
    // window.
    LetShrinkMountGo();
}

void CTallyvaneDlg::DoDataExchange()
{
    DdxControl(*this, IDC_PERCENT, m_staticPercent);
    DdxControl(*this, IDC_STATUS, m_staticStatus);
    DdxControl(*this, IDC_PROGRESS_TEST, m_progressTest);
    DdxControl(*this, IDC_DRIVE, m_comboDrive);
    DdxControl(*this, IDC_CAPACITY, m_editCapacity);
    DdxControl(*this, IDC_FREE_SPACE, m_editFreeSpace);
    DdxControl(*this, IDC_DIFF_OFFSET, m_staticDiffOffset);
    DdxControl(*this, IDC_DST_BROWSE, m_btnDstBrowse);
    DdxControl(*this, IDC_SRC_BROWSE, m_btnSrcBrowse);
    DdxControl(*this, IDC_DST, m_editDst);
    DdxControl(*this, IDC_RATE, m_staticRate);
    DdxControl(*this, IDC_TIME, m_staticTime);
    DdxControl(*this, IDC_PROGRESS_BENCH, m_progressBench);
    DdxControl(*this, IDC_BYTES, m_staticBytes);
    DdxControl(*this, IDC_OPERATION, m_staticOperation);
    DdxControl(*this, IDC_SRC, m_editSrc);
}

void CTallyvaneDlg::OnInitDialogEvent(wxInitDialogEvent& event)
{
    // True: the dialog manager's part, the focus to the first tab stop (1002, outside the cut),
    // once the window is shown. The window is still hidden here: on Windows a control given
    // the focus activates its hidden window, which Wine then shows with an inactive title.
    if (OnInitDialog()) {
        CallAfter(&CTallyvaneDlg::FocusFirstTabStop);
    }
    // The dialog did not move during initialisation: centre the compact window.
    Centre();
    event.Skip();
}

void CTallyvaneDlg::FocusFirstTabStop()
{
    for (wxWindow* child : GetChildren()) {
        if (child->CanAcceptFocusFromKeyboard()) {
            child->SetFocus();
            break;
        }
    }
}

bool CTallyvaneDlg::OnInitDialog()
{
    DoDataExchange();

    const wxString about = wxString::FromUTF8(res::LoadResString(IDS_ABOUTBOX));
    if (!about.empty()) {
        AppendAboutToSystemMenu(about);
    }
    AppendShowMapToSystemMenu(wxString::FromUTF8(res::LoadResString(IDS_SHOWMAP)));
    AppendToSystemMenu(IDM_PROBE, wxString::FromUTF8(res::LoadResString(IDS_PROBE)));
    AppendToSystemMenu(IDM_SHRINK, wxString::FromUTF8(res::LoadResString(IDS_SHRINK)));
    EnableSystemMenuItem(IDM_SHRINK, false);  // until a verdict names a usable size
    SetIcons(m_hIcon);  // big, then small

    InitializeDialog();
    return true;
}

void CTallyvaneDlg::InitializeDialog()
{
    ClearDriveInfo();
    RefreshDriveList();
    // The drive list's 80-pixel height bounds its open list on Windows; a GTK drop-down
    // sizes its own list, and the closed control keeps its natural height.

    // The compact cut: the client area ends at the marker button's top-left corner, so the
    // benchmark panel, the write-size combo and the marker lie outside it.
    const wxPoint marker = FindWindow(IDC_DIALOG_SIZE)->GetPosition();
    SetClientSize(marker.x, marker.y);

    if (!res::VerifyFileSeal(m_selfCheckPath)) {
        ShowMessageBox(this, "This file may be modified by intruder", "Error");
        EndDialog(kResultAltered);
        return;
    }

    m_editSrc->ChangeValue("");
    m_editDst->ChangeValue("");
    wxStaticCast(FindWindow(IDC_OP_READ), wxRadioButton)->SetValue(true);
    UpdateFileControls();
    m_progressBench->SetRange(100);
    m_progressBench->SetValue(0);
    m_staticBytes->SetLabel("");
    m_worker.m_running = 0;
    m_worker.ClearStopRequest();  // manual reset, not signalled
    // Once the window runs: a probe cut off may have left a drive's blocks changed.
    CallAfter(&CTallyvaneDlg::OfferLeftJournals);
}

void CTallyvaneDlg::EndDialog(int result)
{
    SetReturnCode(result);
    CallAfter([this, result] { EndModal(result); });
}

bool CTallyvaneDlg::OnSysCommand(unsigned nID, long /*lParam*/)
{
    switch (nID & 0xFFF0) {
    case IDM_ABOUTBOX: {
        CAboutDlg dlgAbout;
        dlgAbout.ShowModal();
        return true;
    }
    case IDM_PROBE:
        OnProbeCommand();
        return true;
    case IDM_SHOWMAP:
        ShowRunMap();
        return true;
    case IDM_SHRINK:
        OnShrinkCommand();
        return true;
    default:
        return false;
    }
}

void CTallyvaneDlg::OnCharHook(wxKeyEvent& event)
{
    // Esc stops a running operation, as the button that started a capacity run does while it
    // reads "Stop" (the benchmark's Stop lies outside the compact window). Otherwise Esc ends the
    // dialog as its close box does, with wxID_CANCEL (wx would look for a Cancel or OK
    // button to press, and this dialog has neither).
    if (event.GetKeyCode() == WXK_ESCAPE && event.GetModifiers() == wxMOD_NONE) {
        if (IsWorkerBusy()) {
            RequestRunStop();
        } else {
            Close();
        }
        return;
    }
    event.Skip();
}

void CTallyvaneDlg::OnContextMenu(wxContextMenuEvent& event)
{
    if (m_systemMenu.GetMenuItemCount() == 0) {
        event.Skip();
        return;
    }
    const int command = GetPopupMenuSelectionFromUser(m_systemMenu);
    if (command != wxID_NONE) OnSysCommand(static_cast<unsigned>(command), 0);
}

void CTallyvaneDlg::OnPaint(wxPaintEvent& event)
{
    if (!IsIconized()) {
        event.Skip();  // the dialog paints normally
        return;
    }
    wxPaintDC dc(this);
    dc.SetBackground(GetBackgroundColour());
    dc.Clear();
    const wxSize icon(wxSystemSettings::GetMetric(wxSYS_ICON_X, this),
                      wxSystemSettings::GetMetric(wxSYS_ICON_Y, this));
    dc.DrawIcon(m_hIcon.GetIcon(icon), IconDrawPosition(GetClientSize(), icon));
}

wxIcon CTallyvaneDlg::OnQueryDragIcon() const
{
    return m_hIcon.GetIcon(wxSize(32, 32));
}

void CTallyvaneDlg::OnDestroy(wxWindowDestroyEvent& event)
{
    // Nothing of its own: OnClose has already stopped a running worker; no timer is killed.
    event.Skip();
}

void CTallyvaneDlg::OnTimer(wxTimerEvent& event)
{
    switch (event.GetId()) {
    case IDT_ELAPSED:
        OnElapsedTick();
        break;
    case IDT_DRIVE_REFRESH:
        // Stopped before the rebuild, so each arming gives exactly one rebuild.
        m_timerDriveRefresh.Stop();
        RefreshDriveList();
        break;
    }
    event.Skip();
}

void CTallyvaneDlg::OnDeviceChangeEvent(wxThreadEvent& /*event*/)
{
    OnDeviceChange(0, 0);
}

bool CTallyvaneDlg::OnDeviceChange(unsigned /*nEventType*/, uintptr_t /*dwData*/)
{
    // No work inside the notification. Starting a running timer restarts it, and a timer
    // ticks only when the loop is idle, so a burst of notifications gives one rebuild.
    m_timerDriveRefresh.Start(1);
    return true;
}
