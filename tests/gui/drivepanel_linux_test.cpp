// The drive panel on this machine's own drives (Linux): loop-mounted ext4 images and a tmpfs
// coming and going, seen through the mount watcher.
#include <wx/choice.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "tests/gui/guitest.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/support/tempfolder.h"

namespace {

// Folders under a temporary directory with ext4 images loop-mounted on them, or a tmpfs, each
// under a guard that undoes it on every path (root only).
class CLoopMounts {
public:
    ~CLoopMounts()
    {
        // The mounts go before the folders they sit on.
        m_drives.clear();
        m_tmpfs.clear();
    }

    // What the machine lacks, or empty. Makes an 8 MiB ext4 image of each name on a loop device.
    std::string Prepare(const std::vector<std::string>& names)
    {
        const std::string missing = testsupport::MissingForLoopMounts();
        if (!missing.empty()) return missing;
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
    std::string Mount(const std::string& name)
    {
        return m_drives.at(name)->Mount(MountPoint(name));
    }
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
    testsupport::CTempFolder m_folder;  // destroyed last, once nothing is mounted in it
    const std::string m_dir = m_folder.Path();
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
    const testsupport::CTempFolder folder;
    const std::string mountPoint = folder.File("stick");
    std::filesystem::create_directory(mountPoint);
    testsupport::CLoopDrive loop;  // after the folder: unmounted before the folder goes
    SKIP_OR_FAIL_ON_CI(loop.Create(folder.File("disk.img"), 8 << 20));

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
    const std::vector<std::string> items = ChoiceItems(combo);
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
        EXPECT_EQ(ChoiceItems(combo), items);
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
