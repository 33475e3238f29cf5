/*
 * Sets up mounts and loop drives for tests and takes them down in reverse order.
 * CLoopDrive::Create formats an image and attaches it to a loop device; its Mount then hands that
 * device to the CMount member. In CMount, m_target is the only record of a live mount, set after
 * mount(2) succeeds and cleared after a successful Unmount. Setup and unmount calls return errors
 * as text, while the destructors and the lock check, which have no result to return, fail the
 * test.
 */
#include "tests/support/mounts.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

void ExpectMountsLock()
{
    // ctest sets this for every test that tv_discover_tests registers; run by hand, a test
    // races nobody and the variable is absent.
    const char* lock = std::getenv("TALLYVANE_MOUNTS_LOCK");
    // An absent variable passes; a value other than "held" means ctest started the test without
    // the lock.
    if (lock != nullptr && std::string(lock) != "held") {
        ADD_FAILURE() << "this test mounts, but ctest runs it without the \"mounts\" lock, beside "
                         "tests that read the drive list: add it to the MOUNTING patterns of its "
                         "executable (tv_discover_tests)";
    }
}

std::string MissingForLoopMounts()
{
    if (::geteuid() != 0) return "not running as root (loop devices and mounts need it)";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return std::string("no loop devices (/dev/loop-control: ") + std::strerror(errno) + ")";
    if (std::system("command -v mkfs.ext4 >/dev/null 2>&1") != 0)
        return "mkfs.ext4 not found (package e2fsprogs)";
    return {};
}

CMount::~CMount()
{
    if (!Mounted()) return;
    if (::umount2(m_target.c_str(), 0) == 0) return;
    // Saved first, because the lazy unmount below may overwrite errno before the report uses it.
    const int error = errno;
    ::umount2(m_target.c_str(), MNT_DETACH);
    ADD_FAILURE() << "unmounting " << m_target << ": " << std::strerror(error)
                  << "; detached lazily";
}

std::string CMount::Mount(const std::string& source, const std::string& target, const char* type,
                          unsigned long flags, const std::string& data)
{
    ExpectMountsLock();
    const void* options = data.empty() ? nullptr : data.c_str();
    if (::mount(source.c_str(), target.c_str(), type, flags, options) != 0)
        return "mount " + source + " (" + type + ") at " + target + ": " + std::strerror(errno);
    // Set only now, so a failed mount leaves nothing for the destructor to undo. One target is
    // remembered: unmount before mounting again.
    m_target = target;
    return {};
}

std::string CMount::Unmount()
{
    if (!Mounted()) return {};
    // On failure m_target stays set, so a later Unmount or the destructor tries again.
    if (::umount2(m_target.c_str(), 0) != 0)
        return "unmount " + m_target + ": " + std::strerror(errno);
    m_target.clear();
    return {};
}

CLoopDrive::~CLoopDrive()
{
    // A busy file system stays for m_mount's destructor, which detaches it lazily and reports it.
    m_mount.Unmount();
    if (m_fd < 0) return;
    // Detached now, or, should something still hold the device, at its last close (autoclear).
    ::ioctl(m_fd, LOOP_CLR_FD, 0);
    ::close(m_fd);
}

std::string CLoopDrive::Create(const std::string& image, uint64_t bytes)
{
    ExpectMountsLock();
    const int file = ::open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0) return "create " + image + ": " + std::strerror(errno);
    if (::ftruncate(file, static_cast<off_t>(bytes)) != 0) {
        const int error = errno;
        ::close(file);
        return "size " + image + ": " + std::strerror(error);
    }
    // The shell gets the path in single quotes, so it must hold none itself. -F lets mkfs format a
    // plain file without asking.
    if (std::system(("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
        ::close(file);
        return "mkfs.ext4 failed on " + image;
    }

    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        const int error = errno;
        ::close(file);
        return std::string("/dev/loop-control: ") + std::strerror(error);
    }
    // Another process may take the free device between the two calls: try again.
    for (int attempt = 0; attempt < 10 && m_fd < 0; ++attempt) {
        // Only names a free device without reserving it; LOOP_SET_FD below is what claims it.
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        const std::string device = "/dev/loop" + std::to_string(n);
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) break;
        // The kernel keeps its own reference to the image, so `file` can be closed once this
        // succeeds.
        if (::ioctl(fd, LOOP_SET_FD, file) == 0) {
            m_fd = fd;
            m_number = n;
            m_device = device;
        } else {
            ::close(fd);
        }
    }
    ::close(control);
    ::close(file);
    if (m_fd < 0) return "no free loop device could be attached";
    // Should the test process die, the device detaches itself once unmounted.
    loop_info64 info{};
    // The offset and size limit stay zero, which exposes the whole image.
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // m_fd is already set, so after a failure here the destructor still detaches the device.
    if (::ioctl(m_fd, LOOP_SET_STATUS64, &info) != 0)
        return m_device + ": cannot set autoclear: " + std::strerror(errno);
    return {};
}

}  // namespace testsupport
