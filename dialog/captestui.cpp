// The capacity test's side of the dialog: Copy writes TESTDATA.XXX to the selected drive,
// Compare reads it back and shows the verdict. The writing and reading themselves are the
// wx-free workers of captest/.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <algorithm>
#include <optional>

#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "dialog/messagebox.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "res/dialogtemplates.h"
#include "res/resource.h"

namespace {

// What comes after a finished Copy.
const char* const kReplugStep = "Unplug the drive, plug it back in, select it and press Compare";
const char* const kStopLabel = "Stop";

// The folder a test file is in, the drive it tests: UTF-8 on every system, as the job has it.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void CTallyvaneDlg::EnableTestPanel(bool enable)
{
    if (enable && m_stopButton != 0) {
        FindWindow(m_stopButton)->SetLabel(m_stopButtonLabel);
        m_stopButton = 0;
    }
    FindWindow(IDC_TEST_COPY)->Enable(enable);
    FindWindow(IDC_TEST_COMPARE)->Enable(enable);
    m_comboDrive->Enable(enable);
}

void CTallyvaneDlg::ShowStopOn(int button)
{
    // The compact window has no room for a Stop button of its own: the button that started
    // the run stops it, where the user's pointer already is.
    wxWindow* control = FindWindow(button);
    m_stopButton = button;
    m_stopButtonLabel = control->GetLabel();
    control->SetLabel(kStopLabel);
    control->Enable();
}

bool CTallyvaneDlg::StopIfRunButton(int button)
{
    if (m_stopButton != button || !IsWorkerBusy()) {
        return false;
    }
    RequestRunStop();
    return true;
}

int CTallyvaneDlg::TestPercentDone() const
{
    const uint64_t done = m_testProgress.bytesDone;
    const uint64_t whole = m_testProgress.setBytes;
    if (whole == 0) return 0;
    return done >= whole ? 100 : static_cast<int>(done * 100 / whole);
}

bool CTallyvaneDlg::CanStartTest()
{
    // One worker at a time. A benchmark's completion would not give this panel back, and the
    // job paths are the running worker's.
    if (IsWorkerBusy()) {
        return false;
    }
    if (m_drive == kNoDrive) {
        ShowMessageBox(this, "No drive is selected.", "Warning");
        return false;
    }
    // The card in a reader may have been swapped since its figures were read, with no
    // device change seen: the run is sized for, and checked against, the card there now.
    UpdateDriveInfo();
    return true;
}

void CTallyvaneDlg::PrepareTestRun(const wxString& status, const wxString& percent,
                                   const CTestDrive& aim)
{
    m_runIdentity = aim.identity;
    OfferShrink(false);  // a verdict of its own follows
    m_holdDriveList = true;
    m_heldResult = HeldResult();  // an earlier run's result or next step is done or dropped
    UpdateShowMapCommand();
    m_progressTest->SetValue(0);
    EndRunInTitle();
    SetTestStatus(status);
    m_staticPercent->SetLabel(percent);
    EnableTestPanel(false);
    ShowRunButtons(true);
}

void CTallyvaneDlg::EndPanelRun()
{
    EndOperation();
    EndRunInTitle();
    EnableTestPanel(true);
    SetTestStatus("");
}

void CTallyvaneDlg::ShowTestStoppedAt()
{
    const int percent = TestPercentDone();
    m_progressTest->SetValue(percent);
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
}

void CTallyvaneDlg::HoldResult(const wxString& status, const wxString& whole, const wxString& title,
                               int percent, bool replug)
{
    m_heldResult = HeldResult();
    m_heldResult.active = true;
    m_heldResult.replug = replug;
    m_heldResult.status = status;
    m_heldResult.whole = whole;
    m_heldResult.title = title;
    m_heldResult.percent = percent;
    m_heldResult.identity = m_runIdentity;
    m_heldResult.item = SelectedFullItem();
    ShowHeldResult();
    UpdateShowMapCommand();
}

bool CTallyvaneDlg::SelectedDriveIsHeldDrive()
{
    if (m_drive == kNoDrive) return false;
    if (!m_heldResult.identity.empty()) {
        return m_drives->VolumeIdentity(platform::DriveRoot(static_cast<unsigned>(m_drive))) ==
               m_heldResult.identity;
    }
    return SelectedFullItem() == m_heldResult.item;
}

wxString CTallyvaneDlg::SelectedFullItem() const
{
    for (const wxString& full : m_fullDriveItems) {
        if (m_drive != kNoDrive && !full.empty() && full[0] == wxUniChar('A' + m_drive)) {
            return full;
        }
    }
    return wxString();
}

void CTallyvaneDlg::ShowHeldResult()
{
    // A run going owns the status line.
    if (!m_heldResult.active || IsWorkerBusy()) {
        return;
    }
    if (SelectedDriveIsHeldDrive()) {
        SetTestStatus(m_heldResult.status, m_heldResult.whole);
        SetTitle(m_heldResult.title.empty() ? IdleTitle()
                                            : IdleTitle() + " - " + m_heldResult.title);
        if (m_heldResult.percent >= 0) {
            m_progressTest->SetValue(m_heldResult.percent);
            m_staticPercent->SetLabel(wxString::Format("%d%%", m_heldResult.percent));
        }
        return;
    }
    SetTestStatus("");
    SetTitle(IdleTitle());
    m_progressTest->SetValue(0);
    m_staticPercent->SetLabel("");
    if (!m_heldResult.replug) {
        m_heldResult = HeldResult();
        UpdateShowMapCommand();
    }
}

int CTallyvaneDlg::ReturningDriveItem(const wxArrayString& before)
{
    if (!m_heldResult.active || !m_heldResult.replug) {
        return wxNOT_FOUND;
    }
    for (size_t i = 0; i < m_fullDriveItems.size(); ++i) {
        const wxString& full = m_fullDriveItems[i];
        if (full.empty() || before.Index(full) != wxNOT_FOUND) continue;
        const unsigned index = static_cast<unsigned>(full[0].GetValue() - 'A');
        const bool same =
            m_heldResult.identity.empty()
                ? full == m_heldResult.item
                : m_drives->VolumeIdentity(platform::DriveRoot(index)) == m_heldResult.identity;
        if (same) return static_cast<int>(i);
    }
    return wxNOT_FOUND;
}

void CTallyvaneDlg::ReleaseDriveList()
{
    m_holdDriveList = false;
    if (m_driveRefreshHeld) {
        m_driveRefreshHeld = false;
        RefreshDriveList();
    }
}

void CTallyvaneDlg::OnTestCopy(wxCommandEvent& /*event*/)
{
    if (!StopIfRunButton(IDC_TEST_COPY)) {
        StartTestCopy();
    }
}

void CTallyvaneDlg::StartTestCopy()
{
    if (!CanStartTest()) {
        return;
    }
    // Sized once, here, from the drive this command is for, counting the test files the run
    // replaces; whatever the drive list does later leaves the running test alone.
    TestPlanError error;
    if (!PlanWriteJob(*m_drives, static_cast<unsigned>(m_drive), 0, &m_writeJob, &error)) {
        ShowMessageBox(this, DisplayText(error.text), error.caption);
        return;
    }
    // Nine tenths of the system disk's free space can starve the running system: only on
    // the user's word, No being the default.
    const unsigned drive = static_cast<unsigned>(m_drive);
    if (m_drives->IsSystemDrive(platform::DriveRoot(drive)) &&
        !AskYesNo(
            this,
            DisplayText(SystemDiskText(*m_drives, drive, m_writeJob.plan)) + " Test it anyway?",
            "Warning")) {
        return;
    }
    PrepareTestRun("Copying", "0%", m_writeJob);
    ShowStopOn(IDC_TEST_COPY);
    LaunchOperation(
        [this] {
            TestWriteWorker(m_writeJob, m_written, m_testProgress, m_worker.Context(m_sink));
        },
        WM_TEST_WRITTEN);
}

void CTallyvaneDlg::OnTestCompare(wxCommandEvent& /*event*/)
{
    if (StopIfRunButton(IDC_TEST_COMPARE) || !CanStartTest()) {
        return;
    }
    m_checkJob = AimCheckJob(*m_drives, static_cast<unsigned>(m_drive));
    PrepareTestRun("Comparing", "", m_checkJob);
    ShowStopOn(IDC_TEST_COMPARE);
    LaunchOperation(
        [this] {
            TestVerifyWorker(m_checkJob, m_checked, m_testProgress, m_worker.Context(m_sink));
        },
        WM_TEST_VERIFIED);
}

void CTallyvaneDlg::OnTestPercent(wxThreadEvent& event)
{
    int percent = static_cast<int>(PostedNumber(event));
    // While a run stops, how far it got is its bytes, whatever step its last post ends.
    const bool stopping = m_worker.StopRequested();
    if (stopping) {
        percent = std::min(percent, TestPercentDone());
    }
    // A fast drive posts faster than the window redraws: an unchanged gauge costs a redraw.
    if (m_progressTest->GetValue() != percent) {
        m_progressTest->SetValue(percent);
    }
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
    if (stopping) {
        // No speed or time left: the run ends at its next block.
        m_titlePercent = percent;
        SetTitle(IdleTitle() + " - " + wxString::Format("Stopping at %d%%", percent));
    } else {
        ShowRunInTitle(percent);
    }
}

void CTallyvaneDlg::ShowRunInTitle(int percent)
{
    // A full run takes minutes to hours: speed and time left go where a user looks without
    // changing the layout. At most one update a second, and on each new percent.
    const double seconds = m_stopwatch.ElapsedMicroseconds() / 1e6;
    if (percent == m_titlePercent && seconds - m_titleSeconds < 1.0) {
        return;
    }
    m_titlePercent = percent;
    m_titleSeconds = seconds;
    SetTitle(IdleTitle() + " - " +
             wxString::FromUTF8(FormatRunProgress(percent, m_testProgress.bytesDone,
                                                  m_testProgress.setBytes, seconds)));
}

void CTallyvaneDlg::EndRunInTitle()
{
    m_titlePercent = -1;
    SetTitle(IdleTitle());
}

wxString CTallyvaneDlg::IdleTitle()
{
    return wxString::FromUTF8(res::FindDialogTemplate(IDD_TALLYVANE_DIALOG)->caption);
}

void CTallyvaneDlg::OnTestWritten(wxThreadEvent& event)
{
    if (PostedNumber(event) != 0) {
        return;
    }
    EndPanelRun();
    // A loss the samples proved is the drive's verdict, whatever ended the write after it (a
    // stop, or an error: a drive that wraps overwrites its filesystem's tables too).
    const std::optional<TestVerdict> early = MakeWriteVerdict(m_written);
    if (m_worker.StopRequested() || early) {
        ShowTestStoppedAt();
    }
    // The free space shown drops by the file just written (or by what a failed run left).
    UpdateDriveInfo();
    if (early) {
        ShowWriteVerdict(*early);
    } else if (!m_workerFailed && m_worker.StopRequested()) {
        HoldStopped("Copy");
    } else if (!m_workerFailed) {
        // Some fakes answer from their own RAM until they lose power: the check is only worth
        // anything after a replug. The label has room for a word, the title is cut at the
        // window's width: the box says the whole step, the tooltip and the title keep it.
        HoldResult("Replug", kReplugStep, kReplugStep, 100, true);
        const wxString done = wxString("Copy done. ") + kReplugStep + ".";
        NotifyIfLongRun(done, wxICON_INFORMATION);
        if (IsShown() && !m_closeAfterRun) {
            ShowMessageBox(this, done, "Message");
        }
    }
    if (m_workerFailed) {
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    ShowPendingWorkerError();
    ReleaseDriveList();
}

void CTallyvaneDlg::HoldStopped(const wxString& run)
{
    const int percent = TestPercentDone();
    HoldResult("Stopped", wxString::Format("%s stopped at %d%%", run, percent),
               wxString::Format("Stopped at %d%%", percent), percent, false);
}

void CTallyvaneDlg::HoldVerdict(const wxString& text, int percent)
{
    const wxString first = text.BeforeFirst('\n');
    HoldResult(first, text, first, percent, false);
}

void CTallyvaneDlg::ShowWriteVerdict(const TestVerdict& verdict)
{
    wxString text = wxString::FromUTF8(verdict.text);
    // The error that ended the write after the loss goes below the verdict, in the same box.
    if (m_workerFailed) {
        text += "\n" + m_strWorkerError;
        m_strWorkerError.clear();
        m_workerFailed = false;
    }
    // Offered before the end of a shrink's proof lets the new filesystem's mount go.
    OfferShrink(verdict.namesUsableSize, FolderOf(m_writeJob.path));
    text += EndShrinkProof(ShrinkCheck::Failed);
    HoldVerdict(text, TestPercentDone());
    HoldPictureOfEarlyStop();
    if (IsShown() && !m_closeAfterRun) {
        NotifyIfLongRun(text, wxICON_WARNING);
        ShowVerdictBox(text, verdict.caption);
    }
}

void CTallyvaneDlg::NotifyIfLongRun(const wxString& text, int flags)
{
    // A closing window shows nothing of its run, and a short run has its user still there.
    if (!IsShown() || m_closeAfterRun ||
        m_stopwatch.ElapsedMicroseconds() / 1e6 <= kNotifyAfterSeconds) {
        return;
    }
    // A failure's first line says only that: the line below it says what the drive holds.
    wxString notice = text.BeforeFirst('\n');
    if (notice == "Contents different !" && text.Find('\n') != wxNOT_FOUND) {
        notice += "\n" + text.AfterFirst('\n').BeforeFirst('\n');
    }
    ShowNotification(notice, flags);
}

void CTallyvaneDlg::ShowNotification(const wxString& message, int flags)
{
    m_notification = std::make_unique<wxNotificationMessage>(IdleTitle(), message, this, flags);
    m_notification->Show();
}

void CTallyvaneDlg::SetTestStatus(const wxString& status, const wxString& whole)
{
    // The label is a word wide: a longer text ends in "…" rather than being cut mid-letter,
    // and its tooltip holds it all.
    const int width = m_staticStatus->GetClientSize().x;
    wxString shown = status;
    if (m_staticStatus->GetTextExtent(shown).x > width) {
        const wxString kEllipsis(wxUniChar(0x2026));
        do {
            shown.RemoveLast();
        } while (!shown.empty() && m_staticStatus->GetTextExtent(shown + kEllipsis).x > width);
        shown = shown.Trim() + kEllipsis;
    }
    m_staticStatus->SetLabel(shown);
    if (whole.empty()) {
        m_staticStatus->UnsetToolTip();
    } else {
        m_staticStatus->SetToolTip(whole);
    }
}

void CTallyvaneDlg::OnTestVerified(wxThreadEvent& event)
{
    if (PostedNumber(event) != 0) {
        return;
    }
    EndPanelRun();
    if (m_checked.stopped) {
        ShowTestStoppedAt();
    }
    ReportTestVerified();
    ReleaseDriveList();
}

void CTallyvaneDlg::ReportTestVerified()
{
    // A run that failed has no verdict: its figures are of a file not read to the end. Nor
    // has a run that was stopped, by Stop or by the closing of the dialog: what it read says
    // nothing about the drive.
    if (m_workerFailed) {
        m_strWorkerError += EndShrinkProof(ShrinkCheck::Error);
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    if (ShowPendingWorkerError()) {
        return;
    }
    if (m_checked.stopped) {
        EndShrinkProof(ShrinkCheck::Stopped);
        HoldStopped("Compare");
        return;
    }
    if (IsShown() && !m_closeAfterRun) {
        ShowTestVerdict();
    }
}

void CTallyvaneDlg::ShowTestVerdict()
{
    const TestVerdict verdict = MakeTestVerdict(m_checked, m_written);
    // Offered before the end of a shrink's proof lets the new filesystem's mount go.
    OfferShrink(verdict.namesUsableSize, FolderOf(m_checkJob.path));
    const wxString text = wxString::FromUTF8(verdict.text) +
                          EndShrinkProof(!verdict.intact      ? ShrinkCheck::Failed
                                         : verdict.fromMemory ? ShrinkCheck::FromMemory
                                                              : ShrinkCheck::Passed);
    HoldVerdict(text, m_progressTest->GetValue());
    HoldPictureOfCheck();
    NotifyIfLongRun(text, verdict.caption == "Message" ? wxICON_INFORMATION : wxICON_WARNING);
    ShowVerdictBox(text, verdict.caption);
}
