/*
 * Checks against the real mount table that a watcher reports a drive being mounted and unmounted,
 * and that the drive list agrees each time. A loop device backed by an image file serves as the
 * drive. The watcher's callback raises a counter that the test waits on. The count has to be read
 * before the mount or unmount it is meant to catch, and the drive list is looked at only after the
 * wait.
 */
#include "platform/mountwatcher.h"

#include "platform/drives_linux.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/testsupport.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using platform::CLinuxDriveSystem;
using platform::CMountWatcher;

namespace {

// Counts onChange calls and lets the test wait for the next one.
class ChangeCounter {
public:
    // Safe to call from a thread other than the waiting one, as the count changes under the lock
    // that the wait checks it with.
    void Notify()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cond.notify_all();
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // True when the count passes `seen` within 10 s.
    bool WaitBeyond(int seen)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Compares counts, so a change that came before the wait began still ends it at once, and
        // a spurious wakeup does not.
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_count > seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
};

TEST(MountWatcher, MissingTableThrows)
{
    EXPECT_THROW(CMountWatcher("/nonexistent/mountinfo", [] {}), std::system_error);
}

// The drive letter whose mount point is mountPoint, or 0.
char LetterOf(CLinuxDriveSystem& drives, const std::string& mountPoint)
{
    const uint32_t mask = drives.GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        // Shifting binds tighter than &, so this tests bit i of the mask: bit 0 is A, bit 2 is C.
        if ((mask >> i & 1) && drives.MountPoint(root) == mountPoint) return 'A' + i;
    }
    return 0;
}

TEST(MountWatcher, FiresWhenADriveIsMountedAndUnmounted)
{
    SKIP_OR_FAIL_ON_CI(testsupport::MissingForLoopMounts());
    // The mount point's name has a space: the mount table escapes it.
    const CTempFolder folder;
    // In mountinfo the space appears as \040, so the lookup succeeds only if the name is
    // unescaped.
    const std::string mountPoint = folder.File("my stick");
    fs::create_directory(mountPoint);
    testsupport::CLoopDrive loop;
    SKIP_OR_FAIL_ON_CI(loop.Create(folder.File("disk.img"), 8 << 20));

    ChangeCounter changes;
    // Declared after changes and so destroyed before it: the callback holds a reference to the
    // counter.
    CMountWatcher watcher("/proc/self/mountinfo", [&] { changes.Notify(); });
    CLinuxDriveSystem drives;
    ASSERT_EQ(LetterOf(drives, mountPoint), 0);

    const int beforeMount = changes.Count();
    SKIP_OR_FAIL_ON_CI(loop.Mount(mountPoint));
    ASSERT_TRUE(changes.WaitBeyond(beforeMount)) << "no change seen within 10 s of the mount";
    const char letter = LetterOf(drives, mountPoint);
    ASSERT_NE(letter, 0) << mountPoint << " is not listed";
    const std::string root = std::string(1, letter) + ":\\";
    EXPECT_EQ(drives.GetDriveType(root), platform::DRIVE_FIXED);
    EXPECT_EQ(drives.MapPath(root + "TESTDATA.XXX"), mountPoint + "/TESTDATA.XXX");
    // 7 is the major number of Linux loop devices, the minor is the loop device's own number.
    EXPECT_EQ(drives.DeviceId(root), static_cast<uint64_t>(makedev(7, loop.Number())));
    uint64_t toCaller = 0, total = 0, free = 0;
    EXPECT_TRUE(drives.GetDiskFreeSpaceEx(root, &toCaller, &total, &free, nullptr));
    // The file system keeps part of the image for itself, so the total has a range and not one
    // exact value.
    EXPECT_GT(total, 4u << 20);  // most of the 8 MiB image
    EXPECT_LE(total, 8u << 20);

    // Read anew, since one mount may have raised the count more than once.
    const int beforeUnmount = changes.Count();
    ASSERT_EQ(loop.Unmount(), "");
    ASSERT_TRUE(changes.WaitBeyond(beforeUnmount)) << "no change seen within 10 s of the unmount";
    EXPECT_EQ(LetterOf(drives, mountPoint), 0);
    // Listed a moment ago, gone now: the empty folder's figures are not the drive's.
    EXPECT_FALSE(drives.GetDiskFreeSpaceEx(root, &toCaller, &total, &free, nullptr));
}

}  // namespace
