// The drive panel of the real dialog: which drives are listed, what is selected after a
// rebuild, and the capacity and free-space texts.
#include <sys/stat.h>
#include <unistd.h>

#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <filesystem>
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
    // The user picks item `index` of the drive list.
    void Select(int index)
    {
        wxChoice& combo = *m_dlg->m_comboDrive;
        combo.SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, IDC_DRIVE);
        event.SetEventObject(&combo);
        event.SetInt(index);
        event.SetString(combo.GetString(index));
        combo.ProcessWindowEvent(event);
    }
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
    const Case cases[] = {
        {"none but A: and B:", {{'A', DRIVE_FIXED}, {'B', DRIVE_FIXED}}, {}, kNoDrive, 0, "", ""},
        {"only A: removable", {{'A', DRIVE_REMOVABLE}, {'C', DRIVE_FIXED}}, {}, kNoDrive, 1, "",
         ""},
        {"E: and K: removable beside fixed C: and D:",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'E', DRIVE_REMOVABLE}, {'K', DRIVE_REMOVABLE}},
         {"E: /media/ana/E", "K: /media/ana/K"}, 4, 1, "5.00 GB", "500.00 MB"},
        {"single K: removable",
         {{'C', DRIVE_FIXED}, {'D', DRIVE_FIXED}, {'K', DRIVE_REMOVABLE}},
         {"K: /media/ana/K"}, 10, 1, "11.00 GB", "1.07 GB"},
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

TEST_F(DrivePanelTest, SelectingADriveShowsItsFiguresAtOnceAndARefreshSelectsTheFirstAgain)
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

    ASSERT_NO_FATAL_FAILURE(DeviceChange());
    EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), 0);
    EXPECT_EQ(m_dlg->m_drive, 4);
    EXPECT_EQ(Capacity(), "5.00 GB");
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
        m_drives.m_drives['E'] = {DRIVE_REMOVABLE, free, total, 123456789, "/media/e", 0};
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
    const auto listed = [&] {
        for (const std::string& item : Items(*dlg.m_comboDrive)) {
            if (item.size() > 3 && item.substr(3) == mountPoint) return true;
        }
        return false;
    };
    ASSERT_FALSE(listed());

    const std::string mountFailure = loop.Mount(mountPoint);
    if (!mountFailure.empty()) dlg.Hide();
    SKIP_OR_FAIL_ON_CI(mountFailure);
    EXPECT_TRUE(PumpUntil(listed, 10000)) << mountPoint << " did not appear";

    ASSERT_EQ(loop.Unmount(), "");
    EXPECT_TRUE(PumpUntil([&] { return !listed(); }, 10000)) << mountPoint << " did not leave";
    dlg.Hide();
    PumpPending();
}

}  // namespace
