// The map of the last capacity run, from the window: the verdict box's "Show map" button and
// the menu's "Show map..." open the view of report/runpicture on the run whose result stands.
#include <wx/menu.h>

#include "captest/testverdict.h"
#include "dialog/messagebox.h"
#include "dialog/runview.h"
#include "dialog/tallyvanedlg.h"
#include "platform/blockdevice.h"
#include "report/runpicture.h"
#include "res/resource.h"

namespace {

const char* const kShowMapLabel = "Show map";
const char* const kMakeSafeLabel = "Make safe...";

}  // namespace

uint64_t CTallyvaneDlg::ClaimedBytesOfRunDrive() const
{
    // The device's size is what the drive claims; where no disk shows behind the drive (a
    // folder, Wine), the filesystem's, which is that less the filesystem's own tables.
    if (m_drive != kNoDrive) {
        platform::DiskInfo disk;
        std::string error;
        const std::string mountPoint =
            m_drives->MountPoint(platform::DriveRoot(static_cast<unsigned>(m_drive)));
        if (!mountPoint.empty() && platform::FindDisk(mountPoint, &disk, &error)) {
            return disk.size;
        }
    }
    return m_diskTotal;
}

void CTallyvaneDlg::HoldRunPicture(CRunPicture picture)
{
    if (m_heldResult.active) {
        m_heldResult.picture = std::make_shared<const CRunPicture>(std::move(picture));
    }
    UpdateShowMapCommand();
}

void CTallyvaneDlg::HoldPictureOfCheck()
{
    const CCheckFindings& checked = m_checked.findings;
    if (!checked.mapUsed) {
        return;
    }
    HoldRunPicture(BuildRunPicture(checked.map, checked.summary, ClaimedBytesOfRunDrive(),
                                   &checked.writeSpeed, &checked.readSpeed));
}

void CTallyvaneDlg::HoldPictureOfEarlyStop()
{
    if (m_written.findings.stoppedEarly) {
        HoldRunPicture(BuildEarlyStopPicture(m_written.findings, ClaimedBytesOfRunDrive()));
    }
}

bool CTallyvaneDlg::HasRunMap() const
{
    return m_heldResult.active && m_heldResult.picture != nullptr;
}

void CTallyvaneDlg::ShowVerdictBox(const wxString& text, const wxString& caption)
{
    if (!HasRunMap()) {
        if (m_shrinkOffer.empty()) {
            ShowMessageBox(this, text, caption);
        } else if (ShowMessageBoxWith(this, text, caption, kMakeSafeLabel)) {
            // Started once the completion that showed this box has been handled.
            CallAfter(&CTallyvaneDlg::OnShrinkCommand);
        }
        return;
    }
    // The picture is of this very result: held by value, the box's answer cannot lose it.
    const std::shared_ptr<const CRunPicture> picture = m_heldResult.picture;
    if (ShowMessageBoxWith(this, text, caption, kShowMapLabel)) {
        CRunViewDlg view(this, *picture);
        view.ShowModal();
    }
}

void CTallyvaneDlg::ShowRunMap()
{
    if (!HasRunMap() || IsWorkerBusy()) {
        return;
    }
    const std::shared_ptr<const CRunPicture> picture = m_heldResult.picture;
    CRunViewDlg view(this, *picture);
    view.ShowModal();
}

void CTallyvaneDlg::UpdateShowMapCommand()
{
    EnableShowMapInSystemMenu(HasRunMap() && !IsWorkerBusy());
}
