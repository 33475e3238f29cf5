// Which filesystems have a cache of the device beneath the file that dropping the file's pages
// never reaches, decided from the mount table.
#include "platform/devicecache.h"
#include "platform/devicecache_linux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::CacheBeneath;
using platform::MountEntry;

MountEntry Mount(unsigned major, unsigned minor, const std::string& mountPoint,
                 const std::string& type, const std::string& source)
{
    MountEntry m;
    m.major = major;
    m.minor = minor;
    m.root = "/";
    m.mountPoint = mountPoint;
    m.fsType = type;
    m.source = source;
    return m;
}

TEST(DeviceCache, OnlyFuseFilesystemsHaveACacheBeneathTheFile)
{
    const std::vector<MountEntry> table = {
        Mount(259, 2, "/", "ext4", "/dev/nvme0n1p2"),
        Mount(8, 17, "/media/ana/EXFAT", "fuseblk", "/dev/sdb1"),
        Mount(8, 33, "/media/ana/NTFS", "fuseblk", "/dev/sdc1"),
        Mount(8, 49, "/media/ana/STICK", "vfat", "/dev/sdd1"),
        Mount(179, 1, "/media/ana/SD", "exfat", "/dev/mmcblk0p1"),
        Mount(0, 45, "/media/ana/USEREXFAT", "fuse.exfat", "/dev/sde1"),
        Mount(0, 46, "/mnt/remote", "fuse.sshfs", "ana@host:/"),
        Mount(0, 47, "/mnt/plain", "fuse", "/dev/sdf1"),
        Mount(0, 48, "/mnt/odd", "fuseblk", "/dev/sdg1"),
        // Mounted over part of the NTFS stick: the later, deeper mount holds the files there.
        Mount(8, 65, "/media/ana/NTFS/inner", "ext4", "/dev/sde1"),
        // A second mount on the same point hides the first.
        Mount(8, 81, "/media/ana/SWAPPED", "vfat", "/dev/sdf1"),
        Mount(8, 97, "/media/ana/SWAPPED", "fuseblk", "/dev/sdg1"),
    };
    struct Case {
        const char* path;
        CacheBeneath::Kind kind;
        unsigned major = 0;
        unsigned minor = 0;
    };
    const Case cases[] = {
        {"/root/TESTDATA.XXX", CacheBeneath::Nothing},
        {"/media/ana/EXFAT/TESTDATA.XXX", CacheBeneath::BlockDevice, 8, 17},
        {"/media/ana/NTFS/TESTDATA.XXX", CacheBeneath::BlockDevice, 8, 33},
        {"/media/ana/NTFS/inner/TESTDATA.XXX", CacheBeneath::Nothing},
        {"/media/ana/STICK/TESTDATA.XXX", CacheBeneath::Nothing},
        {"/media/ana/SD/TESTDATA.XXX", CacheBeneath::Nothing},
        // FUSE filesystems mounted without the kernel's block device: their process reads
        // whatever it likes, whatever source it gave.
        {"/media/ana/USEREXFAT/TESTDATA.XXX", CacheBeneath::Unknown},
        {"/mnt/remote/TESTDATA.XXX", CacheBeneath::Unknown},
        {"/mnt/plain/TESTDATA.XXX", CacheBeneath::Unknown},
        {"/mnt/odd/TESTDATA.XXX", CacheBeneath::Unknown},  // fuseblk without a device number
        {"/media/ana/SWAPPED/TESTDATA.XXX", CacheBeneath::BlockDevice, 8, 97},
        // A name that merely starts like a mount point is not under it.
        {"/media/ana/EXFATX/TESTDATA.XXX", CacheBeneath::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const CacheBeneath beneath = platform::FindCacheBeneath(table, c.path);
        EXPECT_EQ(beneath.kind, c.kind);
        if (c.kind == CacheBeneath::BlockDevice) {
            EXPECT_EQ(beneath.major, c.major);
            EXPECT_EQ(beneath.minor, c.minor);
        }
    }
    EXPECT_EQ(platform::FindCacheBeneath({}, "/x/TESTDATA.XXX").kind, CacheBeneath::Unknown)
        << "no table: nothing is sure";
}

// The machine's own temporary folder is on a filesystem the kernel runs (or in memory): the
// file-level bypass suffices there, and a path that does not exist is no cause for doubt about
// anything else.
TEST(DeviceCache, AFolderOfTheKernelsOwnFilesystemNeedsNothing)
{
    EXPECT_EQ(platform::DropDeviceCacheBeneath(testing::TempDir() + "TESTDATA.XXX"),
              platform::DeviceCache::None);
    EXPECT_EQ(platform::DropDeviceCacheBeneath("/no/such/folder/TESTDATA.XXX"),
              platform::DeviceCache::Unsure);
}

}  // namespace
