// The capacity test's side of the dialog: Copy writes TESTDATA.XXX to the selected drive,
// Compare reads it back and shows the verdict. The writing and reading themselves are the
// wx-free workers of captest/.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <optional>

#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "dialog/messagebox.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "res/dlgtemplate.h"
#include "res/resource.h"

namespace {

// What comes after a finished Copy.
const char* const kReplugStep = "Unplug the drive, plug it back in, select it and press Compare";

}  // namespace

void CTallyvaneDlg::EnableTestPanel(bool enable)
{
    FindWindow(IDC_TEST_COPY)->Enable(enable);
    FindWindow(IDC_TEST_COMPARE)->Enable(enable);
    m_comboDrive->Enable(enable);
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
                                   std::string& path)
{
    AimTestRun(*this, *m_drives, static_cast<unsigned>(m_drive), path);
    m_holdDriveList = true;
    m_progressTest->SetValue(0);
    EndRunInTitle();  // an earlier Copy's next step is done or dropped
    SetTestStatus(status);
    m_staticPercent->SetLabel(percent);
    EnableTestPanel(false);
    ShowRunButtons(true);
}

void CTallyvaneDlg::ShowTestStoppedAt()
{
    const uint64_t done = m_capacityTest.m_testBytesDone;
    const uint64_t whole = m_capacityTest.m_testSetBytes;
    const int percent = done >= whole ? 100 : static_cast<int>(done * 100.0 / whole);
    m_progressTest->SetValue(percent);
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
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
    if (!CanStartTest()) {
        return;
    }
    // Sized once, here, from the drive this command is for, counting the test files the run
    // replaces; whatever the drive list does later leaves the running test alone.
    TestPlanError error;
    if (!PlanTestWrite(*this, *m_drives, static_cast<unsigned>(m_drive), &error)) {
        ShowMessageBox(this, DisplayText(error.text), error.caption);
        return;
    }
    // Nine tenths of the system disk's free space can starve the running system: only on
    // the user's word, No being the default.
    const unsigned drive = static_cast<unsigned>(m_drive);
    if (m_drives->IsSystemDrive(platform::DriveRoot(drive)) &&
        !AskYesNo(this,
                  DisplayText(SystemDiskText(*m_drives, drive, m_capacityTest.m_testPlan)) +
                      " Test it anyway?",
                  "Warning")) {
        return;
    }
    PrepareTestRun("Copying", "0%", m_dstPath);
    LaunchOperation([this] { TestWriteWorker(*this, m_sink); }, WM_TEST_WRITTEN);
}

void CTallyvaneDlg::OnTestCompare(wxCommandEvent& /*event*/)
{
    if (!CanStartTest()) {
        return;
    }
    PrepareTestRun("Comparing", "", m_srcPath);
    LaunchOperation([this] { TestVerifyWorker(*this, m_sink); }, WM_TEST_VERIFIED);
}

void CTallyvaneDlg::OnTestPercent(wxThreadEvent& event)
{
    const int percent = static_cast<int>(PostedNumber(event));
    // A fast drive posts faster than the window redraws: an unchanged gauge costs a redraw.
    if (m_progressTest->GetValue() != percent) {
        m_progressTest->SetValue(percent);
    }
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
    ShowRunInTitle(percent);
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
             wxString::FromUTF8(FormatRunProgress(percent, m_capacityTest.m_testBytesDone,
                                                  m_capacityTest.m_testSetBytes, seconds)));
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
    EndOperation();
    EndRunInTitle();
    EnableTestPanel(true);
    SetTestStatus("");
    // A loss the samples proved is the drive's verdict, whatever ended the write after it (a
    // stop, or an error: a drive that wraps overwrites its filesystem's tables too).
    const std::optional<TestVerdict> early = MakeWriteVerdict(*this);
    if (m_stopRequested != 0 || early) {
        ShowTestStoppedAt();
    }
    // The free space shown drops by the file just written (or by what a failed run left).
    UpdateDriveInfo();
    if (early) {
        ShowWriteVerdict(*early);
    } else if (!m_workerFailed && m_stopRequested != 0) {
        SetTestStatus("Stopped");
    } else if (!m_workerFailed) {
        // Some fakes answer from their own RAM until they lose power: the check is only worth
        // anything after a replug. The label has room for a word; its tooltip and the title
        // say the whole step.
        SetTestStatus("Replug", kReplugStep);
        SetTitle(IdleTitle() + " - " + kReplugStep);
        NotifyIfLongRun(wxString("Copy done. ") + kReplugStep + ".", wxICON_INFORMATION);
    }
    if (m_workerFailed) {
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    ShowPendingWorkerError();
    ReleaseDriveList();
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
    if (IsShown() && !m_closeAfterRun) {
        NotifyIfLongRun(text, wxICON_WARNING);
        ShowMessageBox(this, text, verdict.caption);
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
    m_staticStatus->SetLabel(status);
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
    EndOperation();
    EndRunInTitle();
    EnableTestPanel(true);
    SetTestStatus("");
    if (m_capacityTest.m_testStopped) {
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
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    if (ShowPendingWorkerError()) {
        return;
    }
    if (m_capacityTest.m_testStopped) {
        SetTestStatus("Stopped");
        return;
    }
    if (IsShown() && !m_closeAfterRun) {
        ShowTestVerdict();
    }
}

void CTallyvaneDlg::ShowTestVerdict()
{
    const TestVerdict verdict = MakeTestVerdict(*this);
    const wxString text = wxString::FromUTF8(verdict.text);
    NotifyIfLongRun(text, verdict.caption == "Message" ? wxICON_INFORMATION : wxICON_WARNING);
    ShowMessageBox(this, text, verdict.caption);
}
