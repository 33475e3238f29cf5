// The block-level probe in the window: the menu's "&Probe the drive..." probes the disk of the
// selected drive on the worker thread, with its progress in the status line and the bar, and
// ends with the verdict in the words of tallyvane-check --probe; at start, a journal that a
// probe cut off left for a disk present now is offered back. The probe and its journal are
// the wx-free session of probe/; nothing here touches the disk.
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <atomic>
#include <string>

#include "dialog/messagebox.h"
#include "dialog/probeposter.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "res/resource.h"
#include "util/numbertext.h"
#include "worker/blockloop.h"

namespace {

wxString LinesText(const std::vector<std::string>& lines)
{
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return DisplayText(joined);
}

// The caption of the session's box: an error or refusal, blocks not all put back, a fake or
// failing drive, or a plain message (no fake found, the restore done, a stopped probe).
wxString ProbeCaption(const CProbeSession& session)
{
    if (session.status != CProbeSession::Status::Done) return "Error";
    if (!session.probed) return "Message";
    const CProbeOutcome& outcome = session.outcome;
    if (outcome.result == CProbeOutcome::Result::Error || !outcome.restored) return "Error";
    if (outcome.result == CProbeOutcome::Result::Fake ||
        outcome.result == CProbeOutcome::Result::Failing)
        return "Warning";
    return "Message";
}

}  // namespace

void CTallyvaneDlg::OnProbeCommand()
{
    if (IsWorkerBusy()) {
        return;
    }
    if (m_drive == kNoDrive) {
        ShowMessageBox(this, "No drive is selected.", "Warning");
        return;
    }
    const std::string root = platform::DriveRoot(static_cast<unsigned>(m_drive));
    const std::string drive = m_drives->MountPoint(root);
    if (drive.empty()) {
        ShowMessageBox(this, SelectedFullItem() + " is no longer mounted.", "Error");
        return;
    }
    const wxString question =
        "Probe the disk of " + SelectedFullItem() +
        "? Its filesystems are unmounted for about a minute while the probe writes a few "
        "thousand blocks over the whole disk and reads them back. What it overwrites is saved "
        "on this computer first and put back at the end.";
    if (!AskYesNo(this, question, "Probe")) {
        return;
    }
    m_runIdentity = m_drives->VolumeIdentity(root);
    LaunchProbe(drive, false, "Probing");
}

void CTallyvaneDlg::LaunchProbe(const std::string& drive, bool restoreOnly, const wxString& phase)
{
    m_probeDrive = drive;
    m_probeRestoreOnly = restoreOnly;
    m_probeSession = CProbeSession();
    OfferShrink(false);  // a verdict of its own follows
    PrepareProbeRun(phase);
    LaunchOperation(
        [this] {
            const CWorkerContext context = m_worker.Context(m_sink);
            RunWorker(context, WM_PROBE_DONE, [&] {
                std::atomic<bool> stop{false};
                CProbePoster poster(context, stop);
                m_probeSession =
                    RunProbeSession(m_probeDrive, m_probeRestoreOnly, CProbeJob(), &poster, stop);
            });
        },
        WM_PROBE_DONE);
}

void CTallyvaneDlg::PrepareProbeRun(const wxString& phase)
{
    // The drive is unmounted and mounted again meanwhile: the list keeps it selected until the
    // report has been seen, as during a capacity run.
    m_holdDriveList = true;
    m_heldResult = HeldResult();
    UpdateShowMapCommand();
    m_progressTest->SetValue(0);
    m_staticPercent->SetLabel("0%");
    EndRunInTitle();
    SetTestStatus(phase);
    SetTitle(IdleTitle() + " - " + phase);
    EnableTestPanel(false);
    ShowRunButtons(true);
}

void CTallyvaneDlg::OnProbeProgress(wxThreadEvent& event)
{
    const int percent = static_cast<int>(PostedNumber(event));
    if (m_progressTest->GetValue() != percent) m_progressTest->SetValue(percent);
    m_staticPercent->SetLabel(wxString::Format("%d%%", percent));
}

void CTallyvaneDlg::OnProbePhase(wxThreadEvent& event)
{
    // "Stopping…" stays until the probe has put its blocks back and ended.
    if (m_worker.StopRequested()) return;
    SetTestStatus("Probing", event.GetString());
    SetTitle(IdleTitle() + " - " + event.GetString());
}

void CTallyvaneDlg::OnProbeDone(wxThreadEvent& event)
{
    if (PostedNumber(event) != 0) {
        return;
    }
    EndPanelRun();
    if (m_workerFailed) {
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    if (!ShowPendingWorkerError()) {
        ReportProbe();
    }
    ReleaseDriveList();
    UpdateDriveInfo();
    if (!m_leftJournals.empty() && !m_closeAfterRun) {
        CallAfter(&CTallyvaneDlg::OfferNextLeftJournal);
    }
}

void CTallyvaneDlg::ReportProbe()
{
    const wxString text = LinesText(ProbeSessionLines(m_probeSession));
    const wxString caption = ProbeCaption(m_probeSession);
    if (m_probeSession.probed && m_probeSession.outcome.result == CProbeOutcome::Result::Stopped) {
        HoldResult("Stopped", text, "Probe stopped", m_progressTest->GetValue(), false);
    } else {
        HoldVerdict(text, m_progressTest->GetValue());
        OfferShrink(m_probeSession.probed &&
                        m_probeSession.outcome.result == CProbeOutcome::Result::Fake,
                    m_probeDrive);
    }
    if (!IsShown() || m_closeAfterRun) {
        return;
    }
    NotifyIfLongRun(text, caption == "Message"   ? wxICON_INFORMATION
                          : caption == "Warning" ? wxICON_WARNING
                                                 : wxICON_ERROR);
    ShowVerdictBox(text, caption);
}

void CTallyvaneDlg::OfferLeftJournals()
{
    // Only the machine's own disks: a window given drives of its own (tests) looks at none.
    if (!m_ownDrives) {
        return;
    }
    m_leftJournals = FindLeftJournals();
    OfferNextLeftJournal();
}

void CTallyvaneDlg::OfferNextLeftJournal()
{
    while (!m_leftJournals.empty()) {
        if (!IsShown() || m_closeAfterRun || IsWorkerBusy()) {
            return;  // a run going offers the rest when it ends
        }
        const CLeftJournal left = m_leftJournals.front();
        m_leftJournals.erase(m_leftJournals.begin());
        const wxString question = "A probe of " + DisplayText(left.device) +
                                  " was cut off before it put back " +
                                  wxString::FromUTF8(GroupThousands(left.blocks)) +
                                  " blocks it had changed. Put them back now?";
        if (AskYesNo(this, question, "Probe")) {
            m_runIdentity.clear();
            LaunchProbe(left.device, true, "Putting back");
            return;
        }
    }
}
