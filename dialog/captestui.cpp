// The capacity test's side of the dialog: Copy writes TESTDATA.XXX to the selected drive,
// Compare reads it back and shows the verdict. The writing and reading themselves are the
// wx-free workers of captest/.
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include "captest/captest.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"

namespace {

void ShowBox(wxWindow* owner, const wxString& text, const wxString& caption)
{
    wxMessageBox(text, caption, wxOK | wxICON_NONE | wxCENTRE, owner);
}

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
        ShowBox(this, "No drive is selected.", "Warning");
        return false;
    }
    return true;
}

void CTallyvaneDlg::PrepareTestRun(const wxString& status, const wxString& percent,
                                   std::string& path)
{
    path = m_drives->MapPath(FormatTestFilePath(static_cast<unsigned>(m_drive)));
    // The workers refuse a folder that is no longer on this drive's filesystem.
    m_testDevice = m_drives->DeviceId(platform::DriveRoot(static_cast<unsigned>(m_drive)));
    m_progressTest->SetValue(0);
    m_staticStatus->SetLabel(status);
    m_staticPercent->SetLabel(percent);
    EnableTestPanel(false);
}

void CTallyvaneDlg::OnTestCopy(wxCommandEvent& /*event*/)
{
    if (!CanStartTest()) {
        return;
    }
    // Below one full block the file cannot be checked: nothing to write.
    if (ComputeTestSize(m_freeToCaller) < kMinTestSize) {
        ShowBox(this, "The drive has too little free space for the test.", "Warning");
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
    const int percent = static_cast<int>(event.GetExtraLong());
    // A fast drive posts faster than the window redraws: an unchanged gauge costs a redraw.
    if (m_progressTest->GetValue() != percent) {
        m_progressTest->SetValue(percent);
    }
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
}

void CTallyvaneDlg::OnTestWritten(wxThreadEvent& event)
{
    if (event.GetExtraLong() != 0) {
        return;
    }
    EndOperation();
    EnableTestPanel(true);
    m_staticStatus->SetLabel("");
    // The free space shown drops by the file just written (or by what a failed run left).
    UpdateDriveInfo();
    ShowPendingWorkerError();
}

void CTallyvaneDlg::OnTestVerified(wxThreadEvent& event)
{
    if (event.GetExtraLong() != 0) {
        return;
    }
    EndOperation();
    EnableTestPanel(true);
    m_staticStatus->SetLabel("");
    // A run that failed has no verdict: its figures are of a file not read to the end. Nor
    // has a run that the closing of the dialog stopped.
    if (!ShowPendingWorkerError() && IsShown()) {
        ShowTestVerdict();
    }
}

void CTallyvaneDlg::ShowTestVerdict()
{
    if (IsTestFileIntact(*this)) {
        ShowBox(this, FormatCompareOk(m_testFileSize), "Message");
    } else {
        ShowBox(this, "Contents different !", "Warning");
    }
}
