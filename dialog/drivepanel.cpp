// The drive panel ("Drive Information"): the list of drives the capacity test may run on and
// the selected drive's capacity and free space. Only removable drives are offered whenever
// there is one; A: and B: never are.
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include "captest/testrun.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "worker/drivesize.h"

unsigned char g_removableOnly = 0;

void CTallyvaneDlg::ClearDriveInfo()
{
    m_editCapacity->ChangeValue("");
    m_editFreeSpace->ChangeValue("");
    m_progressTest->SetRange(100);
    m_progressTest->SetValue(0);
}

void CTallyvaneDlg::RefreshDriveList()
{
    // First: the other queries answer from the drive system's reading made here.
    const uint32_t logical = m_drives->GetLogicalDrives();
    uint32_t removable = 0;
    for (unsigned i = 0; i < 32; ++i) {
        if (m_drives->GetDriveType(platform::DriveRoot(i)) == platform::DRIVE_REMOVABLE) {
            removable |= 1u << i;
        }
    }
    g_removableOnly = removable != 0 ? 1 : 0;
    const uint32_t listed = g_removableOnly ? removable : logical;
    wxArrayString items;
    for (unsigned i = 2; i < 32; ++i) {  // never A: or B:
        if ((listed & (1u << i)) == 0) {
            continue;
        }
        // A letter alone names nothing on Linux: the mount point follows it. The item still
        // starts with the letter, which is what the selection is read back from.
        wxString item = wxString::Format("%c:", static_cast<char>('A' + i));
        const std::string mountPoint = m_drives->MountPoint(platform::DriveRoot(i));
        if (!mountPoint.empty()) {
            item += " " + DisplayText(mountPoint);
        }
        items.Add(item);
    }

    // The mount table changes far more often than drives come and go (automounts,
    // containers, shares). When the drives listed stay the same, nothing changes on screen,
    // above all not the selection the user made.
    if (items == m_comboDrive->GetStrings()) {
        return;
    }
    // A drive is its whole item, letter and mount point: a letter that now names another
    // drive does not keep the selection.
    const int selected = m_comboDrive->GetSelection();
    const wxString selectedItem =
        selected == wxNOT_FOUND ? wxString() : m_comboDrive->GetString(selected);

    ClearDriveInfo();
    m_comboDrive->Set(items);
    const int kept = selectedItem.empty() ? wxNOT_FOUND : m_comboDrive->FindString(selectedItem, true);
    if (kept != wxNOT_FOUND) {
        m_comboDrive->SetSelection(kept);
    } else if (!m_comboDrive->IsEmpty()) {
        m_comboDrive->SetSelection(0);
    }
    OnSelChangeDrive();
}

void CTallyvaneDlg::OnSelChangeDriveEvent(wxCommandEvent& /*event*/)
{
    OnSelChangeDrive();
}

void CTallyvaneDlg::OnSelChangeDrive()
{
    const int selected = m_comboDrive->GetSelection();
    if (selected == wxNOT_FOUND) {
        m_drive = kNoDrive;
    } else {
        m_drive = static_cast<int>(m_comboDrive->GetString(selected)[0].GetValue()) - 'A';
    }
    UpdateDriveInfo();
}

void CTallyvaneDlg::UpdateDriveInfo()
{
    if (m_drive == kNoDrive) {
        return;
    }
    const std::string root = platform::DriveRoot(static_cast<unsigned>(m_drive));
    uint64_t freeToCaller = 0;
    std::string reason;
    if (!m_drives->GetDiskFreeSpaceEx(root, &freeToCaller, &m_diskTotal, &m_diskFree, &reason)) {
        // A reader without a card, a drive gone since the list was built: no figures at all,
        // so the capacity test sizes nothing from an old drive's free space, and Copy tells
        // why instead of calling the drive full.
        m_freeSpaceError =
            DisplayText(FreeSpaceErrorText(*m_drives, static_cast<unsigned>(m_drive), reason));
        m_freeToCaller = 0;
        m_diskTotal = 0;
        m_diskFree = 0;
        m_capacityMB = 0;
        m_freeMB = 0;
        m_editCapacity->ChangeValue("");
        m_editFreeSpace->ChangeValue("");
        return;
    }
    m_freeSpaceError.clear();
    m_freeToCaller = freeToCaller;
    m_capacityMB = DriveSizeMB(m_diskTotal);
    m_editCapacity->ChangeValue(FormatDriveSize(m_capacityMB));
    m_freeMB = DriveSizeMB(freeToCaller);
    m_editFreeSpace->ChangeValue(FormatDriveSize(m_freeMB));
}
