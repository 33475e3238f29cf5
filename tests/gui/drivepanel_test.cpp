// The drive panel of the real dialog: which drives are listed, what is selected after a
// rebuild, and the capacity and free-space texts.
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"

namespace {

using platform::DRIVE_CDROM;
using platform::DRIVE_FIXED;
using platform::DRIVE_REMOTE;
using platform::DRIVE_REMOVABLE;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// Drive letter n (1 for A:) holds n GiB with n × 100 MiB free, so every drive shows its own
// figures. C: is the root filesystem; the others sit under /media.
CFakeDriveSystem::Drive MakeDrive(char letter, unsigned type)
{
    const uint64_t n = static_cast<uint64_t>(letter - 'A' + 1);
    const std::string mountPoint = letter == 'C' ? "/" : "/media/ana/" + std::string(1, letter);
    return {type, n * 100 * kMiB, n * kGiB, n * 100 * kMiB + 4096, mountPoint, 0};
}

class DrivePanelTest : public CMainDialogFixture<> {
protected:
    void SetDrives(const std::vector<std::pair<char, unsigned>>& drives)
    {
        m_drives.m_drives.clear();
        for (const auto& [letter, type] : drives)
            m_drives.m_drives[letter] = MakeDrive(letter, type);
    }
    // A device change, and the rebuild at the refresh timer's tick.
    void DeviceChange()
    {
        const int before = m_drives.m_listQueries;
        m_dlg->OnDeviceChange(0, 0);
        ASSERT_TRUE(PumpUntil([&] { return m_drives.m_listQueries > before; }));
    }
    void Select(int index) { SelectDrive(*m_dlg, index); }
    std::string Capacity() const { return m_dlg->m_editCapacity->GetValue().utf8_string(); }
    std::string FreeSpace() const { return m_dlg->m_editFreeSpace->GetValue().utf8_string(); }
};

TEST_F(DrivePanelTest, ListsRemovableDrivesWhenThereAreAnyElseAllButNeverAOrB)
{
    struct Case {
        const char* name;
        std::vector<std::pair<char, unsigned>> drives;
        std::vector<std::string> items;
        int drive;
        unsigned char removableOnly;
        const char* capacity;
        const char* freeSpace;
    };
    // In an order where each case changes the list: an unchanged list is not rebuilt.
    const Case cases[] = {
        {"E: and K: removable beside fixed C: and D:",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}},
         {"E: /media/ana/E", "K: /media/ana/K"},
         4,
         1,
         "5.00 GB",
         "500.00 MB"},
        {"none but A: and B:", {{'A', DRIVE_FIXED}, {'B', DRIVE_FIXED}}, {}, kNoDrive, 0, "", ""},
        {"single K: removable",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'K', DRIVE_REMOVABLE}},
         {"K: /media/ana/K"},
         10,
         1,
         "11.00 GB",
         "1.07 GB"},
        {"only A: removable",
         {{'A', DRIVE_REMOVABLE}, {'C', DRIVE_FIXED}},
         {},
         kNoDrive,
         1,
         "",
         ""},
        {"no removable: fixed, optical, network",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'E', DRIVE_CDROM}, {'Z', DRIVE_REMOTE}},
         {"C: /", "D: /media/ana/D", "E: /media/ana/E", "Z: /media/ana/Z"},
         2,
         0,
         "3.00 GB",
         "300.00 MB"},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrives(c.drives);
        m_dlg->m_progressTest->SetValue(50);
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), c.items);
        EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), c.items.empty() ? wxNOT_FOUND : 0);
        EXPECT_EQ(m_dlg->m_drive, c.drive);
        EXPECT_EQ(g_removableOnly, c.removableOnly);
        EXPECT_EQ(Capacity(), c.capacity);
        EXPECT_EQ(FreeSpace(), c.freeSpace);
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 0);
        EXPECT_EQ(m_dlg->m_progressTest->GetRange(), 100);
    }
}

TEST_F(DrivePanelTest, TheListAtStartHasTheFirstDriveSelectedWithItsFigures)
{
    SetDrives({{'C', DRIVE_FIXED}, {'G', DRIVE_REMOVABLE}, {'E', DRIVE_REMOVABLE}});
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /media/ana/E", "G: /media/ana/G"}));
    EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), 0);
    EXPECT_EQ(m_dlg->m_drive, 4);
    EXPECT_EQ(m_dlg->m_freeToCaller, 500 * kMiB);
    EXPECT_EQ(m_dlg->m_diskTotal, 5 * kGiB);
    EXPECT_EQ(m_dlg->m_diskFree, 500 * kMiB + 4096);
    EXPECT_EQ(m_dlg->m_capacityMB, 5120.0);
    EXPECT_EQ(m_dlg->m_freeMB, 500.0);
    EXPECT_EQ(Capacity(), "5.00 GB");
    EXPECT_EQ(FreeSpace(), "500.00 MB");
}

TEST_F(DrivePanelTest, PluggingInAndRemovingARemovableDriveReplacesTheWholeList)
{
    SetDrives({{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}});
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"C: /", "D: /media/ana/D"}));

    m_drives.m_drives['F'] = MakeDrive('F', DRIVE_REMOVABLE);
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), std::vector<std::string>{"F: /media/ana/F"});
    EXPECT_EQ(m_dlg->m_drive, 5);
    EXPECT_EQ(Capacity(), "6.00 GB");

    m_drives.m_drives.erase('F');
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"C: /", "D: /media/ana/D"}));
    EXPECT_EQ(m_dlg->m_drive, 2);
    EXPECT_EQ(Capacity(), "3.00 GB");
}

TEST_F(DrivePanelTest, SelectingADriveShowsItsFiguresAtOnce)
{
    SetDrives({{'C', DRIVE_FIXED}, {'E', DRIVE_REMOVABLE}, {'H', DRIVE_REMOVABLE}});
    ASSERT_NO_FATAL_FAILURE(Open());
    const int queries = m_drives.m_listQueries;

    Select(1);
    // At once: no event has to be pumped, and the list is not read again.
    EXPECT_EQ(m_dlg->m_drive, 7);
    EXPECT_EQ(m_dlg->m_freeToCaller, 800 * kMiB);
    EXPECT_EQ(Capacity(), "8.00 GB");
    EXPECT_EQ(FreeSpace(), "800.00 MB");
    EXPECT_EQ(m_drives.m_listQueries, queries);
}

// The mount table changes far more often than drives come and go. The second of two sticks
// stays selected through every change that leaves it listed; a change that leaves the list
// as it was rebuilds nothing (the progress bar keeps its place) and only reads the figures
// again.
TEST_F(DrivePanelTest, TheSelectionStaysPutWhileItsDriveIsListed)
{
    SetDrives({{'C', DRIVE_FIXED}, {'E', DRIVE_REMOVABLE}, {'H', DRIVE_REMOVABLE}});
    ASSERT_NO_FATAL_FAILURE(Open());
    Select(1);
    ASSERT_EQ(m_dlg->m_drive, 7);

    struct Step {
        const char* what;
        std::function<void(std::map<char, CFakeDriveSystem::Drive>&)> change;
        std::vector<std::string> items;
        int selection;
        int drive;
        bool rebuilt;  // the progress bar back at 0
    };
    const Step steps[] = {
        {"an unrelated disk mounted",
         [](auto& d) { d['D'] = MakeDrive('D', DRIVE_FIXED); },
         {"E: /media/ana/E", "H: /media/ana/H"},
         1,
         7,
         false},
        {"and unmounted",
         [](auto& d) { d.erase('D'); },
         {"E: /media/ana/E", "H: /media/ana/H"},
         1,
         7,
         false},
        {"a third stick after it",
         [](auto& d) { d['K'] = MakeDrive('K', DRIVE_REMOVABLE); },
         {"E: /media/ana/E", "H: /media/ana/H", "K: /media/ana/K"},
         1,
         7,
         true},
        {"a stick before it",
         [](auto& d) { d['D'] = MakeDrive('D', DRIVE_REMOVABLE); },
         {"D: /media/ana/D", "E: /media/ana/E", "H: /media/ana/H", "K: /media/ana/K"},
         2,
         7,
         true},
        {"the other sticks gone",
         [](auto& d) {
             d.erase('D');
             d.erase('E');
             d.erase('K');
         },
         {"H: /media/ana/H"},
         0,
         7,
         true},
        {"its letter taken by another drive",
         [](auto& d) {
             d['F'] = MakeDrive('F', DRIVE_REMOVABLE);
             d['H'].mountPoint = "/media/ana/Y";
         },
         {"F: /media/ana/F", "H: /media/ana/Y"},
         0,
         5,
         true},
        {"the selected drive removed",
         [](auto& d) { d.erase('F'); },
         {"H: /media/ana/Y"},
         0,
         7,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // New figures, which every device change shows, and the progress bar, which only a
        // rebuild puts back.
        for (auto& [letter, drive] : m_drives.m_drives) drive.totalBytes += kGiB;
        m_dlg->m_progressTest->SetValue(50);
        step.change(m_drives.m_drives);
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), step.items);
        EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), step.selection);
        EXPECT_EQ(m_dlg->m_drive, step.drive);
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), step.rebuilt ? 0 : 50);
        const char letter = static_cast<char>('A' + step.drive);
        EXPECT_EQ(m_dlg->m_diskTotal, m_drives.m_drives[letter].totalBytes);
    }
}

// A card reader is listed with or without a card, under the same item: a card put into it,
// swapped for another or taken out shows at the next device change, and the second of the two
// readers stays selected throughout.
TEST_F(DrivePanelTest, ACardInAListedReaderShowsItsFiguresAtOnce)
{
    SetDrives({{'C', DRIVE_FIXED}, {'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}});
    m_drives.m_drives['K'].spaceQueryFails = true;  // the reader without a card
    ASSERT_NO_FATAL_FAILURE(Open());
    Select(1);
    ASSERT_EQ(m_dlg->m_drive, 10);
    ASSERT_EQ(Capacity(), "");

    struct Step {
        const char* what;
        bool card;
        uint64_t totalBytes;
        uint64_t freeBytes;
        const char* capacity;
        const char* freeSpace;
    };
    const Step steps[] = {
        {"a card put in", true, 8 * kGiB, 6 * kGiB, "8.00 GB", "6.00 GB"},
        {"another card swapped in", true, 512 * kMiB, 100 * kMiB, "512.00 MB", "100.00 MB"},
        {"the card taken out", false, 0, 0, "", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        CFakeDriveSystem::Drive& reader = m_drives.m_drives['K'];
        reader.spaceQueryFails = !step.card;
        reader.totalBytes = step.totalBytes;
        reader.freeToCaller = reader.totalFree = step.freeBytes;
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
                  (std::vector<std::string>{"E: /media/ana/E", "K: /media/ana/K"}));
        EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), 1);
        EXPECT_EQ(m_dlg->m_drive, 10);
        EXPECT_EQ(Capacity(), step.capacity);
        EXPECT_EQ(FreeSpace(), step.freeSpace);
        EXPECT_EQ(m_dlg->m_freeToCaller, step.freeBytes) << "what Copy sizes its file from";
        EXPECT_EQ(m_dlg->m_freeSpaceError.empty(), step.card);
    }
}

TEST_F(DrivePanelTest, AMountPointThatIsNotUtf8IsListedEscaped)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/mnt/J\xFCrgen";  // Latin-1, from another system
    m_drives.m_drives['K'].mountPoint = "/media/\xFF\xFE";
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /mnt/J\\xfcrgen", "K: /media/\\xff\\xfe"}));
    Select(1);
    EXPECT_EQ(m_dlg->m_drive, 10);
}

// The list keeps its template width. A mount point that does not fit gives up the middle of
// its path, so the letter and the last folder stay visible; the tooltip tells the rest. The
// items are measured in GTK's font and frame; Windows drives are listed by letter alone, so
// nothing there is ever shortened.
#ifdef __WXGTK__
TEST_F(DrivePanelTest, LongMountPointsAreShortenedInTheMiddle)
{
    struct Case {
        const char* mountPoint;
        const char* item;
    };
    const Case cases[] = {
        {"/mnt/usb", "E: /mnt/usb"},
        {"/media/ana/SD", "E: /media/ana/SD"},
        {"/media/ana/SANDISK_64", "E: /…/SANDISK_64"},
        {"/media/ana/SANDISK/2024", "E: /media/…/2024"},
        {"/run/media/ana/SANDISK_64", "E: /…/SANDISK_64"},
        {"/media/ana/backup/2024/CARD", "E: /media/…/CARD"},
        {"/media/ana/MY_VERY_LONG_VOLUME_LABEL", "E: /media…E_LABEL"},
        {"/AN_EVEN_LONGER_FOLDER_RIGHT_UNDER_THE_ROOT", "E: /AN_E…E_ROOT"},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountPoint);
        m_drives.m_drives.clear();
        m_drives.m_drives['E'] = MakeDrive('E', DRIVE_REMOVABLE);
        m_drives.m_drives['E'].mountPoint = c.mountPoint;
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), std::vector<std::string>{c.item});
        EXPECT_EQ(m_dlg->m_drive, 4);
    }
}
#endif

// Two sticks under the same long folder stay apart by their last folders; a letter that comes
// back at another mount point whose shortened item looks the same is another drive, and does
// not keep the selection.
TEST_F(DrivePanelTest, ShortenedItemsStillTellDrivesApart)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'H', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/media/ana/SANDISK_64";
    m_drives.m_drives['H'].mountPoint = "/media/ana/SANDISK_32";
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /…/SANDISK_64", "H: /…/SANDISK_32"}));
    Select(1);
    ASSERT_EQ(m_dlg->m_drive, 7);

    m_drives.m_drives['H'].mountPoint = "/media/bob/SANDISK_32";
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /…/SANDISK_64", "H: /…/SANDISK_32"}));
    EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), 0);
    EXPECT_EQ(m_dlg->m_drive, 4);
}

// The tooltip of the list gives the selected drive whole: mount point, volume label where
// there is one, filesystem type and capacity.
TEST_F(DrivePanelTest, TheToolTipTellsTheSelectedDriveWhole)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'H', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/media/ana/SANDISK_64";
    m_drives.m_drives['E'].label = "SANDISK_64";
    m_drives.m_drives['E'].fsType = "vfat";
    m_drives.m_drives['H'].mountPoint = "/mnt/nolabel";
    m_drives.m_drives['H'].fsType = "ext4";
    m_drives.m_drives['K'].label = "J\xFCrgen";  // Latin-1, from another system
    m_drives.m_drives['K'].fsType = "exfat";
    m_drives.m_drives['K'].spaceQueryFails = true;  // a card reader without a card
    ASSERT_NO_FATAL_FAILURE(Open());
    const char* const tips[] = {
        "E: /media/ana/SANDISK_64\nVolume label: SANDISK_64\nFile system: vfat\nCapacity: 5.00 GB",
        "H: /mnt/nolabel\nFile system: ext4\nCapacity: 8.00 GB",
        "K: /media/ana/K\nVolume label: J\\xfcrgen\nFile system: exfat",
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Select(i);
        EXPECT_EQ(m_dlg->m_comboDrive->GetToolTipText().utf8_string(), tips[i]);
    }
    m_drives.m_drives.clear();
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(m_dlg->m_comboDrive->GetToolTipText(), "") << "no drive, no tooltip";
}

#ifdef __WXGTK__
// GTK draws these itself: what reaches the screen is checked in GTK's own widgets.

// The tooltip reaches the screen: the pointer resting on the list shows it. The group box
// around the list once took the pointer, so GTK never asked the list for its tooltip.
TEST_F(DrivePanelTest, TheToolTipShowsWhenThePointerRestsOnTheList)
{
    SetDrives({{'E', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/media/ana/SANDISK_64";
    m_drives.m_drives['E'].fsType = "vfat";
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(ShownToolTipText(), "");

    // Into the list from outside the dialog, as a hand on the mouse would come.
    wxUIActionSimulator user;
    const wxRect list = m_dlg->m_comboDrive->GetScreenRect();
    user.MouseMove(m_dlg->GetScreenRect().GetBottomRight() + wxPoint(20, 20));
    PumpPending();
    user.MouseMove(list.GetLeft() + list.GetWidth() / 3, list.GetTop() + list.GetHeight() / 2);
    user.MouseMove(list.GetLeft() + list.GetWidth() / 2, list.GetTop() + list.GetHeight() / 2);
    EXPECT_TRUE(PumpUntil([] { return !ShownToolTipText().empty(); }));
    EXPECT_EQ(ShownToolTipText(), "E: /media/ana/SANDISK_64\nFile system: vfat\nCapacity: 5.00 GB");
}

// Both drop-down lists have the height of an edit line, and GTK can draw them whole in it:
// with its own padding a GTK list needed more, and clipped descenders and underscores.
TEST_F(DrivePanelTest, TheClosedListsHaveRoomForTheirText)
{
    SetDrives({{'E', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/media/ana/SAN_DISK_gy";
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const int id : {IDC_DRIVE, IDC_WRITE_SIZE}) {
        SCOPED_TRACE(id);
        wxWindow& list = *m_dlg->FindWindow(id);
        EXPECT_EQ(list.GetSize().y, m_dlg->m_editCapacity->GetSize().y);
        EXPECT_LE(GtkMinimumHeight(list), list.GetSize().y);
    }
}
#endif

TEST_F(DrivePanelTest, SizeTexts)
{
    const std::pair<uint64_t, const char*> sizes[] = {
        {1073741824ull, "1024.00 MB"}, {1073741825ull, "1.00 GB"}, {2000000000ull, "1.86 GB"},
        {4294967296ull, "4.00 GB"},    {5767168ull, "5.50 MB"},    {0ull, "0.00 MB"},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    const size_t n = std::size(sizes);
    for (size_t i = 0; i < n; ++i) {
        // Capacity and free space from different figures, so neither field shows the other's.
        const auto& [total, totalText] = sizes[i];
        const auto& [free, freeText] = sizes[(i + 1) % n];
        SCOPED_TRACE(totalText);
        m_drives.m_drives.clear();
        // Another mount point each time: the list must change to be rebuilt.
        m_drives.m_drives['E'] = {
            DRIVE_REMOVABLE, free, total, 123456789, "/media/e" + std::to_string(i), 0};
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(Capacity(), totalText);
        EXPECT_EQ(FreeSpace(), freeText);
    }
}

TEST_F(DrivePanelTest, AFailedFreeSpaceQueryLeavesNoFigures)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}});
    m_drives.m_drives['K'].spaceQueryFails = true;  // a card reader without a card
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Capacity(), "5.00 GB");

    Select(1);
    EXPECT_EQ(m_dlg->m_drive, 10);
    EXPECT_EQ(Capacity(), "");
    EXPECT_EQ(FreeSpace(), "");
    // Nothing of E: is left for the capacity test to size a file from.
    EXPECT_EQ(m_dlg->m_freeToCaller, 0u);
    EXPECT_EQ(m_dlg->m_diskTotal, 0u);
    EXPECT_EQ(m_dlg->m_diskFree, 0u);
    EXPECT_EQ(m_dlg->m_capacityMB, 0.0);
    EXPECT_EQ(m_dlg->m_freeMB, 0.0);
}

}  // namespace
