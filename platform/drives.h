// Drive services: which drive letters exist, what kind each is, how much space it has, and
// where its root is. The dialog receives an IDriveSystem (the real one by default), so tests
// can give it any set of drives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// <windows.h> defines the drive types below, with the same values, and GetDriveType and
// GetDiskFreeSpaceEx (as their A or W forms) as macros. A file that includes it before this
// header loses those macros here; one that includes it after keeps them, and must then name
// the types without "platform::" (the macros give the same numbers) and call the methods
// below only through a pointer or reference whose class it did not see renamed.
#if defined(DRIVE_UNKNOWN)
#undef DRIVE_UNKNOWN
#undef DRIVE_NO_ROOT_DIR
#undef DRIVE_REMOVABLE
#undef DRIVE_FIXED
#undef DRIVE_REMOTE
#undef DRIVE_CDROM
#undef DRIVE_RAMDISK
#endif
#if defined(GetDriveType)
#undef GetDriveType
#undef GetDiskFreeSpaceEx
#endif

namespace platform {

// Drive types, with the values the drive list compares against (the system's own on Windows).
enum DriveType : unsigned {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

class IDriveSystem {
public:
    virtual ~IDriveSystem() = default;

    // Bit i set: drive letter 'A' + i exists.
    virtual uint32_t GetLogicalDrives() = 0;
    // rootPath is "X:\"; anything that names no drive gives DRIVE_NO_ROOT_DIR.
    virtual unsigned GetDriveType(const std::string& rootPath) = 0;
    // rootPath is "X:\". False when the drive is unknown or the query fails; the three
    // figures are then 0 and `reason`, when given, says why in words such as the system's
    // ("No such file or directory"). Any out pointer may be null.
    virtual bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                                    uint64_t* totalBytes, uint64_t* totalFree,
                                    std::string* reason) = 0;
    // Maps a drive path "X:\name" to the file system: the drive's mount point joined with
    // name (on Windows the path itself). Empty when X names no drive.
    virtual std::string MapPath(const std::string& drivePath) = 0;
    // The mount point of the drive "X:\" (empty when unknown): the text the drive list shows.
    // On Windows the root itself, "E:\".
    virtual std::string MountPoint(const std::string& rootPath) = 0;
    // Which filesystem was at the drive's root when the drive was listed (Linux: its st_dev;
    // Windows: the volume serial number), 0 when unknown. A file opened under the root on
    // another filesystem is not on the drive.
    virtual uint64_t DeviceId(const std::string& rootPath) = 0;
    // The volume label of the drive "X:\" as the system knows it; empty when its filesystem
    // has none or the drive is unknown. Bytes from the stick: not necessarily UTF-8.
    virtual std::string VolumeLabel(const std::string& rootPath) = 0;
    // The filesystem type of the drive "X:\" in the system's own words (Linux: "vfat",
    // "exfat", "nfs4"...; Windows: "FAT32", "exFAT", "NTFS"...); empty when unknown.
    virtual std::string FileSystemType(const std::string& rootPath) = 0;
    // Whether the drive "X:\" holds the running system (Linux: the filesystem of /, /usr,
    // /home, /var or the user's home; Windows: the volume of the Windows folder). Filling nine
    // tenths of its free space can starve the system, so the test asks before it writes there.
    virtual bool IsSystemDrive(const std::string& rootPath) = 0;
    // What tells the filesystem at the drive's root from every other one, and stays the same
    // when the drive is unplugged and plugged back in, whatever letter, device name or mount
    // point it then gets (Linux: its UUID where one can be read; Windows: the volume serial
    // number). Empty when the drive is unknown, or here (drive systems that cannot tell).
    virtual std::string VolumeIdentity(const std::string& /*rootPath*/) { return {}; }
};

// "X:\" for drive index 0 (A:) to 25 (Z:), the form the queries above take. Indexes past
// Z: give paths that name no drive.
inline std::string DriveRoot(unsigned index)
{
    return std::string(1, static_cast<char>('A' + index)) + ":\\";
}

// The drive index (0 for A: to 25 for Z:, either case) a path "X:\..." starts with; -1 when
// it starts with no drive.
inline int DriveIndex(const std::string& path)
{
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return -1;
    const char c = path[0];
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    return -1;
}

// The machine's drives (Linux: the mount table and /sys; Windows: the system's drive letters).
std::unique_ptr<IDriveSystem> CreateSystemDriveSystem();

}  // namespace platform
