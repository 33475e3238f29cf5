// The window of the machine's own drives opened on a fake drive, for the tests of what the
// window does to a whole disk (the probe, the shrink): the drive's filesystem is mounted
// read-only first, since a read-write mount writes to its disk (mount counts, times) and the
// device's digest, taken then, must move only when the window's run writes.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dialog/tallyvanedlg.h"
#include "tests/fakedrive/cachehome.h"
#include "tests/fakedrive/devicedigest.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/gui/guitest.h"
#include "tests/support/prerequisite.h"

namespace fakedrive {

struct CWindowOnDrive {
    // Mounts `drive` read-only, takes its digest, gives the probe a cache folder of its own,
    // opens the window and finds the drive's item. The caller checks for a fatal failure and
    // for a skip (a machine whose list offers only its removable drives).
    void Open(const CFakeDrive& drive)
    {
        sync();
        const CommandResult remount =
            RunCommand({FindTool("mount"), "-o", "remount,ro", drive.MountPoint()});
        ASSERT_EQ(remount.status, 0) << remount.output;
        before = DeviceDigest(drive.LoopDevice());
        ASSERT_FALSE(before.empty());
        cache = std::make_unique<CCacheHome>();
        dlg = std::make_unique<CTallyvaneDlg>(nullptr);  // the machine's own drives
        ASSERT_NO_FATAL_FAILURE(ShowAndWait(*dlg));
        item = DriveItemOf(*dlg, drive.MountPoint());
        if (item == wxNOT_FOUND && g_removableOnly)
            SKIP_OR_FAIL_ON_CI("the machine has a removable drive: the list offers only those");
        ASSERT_NE(item, wxNOT_FOUND) << "the drive list does not offer the fake drive";
    }
    // The window closed (its worker joined), then the cache folder gone.
    void Close()
    {
        HideAndDestroy(dlg);
        cache.reset();
    }

    std::string before;  // the device's digest when the window opened
    std::unique_ptr<CCacheHome> cache;
    std::unique_ptr<CTallyvaneDlg> dlg;
    int item = wxNOT_FOUND;
};

}  // namespace fakedrive
