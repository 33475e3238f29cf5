// Drive letters on Linux. A "drive" is a mounted filesystem that holds user files: the root
// filesystem (always C:), filesystems on block devices, network filesystems and whatever is
// mounted under /media, /run/media or /mnt. Pseudo filesystems (proc, sysfs, cgroup...),
// memory filesystems (tmpfs, ramfs) other than the root, read-only images (squashfs: snaps)
// and boot partitions never are.
//
// Letters behave like Windows ones: a drive keeps its letter for as long as it stays mounted
// and this object lives (a card swapped in a reader whose device and mount point stay is
// mounted anew: it keeps the letter, and everything else about the drive is read again); a new
// drive takes the lowest free letter from D:, in table order, except that a drive seen before
// under a letter that is free again gets that letter back (known by its VolumeIdentity, so a
// stick unplugged and plugged back in keeps its letter). Removable drives come first: when D:
// to Z: are all taken, a new removable drive takes the highest letter that a drive of another kind
// holds. A drive left without a letter is not listed, and is named once on standard error. The
// mount table is read again at every GetLogicalDrives call; the other queries answer from that last
// reading. One thread at a time (the dialog's).
#pragma once

#include "platform/drives.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

// One line of a mount table in the format of /proc/self/mountinfo.
struct MountEntry {
    unsigned id = 0;  // the kernel's mount ID: a new one for every mount, even at the same point
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;  // the directory of the filesystem that is mounted (bind mounts)
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// The lines of the table at path that have mountinfo's shape, in table order; none when it
// cannot be read.
std::vector<MountEntry> ReadMountTable(const std::string& path);

// The mount that holds `path` (absolute, symbolic links resolved) in `entries`: the one with
// the longest mount point above it, the later of two on the same point. Null when none does.
const MountEntry* MountOf(const std::vector<MountEntry>& entries, const std::string& path);

// The paths whose filesystems hold the running system: /, /usr, /home, /var and the user's
// home ($HOME), with symbolic links resolved where they exist.
std::vector<std::string> SystemPaths();

class CLinuxDriveSystem : public IDriveSystem {
public:
    // mountinfoPath: a table in the format of /proc/self/mountinfo. sysRoot: where sysfs is
    // mounted (dev/block/MAJ:MIN and class/block/NAME are looked up under it). labelDir: the
    // links udev makes from volume labels to block devices; uuidDir: the same for filesystem
    // UUIDs. systemPaths: where the running system lives (SystemPaths()); the drives holding
    // them are system drives.
    explicit CLinuxDriveSystem(std::string mountinfoPath = "/proc/self/mountinfo",
                               std::string sysRoot = "/sys",
                               std::string labelDir = "/dev/disk/by-label",
                               std::string uuidDir = "/dev/disk/by-uuid",
                               std::vector<std::string> systemPaths = SystemPaths());

    uint32_t GetLogicalDrives() override;
    unsigned GetDriveType(const std::string& rootPath) override;
    bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                            uint64_t* totalBytes, uint64_t* totalFree,
                            std::string* reason) override;
    std::string MapPath(const std::string& drivePath) override;
    std::string MountPoint(const std::string& rootPath) override;
    uint64_t DeviceId(const std::string& rootPath) override;
    std::string VolumeLabel(const std::string& rootPath) override;
    std::string FileSystemType(const std::string& rootPath) override;
    bool IsSystemDrive(const std::string& rootPath) override;
    // The filesystem's UUID: udev's by-uuid link to the device, else read from its superblock
    // (libblkid; needs read access to the device: root or the disk group). Without one, the
    // type, label and size. Never the device number: the kernel may give a stick plugged back
    // in another one. The directory of the filesystem that is mounted is part of it, since
    // bind mounts of one filesystem are different drives.
    std::string VolumeIdentity(const std::string& rootPath) override;

private:
    struct Drive {
        std::string key;         // "MAJ:MIN root": one filesystem tree, however often mounted
        std::string mountPoint;  // the first mount point of that tree in the table
        unsigned type = DRIVE_UNKNOWN;
        uint64_t deviceId = 0;  // st_dev seen when the drive first appeared
        std::string fsType;
        std::string source;    // the device or share mounted, as the table names it
        bool system = false;   // holds one of m_systemPaths
        std::string root;      // the directory of the filesystem that is mounted
        std::string identity;  // VolumeIdentity, read at its first call
        unsigned mountId = 0;  // MountEntry::id of the mount the figures above were read from
    };

    // VolumeIdentity of `drive` (read once, then kept in it); empty when it cannot be told.
    std::string IdentityOf(Drive& drive);
    // The volume label udev gives the device `source` names; empty when none.
    std::string LabelOf(const std::string& source) const;
    // Fills what `drive` learns from its mount `m` (all but key and mountPoint); false when
    // the mount point is a file bound over a file, which is no drive root.
    bool Describe(const MountEntry& m, Drive* drive) const;

    // The drive a path "X:\..." names, or null.
    const Drive* Find(const std::string& path) const;
    // Names on standard error the drives of `unlettered` not named before.
    void ReportUnlettered(const std::vector<Drive>& unlettered);

    std::string m_mountinfoPath;
    std::string m_sysRoot;
    std::string m_labelDir;
    std::string m_uuidDir;
    std::vector<std::string> m_systemPaths;
    std::array<std::optional<Drive>, 26> m_drives;  // index 0 is A:
    std::set<std::string> m_unlettered;             // keys of the drives last left without a letter
    // The letter each drive that left had, by its identity (those whose identity was read).
    std::map<std::string, size_t> m_lettersOfGone;
};

}  // namespace platform
