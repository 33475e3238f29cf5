// The drive panel of the real dialog: which drives are listed, what is selected after a
// rebuild, and the capacity and free-space texts.
#include <sys/stat.h>
#include <unistd.h>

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
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"

namespace {

using platform::DRIVE_CDROM;
using platform::DRIVE_FIXED;
using platform::DRIVE_REMOTE;
using platform::DRIVE_REMOVABLE;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

std::vector<std::string> Items(const wxChoice& combo)
{
    std::vector<std::string> items;
    for (const wxString& item : combo.GetStrings()) items.push_back(item.utf8_string());
    return items;
}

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
        for (const auto& [letter, type] : drives) m_drives.m_drives[letter] = MakeDrive(letter, type);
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
         {"E: /media/ana/E", "K: /media/ana/K"}, 4, 1, "5.00 GB", "500.00 MB"},
        {"none but A: and B:", {{'A', DRIVE_FIXED}, {'B', DRIVE_FIXED}}, {}, kNoDrive, 0, "", ""},
        {"single K: removable",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'K', DRIVE_REMOVABLE}},
         {"K: /media/ana/K"}, 10, 1, "11.00 GB", "1.07 GB"},
        {"only A: removable", {{'A', DRIVE_REMOVABLE}, {'C', DRIVE_FIXED}}, {}, kNoDrive, 1, "",
         ""},
        {"no removable: fixed, optical, network",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'E', DRIVE_CDROM}, {'Z', DRIVE_REMOTE}},
         {"C: /", "D: /media/ana/D", "E: /media/ana/E", "Z: /media/ana/Z"}, 2, 0, "3.00 GB",
         "300.00 MB"},
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrives(c.drives);
        m_dlg->m_progressTest->SetValue(50);
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(Items(*m_dlg->m_comboDrive), c.items);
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
    EXPECT_EQ(Items(*m_dlg->m_comboDrive),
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
    ASSERT_EQ(Items(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"C: /", "D: /media/ana/D"}));

    m_drives.m_drives['F'] = MakeDrive('F', DRIVE_REMOVABLE);
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(Items(*m_dlg->m_comboDrive), std::vector<std::string>{"F: /media/ana/F"});
    EXPECT_EQ(m_dlg->m_drive, 5);
    EXPECT_EQ(Capacity(), "6.00 GB");

    m_drives.m_drives.erase('F');
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(Items(*m_dlg->m_comboDrive),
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
// as it was shows nothing at all.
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
        bool rebuilt;  // the figures read again and the progress bar back at 0
    };
    const Step steps[] = {
        {"an unrelated disk mounted",
         [](auto& d) { d['D'] = MakeDrive('D', DRIVE_FIXED); },
         {"E: /media/ana/E", "H: /media/ana/H"}, 1, 7, false},
        {"and unmounted", [](auto& d) { d.erase('D'); },
         {"E: /media/ana/E", "H: /media/ana/H"}, 1, 7, false},
        {"a third stick after it", [](auto& d) { d['K'] = MakeDrive('K', DRIVE_REMOVABLE); },
         {"E: /media/ana/E", "H: /media/ana/H", "K: /media/ana/K"}, 1, 7, true},
        {"a stick before it", [](auto& d) { d['D'] = MakeDrive('D', DRIVE_REMOVABLE); },
         {"D: /media/ana/D", "E: /media/ana/E", "H: /media/ana/H", "K: /media/ana/K"}, 2, 7,
         true},
        {"the other sticks gone", [](auto& d) {
             d.erase('D');
             d.erase('E');
             d.erase('K');
         },
         {"H: /media/ana/H"}, 0, 7, true},
        {"its letter taken by another drive",
         [](auto& d) {
             d['F'] = MakeDrive('F', DRIVE_REMOVABLE);
             d['H'].mountPoint = "/media/ana/Y";
         },
         {"F: /media/ana/F", "H: /media/ana/Y"}, 0, 5, true},
        {"the selected drive removed", [](auto& d) { d.erase('F'); },
         {"H: /media/ana/Y"}, 0, 7, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Marks on screen that only a rebuild changes: new figures, and the progress bar.
        for (auto& [letter, drive] : m_drives.m_drives) drive.totalBytes += kGiB;
        m_dlg->m_progressTest->SetValue(50);
        const std::string capacity = Capacity();
        step.change(m_drives.m_drives);
        ASSERT_NO_FATAL_FAILURE(DeviceChange());
        EXPECT_EQ(Items(*m_dlg->m_comboDrive), step.items);
        EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), step.selection);
        EXPECT_EQ(m_dlg->m_drive, step.drive);
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), step.rebuilt ? 0 : 50);
        if (step.rebuilt) {
            const char letter = static_cast<char>('A' + step.drive);
            EXPECT_EQ(m_dlg->m_diskTotal, m_drives.m_drives[letter].totalBytes);
        } else {
            EXPECT_EQ(Capacity(), capacity);
        }
    }
}

TEST_F(DrivePanelTest, AMountPointThatIsNotUtf8IsListedEscaped)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/mnt/J\xFCrgen";  // Latin-1, from another system
    m_drives.m_drives['K'].mountPoint = "/media/\xFF\xFE";
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Items(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /mnt/J\\xfcrgen", "K: /media/\\xff\\xfe"}));
    Select(1);
    EXPECT_EQ(m_dlg->m_drive, 10);
}

// The list keeps its template width. A mount point that does not fit gives up the middle of
// its path, so the letter and the last folder stay visible; the tooltip tells the rest.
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
        EXPECT_EQ(Items(*m_dlg->m_comboDrive), std::vector<std::string>{c.item});
        EXPECT_EQ(m_dlg->m_drive, 4);
    }
}

// Two sticks under the same long folder stay apart by their last folders; a letter that comes
// back at another mount point whose shortened item looks the same is another drive, and does
// not keep the selection.
TEST_F(DrivePanelTest, ShortenedItemsStillTellDrivesApart)
{
    SetDrives({{'E', DRIVE_REMOVABLE}, {'H', DRIVE_REMOVABLE}});
    m_drives.m_drives['E'].mountPoint = "/media/ana/SANDISK_64";
    m_drives.m_drives['H'].mountPoint = "/media/ana/SANDISK_32";
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(Items(*m_dlg->m_comboDrive),
              (std::vector<std::string>{"E: /…/SANDISK_64", "H: /…/SANDISK_32"}));
    Select(1);
    ASSERT_EQ(m_dlg->m_drive, 7);

    m_drives.m_drives['H'].mountPoint = "/media/bob/SANDISK_32";
    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(Items(*m_dlg->m_comboDrive),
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
        m_drives.m_drives['E'] = {DRIVE_REMOVABLE, free, total, 123456789,
                                  "/media/e" + std::to_string(i), 0};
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

// Folders under a temporary directory with ext4 images loop-mounted on them, or a tmpfs, each
// under a guard that undoes it on every path (root only).
class CLoopMounts {
public:
    CLoopMounts()
    {
        char pattern[] = "/tmp/tv_gui_drive.XXXXXX";
        if (mkdtemp(pattern)) m_dir = pattern;
    }
    ~CLoopMounts()
    {
        // The mounts go before the folders they sit on.
        m_drives.clear();
        m_tmpfs.clear();
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }

    // What the machine lacks, or empty. Makes an 8 MiB ext4 image of each name on a loop device.
    std::string Prepare(const std::vector<std::string>& names)
    {
        const std::string missing = testsupport::MissingForLoopMounts();
        if (!missing.empty()) return missing;
        if (m_dir.empty()) return "cannot make a temporary directory";
        for (const std::string& name : names) {
            std::filesystem::create_directory(MountPoint(name));
            auto drive = std::make_unique<testsupport::CLoopDrive>();
            const std::string why = drive->Create(m_dir + "/" + name + ".img", 8 << 20);
            if (!why.empty()) return why;
            m_drives[name] = std::move(drive);
        }
        return "";
    }
    std::string MountPoint(const std::string& name) const { return m_dir + "/" + name; }
    // Mounts the image of that name; empty on success, else why not.
    std::string Mount(const std::string& name) { return m_drives.at(name)->Mount(MountPoint(name)); }
    // A tmpfs at that name's folder; empty on success, else why not.
    std::string MountTmpfs(const std::string& name, const std::string& options)
    {
        std::filesystem::create_directory(MountPoint(name));
        auto mount = std::make_unique<testsupport::CMount>();
        const std::string why = mount->Mount("tmpfs", MountPoint(name), "tmpfs", 0, options);
        m_tmpfs[name] = std::move(mount);
        return why;
    }
    std::string Unmount(const std::string& name)
    {
        const auto drive = m_drives.find(name);
        return drive != m_drives.end() ? drive->second->Unmount() : m_tmpfs.at(name)->Unmount();
    }

private:
    std::string m_dir;
    std::map<std::string, std::unique_ptr<testsupport::CLoopDrive>> m_drives;
    std::map<std::string, std::unique_ptr<testsupport::CMount>> m_tmpfs;
};

// True when `mountPoint` is listed.
bool Listed(const CTallyvaneDlg& dlg, const std::string& mountPoint)
{
    return DriveItemOf(dlg, mountPoint) != wxNOT_FOUND;
}

// The machine's own drives: an ext4 image loop-mounted under a temporary folder appears in
// the list when the mount watcher sees it, and leaves it when unmounted.
TEST(DrivePanelOnThisMachine, ALoopMountedDriveComesAndGoes)
{
    SKIP_OR_FAIL_ON_CI(testsupport::MissingForLoopMounts());
    char pattern[] = "/tmp/tv_gui_drive.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    struct RemoveFolder {
        std::string dir;
        ~RemoveFolder() { std::filesystem::remove_all(dir); }
    } removeFolder{pattern};
    const std::string mountPoint = removeFolder.dir + "/stick";
    std::filesystem::create_directory(mountPoint);
    testsupport::CLoopDrive loop;  // after the folder: unmounted before the folder goes
    SKIP_OR_FAIL_ON_CI(loop.Create(removeFolder.dir + "/disk.img", 8 << 20));

    CTallyvaneDlg dlg(nullptr);  // the machine's drives, watched
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        dlg.Show();
    }
    if (g_removableOnly) {
        dlg.Hide();
        SKIP_OR_FAIL_ON_CI("this machine has a removable drive, so a loop drive is not listed");
    }
    ASSERT_FALSE(Listed(dlg, mountPoint));

    const std::string mountFailure = loop.Mount(mountPoint);
    if (!mountFailure.empty()) dlg.Hide();
    SKIP_OR_FAIL_ON_CI(mountFailure);
    EXPECT_TRUE(PumpUntil([&] { return Listed(dlg, mountPoint); }, 10000))
        << mountPoint << " did not appear";

    ASSERT_EQ(loop.Unmount(), "");
    EXPECT_TRUE(PumpUntil([&] { return !Listed(dlg, mountPoint); }, 10000))
        << mountPoint << " did not leave";
    dlg.Hide();
    PumpPending();
}

// Counts the rebuilds of the drive list, which it leaves to the dialog.
class CRebuildCountingDlg : public CTallyvaneDlg {
public:
    using CTallyvaneDlg::CTallyvaneDlg;
    int m_rebuilds = 0;

protected:
    void RefreshDriveList() override
    {
        ++m_rebuilds;
        CTallyvaneDlg::RefreshDriveList();
    }
};

// Real mounts, seen by the mount watcher: a tmpfs (no drive) coming and going leaves the
// second of two loop drives selected and the list untouched; the first drive leaving keeps
// the selection; the selected one leaving gives it to the first item.
TEST(DrivePanelOnThisMachine, TheSelectionStaysPutAcrossRealMounts)
{
    CLoopMounts mounts;
    SKIP_OR_FAIL_ON_CI(mounts.Prepare({"first", "second"}));
    const std::string first = mounts.MountPoint("first");
    const std::string second = mounts.MountPoint("second");

    CRebuildCountingDlg dlg(nullptr);
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        dlg.Show();
    }
    const auto hide = [&] {
        dlg.Hide();
        PumpPending();
    };
    if (g_removableOnly) {
        hide();
        SKIP_OR_FAIL_ON_CI("this machine has a removable drive, so loop drives are not listed");
    }
    const std::string mountFailure = mounts.Mount("first") + mounts.Mount("second");
    if (!mountFailure.empty()) {
        hide();
        SKIP_OR_FAIL_ON_CI(mountFailure);
    }
    ASSERT_TRUE(PumpUntil([&] { return Listed(dlg, first) && Listed(dlg, second); }, 10000));
    wxChoice& combo = *dlg.m_comboDrive;
    const std::vector<std::string> items = Items(combo);
    SelectDrive(dlg, DriveItemOf(dlg, second));
    const std::string selected = WholeDriveItem(dlg, combo.GetSelection());
    ASSERT_EQ(selected.substr(3), second);

    for (const char* step : {"mounted", "unmounted"}) {
        SCOPED_TRACE(std::string("a tmpfs ") + step);
        const int rebuilds = dlg.m_rebuilds;
        ASSERT_EQ(std::string(step) == "mounted" ? mounts.MountTmpfs("ram", "size=1m")
                                                  : mounts.Unmount("ram"),
                  "");
        ASSERT_TRUE(PumpUntil([&] { return dlg.m_rebuilds > rebuilds; }, 10000));
        EXPECT_EQ(Items(combo), items);
        EXPECT_EQ(WholeDriveItem(dlg, combo.GetSelection()), selected);
    }

    ASSERT_EQ(mounts.Unmount("first"), "");
    ASSERT_TRUE(PumpUntil([&] { return !Listed(dlg, first); }, 10000));
    EXPECT_EQ(WholeDriveItem(dlg, combo.GetSelection()), selected);
    EXPECT_EQ(dlg.m_drive, selected[0] - 'A');

    ASSERT_EQ(mounts.Unmount("second"), "");
    ASSERT_TRUE(PumpUntil([&] { return !Listed(dlg, second); }, 10000));
    EXPECT_EQ(combo.GetSelection(), 0);
    EXPECT_EQ(dlg.m_drive, combo.GetString(0)[0].GetValue() - 'A');
    hide();
}

}  // namespace
