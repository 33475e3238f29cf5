// Making a drive safe to use, from the window: after a verdict that named a usable size, the
// menu's "Make the drive &safe to use..." cuts the disk that verdict was about down to what it
// holds (shrink/, on the worker: the probe, the question, the new table and filesystem), then
// proves the result as a user would: Copy on the new filesystem, with its replug step, and
// that drive's Compare ends with the shrink's last words. Nothing here touches the disk.
#include <wx/choice.h>

#include <atomic>
#include <string>
#include <vector>

#include "dialog/messagebox.h"
#include "dialog/probeposter.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "platform/blockdevice.h"
#include "res/resource.h"
#include "worker/blockloop.h"

namespace {

const char* const kShrinkCaption = "Make the drive safe";

wxString JoinedLines(const std::vector<std::string>& lines)
{
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    return DisplayText(joined);
}

// Writing a whole disk takes root (an administrator on Windows): the window usually runs as
// the user, so it says how to run the command that does it instead.
wxString RightsText(const std::string& drive, const platform::DiskInfo& disk)
{
#ifdef _WIN32
    (void)disk;
    return "Making a drive safe to use needs an administrator. Start Tallyvane as "
           "administrator, or in an administrator's command prompt:\ntallyvane-check --shrink " +
           DisplayText(drive);
#else
    (void)drive;
    return "Making a drive safe to use needs root. In a terminal:\nsudo tallyvane-check --shrink " +
           DisplayText(disk.device);
#endif
}

}  // namespace

void CTallyvaneDlg::OfferShrink(bool named, const std::string& drive)
{
    m_shrinkOffer.clear();
    if (named) {
        // The disk, not the volume: the shrink replaces every volume on it.
        platform::DiskInfo disk;
        std::string error;
        if (!drive.empty() && platform::FindDisk(drive, &disk, &error) && disk.systemUse.empty())
            m_shrinkOffer = disk.identity;
    }
    EnableSystemMenuItem(IDM_SHRINK, !m_shrinkOffer.empty());
}

void CTallyvaneDlg::OnShrinkCommand()
{
    if (IsWorkerBusy() || m_shrinkOffer.empty()) {
        return;
    }
    const std::string drive =
        m_drive == kNoDrive
            ? std::string()
            : m_drives->MountPoint(platform::DriveRoot(static_cast<unsigned>(m_drive)));
    platform::DiskInfo disk;
    std::string error;
    if (drive.empty() || !platform::FindDisk(drive, &disk, &error) ||
        disk.identity != m_shrinkOffer) {
        const wxString selected = m_drive == kNoDrive ? wxString("No drive is selected")
                                                      : "The selected drive, " +
                                                            SelectedFullItem() + ",";
        ShowMessageBox(this,
                       selected + " is not the drive the last verdict was about: select that "
                                  "drive to make it safe to use. Nothing was done.",
                       "Warning");
        return;
    }
    if (!platform::MayWriteDisks()) {
        ShowMessageBox(this, RightsText(drive, disk), "Warning");
        return;
    }
    LaunchShrink(drive, disk.identity);
}

void CTallyvaneDlg::LaunchShrink(const std::string& drive, const std::string& diskIdentity)
{
    m_shrinkDrive = drive;
    m_shrinkDiskIdentity = diskIdentity;
    m_shrinkResult = CShrinkResult();
    LetShrinkMountGo();  // an earlier shrink's, whose proof never came to its Compare
    m_shrinkProving = false;
    m_shrinkMount = CShrinkMount();
    PrepareProbeRun("Probing");
    LaunchOperation(
        [this] {
            const CWorkerContext context = m_worker.Context(m_sink);
            RunWorker(context, WM_SHRINK_DONE, [&] {
                std::atomic<bool> stop{false};
                CProbePoster poster(context, stop);
                CShrinkJob job;
                job.drive = m_shrinkDrive;
                job.diskIdentity = m_shrinkDiskIdentity;
                job.filesystem = m_shrinkFilesystem;
                job.confirm = [&](const std::string& question) {
                    return m_shrinkQuestion.Ask(
                               [&] { context.sink.PostText(WM_SHRINK_ASK, question); },
                               [&] { return context.stop.FlagSet(); }) &&
                           !context.stop.FlagSet();
                };
                m_shrinkResult = RunShrink(job, &poster, stop);
                if (m_shrinkResult.status == CShrinkResult::Status::Done) {
                    m_shrinkMount = MountShrunk(m_shrinkResult);
                }
            });
        },
        WM_SHRINK_DONE);
}

void CTallyvaneDlg::OnShrinkAsk(wxThreadEvent& event)
{
    // A stop asked for, or a window closing, answers No: nothing is written then, whatever
    // the box was answered meanwhile.
    const auto going = [this] {
        return IsShown() && !m_closeAfterRun && !m_worker.StopRequested();
    };
    m_shrinkQuestion.Answer(going() && AskYesNo(this, event.GetString(), kShrinkCaption) &&
                            going());
}

void CTallyvaneDlg::OnShrinkDone(wxThreadEvent& event)
{
    if (PostedNumber(event) != 0) {
        return;
    }
    EndPanelRun();
    if (m_workerFailed) {
        NotifyIfLongRun(m_strWorkerError, wxICON_ERROR);
    }
    const bool failed = ShowPendingWorkerError();
    const CShrinkResult& result = m_shrinkResult;
    m_shrinkMountHeld = !m_shrinkMount.mountPoint.empty();
    if (!failed && result.written) {
        OfferShrink(false);  // the disk holds something else now
    }
    const bool proving = !failed && result.status == CShrinkResult::Status::Done &&
                         m_shrinkMount.error.empty() && IsShown() && !m_closeAfterRun;
    if (proving) {
        StartShrinkProof();
        return;
    }
    LetShrinkMountGo();  // a window closing proves nothing
    if (!failed && IsShown() && !m_closeAfterRun) {
        std::vector<std::string> lines = ShrinkResultLines(result);
        if (!m_shrinkMount.error.empty()) lines.push_back(m_shrinkMount.error);
        const bool error = result.status == CShrinkResult::Status::Error;
        ShowMessageBox(this, JoinedLines(lines), error ? "Error" : "Warning");
    }
    ReleaseDriveList();
    UpdateDriveInfo();
}

void CTallyvaneDlg::StartShrinkProof()
{
    // The list as the system shows it now, with the new filesystem mounted.
    m_holdDriveList = false;
    m_driveRefreshHeld = false;
    RefreshDriveList();
    int item = wxNOT_FOUND;
    for (size_t i = 0; i < m_fullDriveItems.size() && item == wxNOT_FOUND; ++i) {
        const unsigned index = static_cast<unsigned>(m_fullDriveItems[i][0].GetValue() - 'A');
        if (m_drives->MountPoint(platform::DriveRoot(index)) == m_shrinkMount.mountPoint) {
            item = static_cast<int>(i);  // the list's items are in the same order
        }
    }
    if (item == wxNOT_FOUND) {
        std::vector<std::string> lines = ShrinkResultLines(m_shrinkResult);
        lines.push_back("The new filesystem is mounted at " + m_shrinkMount.mountPoint +
                        ", which the drive list does not offer: check it with "
                        "tallyvane-check while this window is open (it is unmounted when the "
                        "window closes).");
        ShowMessageBox(this, JoinedLines(lines), "Warning");
        return;
    }
    m_comboDrive->SetSelection(item);
    OnSelChangeDrive();
    m_shrinkProving = true;
    m_shrinkProofIdentity =
        m_drives->VolumeIdentity(platform::DriveRoot(static_cast<unsigned>(m_drive)));
    StartTestCopy();
}

wxString CTallyvaneDlg::EndShrinkProof(ShrinkCheck check)
{
    if (!m_shrinkProving || m_runIdentity != m_shrinkProofIdentity) {
        return wxString();
    }
    m_shrinkProving = false;
    // What was done, then what the check of it came to.
    wxString text = "\n" + DisplayText(ShrinkDoneLine(m_shrinkResult)) + "\n" +
                    DisplayText(ShrinkFinalLine(check, m_shrinkMount.filesystemBytes));
    const std::string released = LetShrinkMountGo();
    if (!released.empty()) text += "\n" + DisplayText(released);
    return text;
}

std::string CTallyvaneDlg::LetShrinkMountGo()
{
    if (!m_shrinkMountHeld) return {};
    m_shrinkMountHeld = false;
    return ReleaseShrinkMount(m_shrinkMount);
}
