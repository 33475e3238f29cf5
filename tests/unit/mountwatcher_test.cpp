/*
 * Checks that a watcher over the kernel's mount table calls back when a drive comes or goes, and
 * that the drive listing agrees with what was mounted. The main test builds a real ext4 image on a
 * loop device, mounts it, waits for the callback, then asks the drive system about the letter it
 * got; unmounting repeats the wait and expects the letter gone. Callbacks pass through a counter
 * that is read before each mount or unmount, so a fast notification is not missed. Where the
 * machine lacks root, loop devices or ext4, the test is skipped, not failed.
 */
#include "platform/mountwatcher.h"

#include "platform/drives_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
    void Notify() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cond.notify_all();
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    // True when the count passes `seen` within 10 s.
    bool WaitBeyond(int seen) {
        // The predicate is tested before sleeping, so a change that came between reading the count
        // and this call still passes: with `seen` 2 and the count already 3, it returns at once.
        // It also filters out spurious wakeups.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_count > seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
};

TEST(MountWatcher, MissingTableThrows) {
    EXPECT_THROW(CMountWatcher("/nonexistent/mountinfo", [] {}), std::system_error);
}

// The drive letter whose mount point is mountPoint, or 0.
char LetterOf(CLinuxDriveSystem& drives, const std::string& mountPoint) {
    // Bit 0 of the mask stands for A, so bit 3 is tried as "D:\". The shift binds tighter than the
    // `&`, which leaves just the one bit to test.
    const uint32_t mask = drives.GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        if ((mask >> i & 1) && drives.MountPoint(root) == mountPoint) return 'A' + i;
    }
    return 0;
}

// An ext4 image on a loop device, mounted under a temp folder whose name has a space (the
// mount table escapes it). Everything is undone in the destructor, even after a failed check;
// the loop device detaches itself (autoclear) once unmounted and closed.
class LoopMount {
public:
    // Empty when set up, else what the machine lacks.
    std::string SetUp() {
        // Checked before anything is created, so a run without root leaves nothing behind.
        if (geteuid() != 0) return "needs root to attach a loop device and mount";
        char pattern[] = "/tmp/tv_watch_test.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array,
        // not a literal.
        if (!mkdtemp(pattern)) return "no temp dir";
        // Set as soon as the folder exists: the destructor removes the folder by this name
        // whichever later step fails.
        m_dir = pattern;
        m_mountPoint = m_dir + "/my stick";
        fs::create_directory(m_mountPoint);
        const std::string image = m_dir + "/disk.img";
        {
            const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY, 0600);
            if (fd < 0 || ::ftruncate(fd, 8 << 20) != 0) return "cannot make the image file";
            ::close(fd);
        }
        // -F makes mkfs accept a plain file where it expects a block device. The image lies beside
        // the folder with the space, not in it, so its path needs no quotes.
        const std::string mkfs = "mkfs.ext4 -q -F " + image + " >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0) return "mkfs.ext4 failed or is missing (e2fsprogs)";

        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return "no /dev/loop-control (loop devices)";
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        // Another process may take the free device between the two calls: try again.
        for (int attempt = 0; attempt < 10 && m_loopFd < 0; ++attempt) {
            // This only names a free device and does not reserve it. Losing the race shows up as a
            // failed LOOP_SET_FD below, which closes the device and asks for a new number.
            const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            const std::string dev = "/dev/loop" + std::to_string(n);
            const int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) break;
            if (::ioctl(fd, LOOP_SET_FD, backing) == 0) {
                // Kept open until the destructor: with autoclear set, closing the last user before
                // the mount would detach the image.
                m_loopFd = fd;
                m_loopNumber = n;
                m_device = dev;
            } else {
                ::close(fd);
            }
        }
        ::close(backing);
        ::close(control);
        if (m_loopFd < 0) return "no free loop device could be attached";
        // The zeroed offset and size limit make the device cover the whole image.
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(m_loopFd, LOOP_SET_STATUS64, &info) != 0) return "cannot set loop autoclear";
        return {};
    }
    bool Mount() {
        m_mounted = ::mount(m_device.c_str(), m_mountPoint.c_str(), "ext4", 0, nullptr) == 0;
        // Saved at once, before another call can change errno; it means something only when the
        // mount failed.
        m_mountErrno = errno;
        return m_mounted;
    }
    void Unmount() {
        // A failed unmount leaves m_mounted true, so the destructor tries again with a lazy
        // detach.
        if (m_mounted && ::umount2(m_mountPoint.c_str(), 0) == 0) m_mounted = false;
    }
    // The order matters: the unmount comes first so that closing the descriptor can be the last
    // use that detaches the device, and so that remove_all does not walk into the mounted file
    // system. MNT_DETACH works even while the mount is busy.
    ~LoopMount() {
        if (m_mounted) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
        if (m_loopFd >= 0) ::close(m_loopFd);
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }

    std::string m_dir, m_mountPoint, m_device;
    int m_loopFd = -1;
    int m_loopNumber = -1;
    bool m_mounted = false;
    int m_mountErrno = 0;
};

TEST(MountWatcher, FiresWhenADriveIsMountedAndUnmounted) {
    LoopMount loop;
    const std::string missing = loop.SetUp();
    if (!missing.empty()) GTEST_SKIP() << missing;

    // Declared before the watcher whose callback refers to it, so it is destroyed after the
    // watcher. `loop` comes before both and cleans up last.
    ChangeCounter changes;
    CMountWatcher watcher("/proc/self/mountinfo", [&] { changes.Notify(); });
    CLinuxDriveSystem drives;
    ASSERT_EQ(LetterOf(drives, loop.m_mountPoint), 0);

    const int beforeMount = changes.Count();
    if (!loop.Mount())
        GTEST_SKIP() << "mount failed: " << std::strerror(loop.m_mountErrno)
                     << " (needs CAP_SYS_ADMIN and ext4)";
    ASSERT_TRUE(changes.WaitBeyond(beforeMount)) << "no change seen within 10 s of the mount";
    const char letter = LetterOf(drives, loop.m_mountPoint);
    ASSERT_NE(letter, 0) << loop.m_mountPoint << " is not listed";
    const std::string root = std::string(1, letter) + ":\\";
    EXPECT_EQ(drives.GetDriveType(root), platform::DRIVE_FIXED);
    EXPECT_EQ(drives.MapPath(root + "TESTDATA.XXX"), loop.m_mountPoint + "/TESTDATA.XXX");
    // Linux gives loop devices block major 7, with the loop number as minor here.
    EXPECT_EQ(drives.DeviceId(root), static_cast<uint64_t>(makedev(7, loop.m_loopNumber)));
    uint64_t toCaller = 0, total = 0, free = 0;
    EXPECT_TRUE(drives.GetDiskFreeSpaceEx(root, &toCaller, &total, &free, nullptr));
    // The file system's own structures take part of the image, so the total is checked as a range,
    // not as an exact size.
    EXPECT_GT(total, 4u << 20);  // most of the 8 MiB image
    EXPECT_LE(total, 8u << 20);

    const int beforeUnmount = changes.Count();
    loop.Unmount();
    ASSERT_FALSE(loop.m_mounted) << "umount failed: " << std::strerror(errno);
    ASSERT_TRUE(changes.WaitBeyond(beforeUnmount)) << "no change seen within 10 s of the unmount";
    EXPECT_EQ(LetterOf(drives, loop.m_mountPoint), 0);
    // Listed a moment ago, gone now: the empty folder's figures are not the drive's.
    EXPECT_FALSE(drives.GetDiskFreeSpaceEx(root, &toCaller, &total, &free, nullptr));
}

}  // namespace
