#include "platform/devicecache.h"
#include "platform/devicecache_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The node in /dev of block device major:minor, as the kernel names it (sysfs' uevent), checked
// to be that very device; empty when there is none.
std::string DeviceNode(unsigned major, unsigned minor)
{
    const std::string majMin = std::to_string(major) + ":" + std::to_string(minor);
    std::vector<std::string> candidates;
    std::ifstream uevent("/sys/dev/block/" + majMin + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
        // A kernel name never holds a "..": anything else is not followed out of /dev.
        if (line.rfind("DEVNAME=", 0) == 0 && line.find("..") == std::string::npos)
            candidates.push_back("/dev/" + line.substr(8));
    }
    candidates.push_back("/dev/block/" + majMin);  // udev's link, where sysfs is missing
    for (const std::string& node : candidates) {
        struct stat st;
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            st.st_rdev == makedev(major, minor))
            return node;
    }
    return {};
}

// Writes the device's dirty pages and drops its cached ones. False when this process may not.
bool FlushAndDrop(const std::string& node)
{
    int fd;
    do {
        fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;  // not root, not in the device's group
    }
    // Only clean pages can be dropped: what the filesystem's process wrote goes to the device
    // first. A device that fails the flush did not take the data, and nothing is sure then.
    bool dropped = ::fsync(fd) == 0;
    // BLKFLSBUF (needs CAP_SYS_ADMIN) flushes and drops in one; a user who may read the device
    // drops its clean pages through posix_fadvise, which returns the error instead of errno.
    if (dropped && ::ioctl(fd, BLKFLSBUF, 0) != 0) {
        dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    }
    ::close(fd);
    return dropped;
}

}  // namespace

CacheBeneath FindCacheBeneath(const std::vector<MountEntry>& entries, const std::string& path)
{
    CacheBeneath beneath;
    const MountEntry* mount = MountOf(entries, path);
    if (!mount) {
        return beneath;
    }
    const std::string& type = mount->fsType;
    if (type == "fuseblk") {
        // The kernel mounted it on the block device itself: MAJ:MIN is that device's.
        if (mount->major != 0) {
            beneath.kind = CacheBeneath::BlockDevice;
            beneath.major = mount->major;
            beneath.minor = mount->minor;
        }
    } else if (type != "fuse" && type.rfind("fuse.", 0) != 0) {
        beneath.kind = CacheBeneath::Nothing;
    }
    // Any other FUSE filesystem stays Unknown: its source is only the name its process gave,
    // and the process may read any device or file, through any cache.
    return beneath;
}

DeviceCache DropDeviceCacheBeneath(const std::string& path)
{
    std::error_code error;
    const fs::path folder = fs::canonical(fs::path(path).parent_path(), error);
    if (error) {
        return DeviceCache::Unsure;
    }
    const CacheBeneath beneath = FindCacheBeneath(ReadMountTable("/proc/self/mountinfo"),
                                                  (folder / fs::path(path).filename()).string());
    if (beneath.kind == CacheBeneath::Nothing) {
        return DeviceCache::None;
    }
    if (beneath.kind == CacheBeneath::Unknown) {
        return DeviceCache::Unsure;
    }
    // The folder must be on that device still (a mount over it since would be another one).
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || st.st_dev != makedev(beneath.major, beneath.minor)) {
        return DeviceCache::Unsure;
    }
    const std::string node = DeviceNode(beneath.major, beneath.minor);
    return !node.empty() && FlushAndDrop(node) ? DeviceCache::Dropped : DeviceCache::Unsure;
}

}  // namespace platform
