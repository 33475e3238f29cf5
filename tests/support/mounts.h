// Mounts and loop devices for tests, each undone by the object that made it on every path: a
// failed assertion or an exception never leaves a mount or an attached loop device behind.
// Tests that use them share the machine's mount table with every test that reads the drive
// list, so they must hold ctest's "mounts" lock (tv_discover_tests in tests/CMakeLists.txt);
// under ctest a test that does not fails.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// Fails the running test (without ending it) when ctest runs it without the "mounts" lock.
void ExpectMountsLock();

// What this machine lacks to loop-mount an ext4 image: root, loop devices, mkfs.ext4. Empty when
// nothing.
std::string MissingForLoopMounts();

// One mount(2), undone by the destructor: unmounted, and detached lazily if it is busy (which
// fails the test: something still held a file on it).
class CMount {
public:
    CMount() = default;
    CMount(const CMount&) = delete;
    CMount& operator=(const CMount&) = delete;
    ~CMount();

    // Mounts source at target; empty on success, else what failed and why.
    std::string Mount(const std::string& source, const std::string& target, const char* type,
                      unsigned long flags, const std::string& data = "");
    // Unmounts now; empty on success (or when nothing is mounted), else why not.
    std::string Unmount();
    bool Mounted() const { return !m_target.empty(); }

private:
    std::string m_target;  // empty when nothing is mounted
};

// An ext4 file system in an image file, attached to a loop device of its own and mounted when
// the test says. The destructor unmounts and detaches whatever is still there.
class CLoopDrive {
public:
    CLoopDrive() = default;
    CLoopDrive(const CLoopDrive&) = delete;
    CLoopDrive& operator=(const CLoopDrive&) = delete;
    ~CLoopDrive();

    // Makes `image`, `bytes` long, formats it ext4 and attaches it to a free loop device. Empty
    // on success, else what failed.
    std::string Create(const std::string& image, uint64_t bytes);
    std::string Mount(const std::string& mountPoint)
    {
        return m_mount.Mount(m_device, mountPoint, "ext4", 0);
    }
    std::string Unmount() { return m_mount.Unmount(); }

    const std::string& Device() const { return m_device; }  // /dev/loopN
    int Number() const { return m_number; }

private:
    int m_fd = -1;  // open on the loop device while attached
    int m_number = -1;
    std::string m_device;
    CMount m_mount;
};

}  // namespace testsupport
