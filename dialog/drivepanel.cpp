// The drive panel ("Drive Information"): the list of drives the capacity test may run on and
// the selected drive's capacity and free space. Only removable drives are offered whenever
// there is one; A: and B: never are.
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <functional>

#include "captest/testrun.h"
#include "dialog/tallyvanedlg.h"
#include "dialog/windowtext.h"
#include "worker/drivesize.h"

unsigned char g_removableOnly = 0;

namespace {

// "E:", or "E: /mount/point" when the mount point is known: a letter alone names nothing on
// Linux. On Windows the letter is the drive's name and its root the mount point: "E:" alone.
// The item starts with the letter, which is what the selection is read back from.
wxString FullDriveItem(char letter, const wxString& mountPoint)
{
    wxString item = wxString::Format("%c:", letter);
    if (!mountPoint.empty() && mountPoint != item + "\\") item += " " + mountPoint;
    return item;
}

// The index of drive `letter`'s item in `items`, or wxNOT_FOUND.
int FindDriveItem(const wxArrayString& items, wxUniChar letter)
{
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].empty() && items[i][0] == letter) return static_cast<int>(i);
    }
    return wxNOT_FOUND;
}

// The item of drive `letter` mounted at `mountPoint`, at most `width` pixels wide as `measure`
// says: the whole "E: /mount/point" when it fits; otherwise the middle of the path gives way
// to "…", so the letter and the last folder (most often the volume label) stay visible.
wxString FitDriveItem(char letter, const wxString& mountPoint, int width,
                      const std::function<int(const wxString&)>& measure)
{
    const wxString full = FullDriveItem(letter, mountPoint);
    if (measure(full) <= width) return full;
    const wxString kEllipsis(wxUniChar(0x2026));
    const wxString head = FullDriveItem(letter, "");
    // Leading folders give way first, from the innermost, down to "E: /…/last".
    const size_t lastSlash = mountPoint.rfind('/');
    if (lastSlash != wxString::npos && lastSlash > 0) {
        const wxString last = mountPoint.substr(lastSlash);
        wxString front = mountPoint.substr(0, lastSlash);
        for (size_t cut = front.rfind('/'); cut != wxString::npos; cut = front.rfind('/')) {
            front.Truncate(cut);
            const wxString item = head + " " + front + "/" + kEllipsis + last;
            if (measure(item) <= width) return item;
        }
    }
    // The last folder alone is too long: characters give way in the middle of the path.
    for (size_t kept = mountPoint.length(); kept-- > 0;) {
        const size_t left = kept / 2;
        const wxString item = head + " " + mountPoint.substr(0, left) + kEllipsis +
                              mountPoint.substr(mountPoint.length() - (kept - left));
        if (measure(item) <= width || kept == 0) return item;
    }
    return head;
}

// The tooltip of the drive list for drive `index`: everything its item may leave out.
wxString DriveToolTip(platform::IDriveSystem& drives, unsigned index, const wxString& capacity)
{
    const std::string root = platform::DriveRoot(index);
    wxString tip =
        FullDriveItem(static_cast<char>('A' + index), DisplayText(drives.MountPoint(root)));
    const std::string label = drives.VolumeLabel(root);
    if (!label.empty()) tip += "\nVolume label: " + DisplayText(label);
    const std::string type = drives.FileSystemType(root);
    if (!type.empty()) tip += "\nFile system: " + DisplayText(type);
    if (!capacity.empty()) tip += "\nCapacity: " + capacity;
    return tip;
}

}  // namespace

void CTallyvaneDlg::ClearDriveInfo()
{
    m_editCapacity->ChangeValue("");
    m_editFreeSpace->ChangeValue("");
    m_comboDrive->UnsetToolTip();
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
    // The list keeps its template width: a long mount point is shortened to fit the text
    // area, what the control's own frame and arrow leave of it.
    const int width = m_comboDrive->GetSize().x - m_comboDrive->GetSizeFromTextSize(0).x;
    const auto measure = [this](const wxString& text) {
        return m_comboDrive->GetTextExtent(text).x;
    };
    wxArrayString fullItems;
    wxArrayString items;
    for (unsigned i = 2; i < 32; ++i) {  // never A: or B:
        if ((listed & (1u << i)) == 0) {
            continue;
        }
        const char letter = static_cast<char>('A' + i);
        const wxString mountPoint = DisplayText(m_drives->MountPoint(platform::DriveRoot(i)));
        fullItems.Add(FullDriveItem(letter, mountPoint));
        items.Add(FitDriveItem(letter, mountPoint, width, measure));
    }

    // The mount table changes far more often than drives come and go (automounts,
    // containers, shares). When the drives listed stay the same, the list and the selection
    // the user made stay as they are. Only the figures are read again: a card put into a
    // listed reader, or swapped in it, changes nothing in the list ("E:" on Windows).
    if (fullItems == m_fullDriveItems) {
        UpdateDriveInfo();
        return;
    }
    // A drive is its letter and its whole mount point (shortened items may look alike): a
    // letter that now names another drive does not keep the selection.
    const int selected = m_comboDrive->GetSelection();
    const int selectedFull =
        selected == wxNOT_FOUND
            ? wxNOT_FOUND
            : FindDriveItem(m_fullDriveItems, m_comboDrive->GetString(selected)[0]);
    const bool keep = selectedFull != wxNOT_FOUND &&
                      fullItems.Index(m_fullDriveItems[selectedFull]) != wxNOT_FOUND;
    // The drive of a capacity run has gone: another drive must not take its place while the
    // run goes or its Error is shown (the next Copy would go there). The rebuild waits.
    if (m_holdDriveList && selectedFull != wxNOT_FOUND && !keep) {
        m_driveRefreshHeld = true;
        return;
    }

    ClearDriveInfo();
    m_comboDrive->Set(items);
    int kept = keep ? FindDriveItem(m_comboDrive->GetStrings(), m_fullDriveItems[selectedFull][0])
                    : wxNOT_FOUND;
    const wxArrayString before = m_fullDriveItems;
    m_fullDriveItems = fullItems;
    // The drive written by the last Copy, back from its replug under whatever letter and
    // mount point: the step the user is on is to Compare it.
    const int returning = ReturningDriveItem(before);
    if (returning != wxNOT_FOUND) {
        kept = FindDriveItem(m_comboDrive->GetStrings(), fullItems[returning][0]);
    }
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
    ShowHeldResult();
}

void CTallyvaneDlg::UpdateDriveInfo()
{
    if (m_drive == kNoDrive) {
        return;
    }
    // The figure a Copy is sized from is read again when it plans; this one is shown.
    const unsigned drive = static_cast<unsigned>(m_drive);
    uint64_t freeToCaller = 0;
    std::string reason;
    const bool read = m_drives->GetDiskFreeSpaceEx(platform::DriveRoot(drive), &freeToCaller,
                                                   &m_diskTotal, &m_diskFree, &reason);
    m_freeToCaller = read ? freeToCaller : 0;
    m_freeSpaceError = read ? std::string() : FreeSpaceErrorText(*m_drives, drive, reason);
    if (!read) {
        // A reader without a card, a drive gone since the list was built: no figures at all,
        // so the capacity test sizes nothing from an old drive's free space, and Copy tells
        // why instead of calling the drive full.
        m_diskTotal = 0;
        m_diskFree = 0;
        m_capacityMB = 0;
        m_freeMB = 0;
        m_editCapacity->ChangeValue("");
        m_editFreeSpace->ChangeValue("");
    } else {
        m_capacityMB = DriveSizeMB(m_diskTotal);
        m_editCapacity->ChangeValue(FormatDriveSize(m_capacityMB));
        m_freeMB = DriveSizeMB(m_freeToCaller);
        m_editFreeSpace->ChangeValue(FormatDriveSize(m_freeMB));
    }
    // The list shows only the drive's letter and mount point, which may be shortened.
    m_comboDrive->SetToolTip(
        DriveToolTip(*m_drives, static_cast<unsigned>(m_drive), m_editCapacity->GetValue()));
}
