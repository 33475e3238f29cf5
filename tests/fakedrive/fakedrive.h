// Fake flash drives for tests: a FUSE file that claims more than it keeps (fakeflash), attached
// to a loop device, formatted ext4 and mounted under a fresh temporary directory. Everything is
// made in order and undone in reverse by the object that made it, test failure or not; nothing
// else on the machine is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace fakedrive {

enum class Kind {
    Wrap,  // byte x lands on x mod real: late writes overwrite early data
    Drop,  // writes at real and beyond vanish, reads there give zeros
    Fail,  // writes at real and beyond vanish, reads there fail (EIO)
    Good,  // keeps every byte
    Flip,  // keeps every byte but one bit in every flipEveryBytes (a dying drive)
};

const char* KindName(Kind kind);

// The filesystem the drive is formatted with and how it is mounted. exFAT and NTFS through
// their FUSE drivers (exfat-fuse, ntfs-3g), as desktops whose kernel lacks them mount them:
// those processes read the device through the kernel's cache of the block device.
enum class Format {
    Ext4,
    ExFat,
    Ntfs,
    // No filesystem and nothing mounted: the bare disk, for tests of the disk itself (the
    // block-level probe), which compare it byte for byte before and after.
    None,
};

const char* FormatName(Format format);

struct DriveCase {
    Kind kind;
    uint64_t claimedBytes;
    uint64_t realBytes;  // equal to claimedBytes for Kind::Good
    Format format = Format::Ext4;
    uint64_t keepFirstBytes = 0;  // DriveOptions::keepFirstBytes
    uint64_t cacheBytes = 0;      // DriveOptions::cacheBytes
};

// The drives the tests make: each fake claims four times what it keeps, so a test file of nine
// tenths of its free space runs far past the real size; 16 MiB kept keeps the runs short.
// "wrap ext4 drive keeping 16 MiB of 64 MiB" (", its first 4 MiB unwrapped", ", 8 MiB of
// cache"): for test names and failure messages.
std::string Describe(const DriveCase& drive);
inline void PrintTo(const DriveCase& drive, std::ostream* out)
{
    *out << Describe(drive);
}

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr DriveCase kDriveCases[] = {
    {Kind::Good, 64 * kMiB, 64 * kMiB},
    {Kind::Wrap, 64 * kMiB, 16 * kMiB},
    {Kind::Drop, 64 * kMiB, 16 * kMiB},
};

// Drives larger than one test file holds (4 GiB - 1 bytes), as small as shows it: the good one
// needs more than one file, the fakes keep 4.5 GiB, enough for that one file to pass on its
// own, and claim 6 GiB, so the numbered files run past what they hold.
inline constexpr uint64_t kGiB = 1024 * kMiB;
inline constexpr DriveCase kLargeDriveCases[] = {
    {Kind::Good, 5 * kGiB, 5 * kGiB},
    {Kind::Wrap, 6 * kGiB, 9 * kGiB / 2},
    {Kind::Drop, 6 * kGiB, 9 * kGiB / 2},
};

// Fakes that claim six times what they keep, 6 GiB for 1 GiB: written whole, a run went more
// than 4 GiB past the real flash before it said anything; the samples taken while writing stop
// it soon after.
inline constexpr DriveCase kEarlyStopDriveCases[] = {
    {Kind::Wrap, 6 * kGiB, kGiB},
    {Kind::Drop, 6 * kGiB, kGiB},
};

// The message box a run through the program ended with.
struct MessageBoxSeen {
    std::string message;
    std::string caption;
    std::string extra;  // the button beside OK ("Show map"); empty for none
};

// exFAT and NTFS sticks, good and fake. mkfs.ntfs puts the MFT near the middle of the volume,
// so an NTFS fake keeps more than half its claim, or its filesystem would be lost with the data
// (fakes sold NTFS-formatted keep their metadata in the real flash).
inline constexpr DriveCase kFuseDriveCases[] = {
    {Kind::Good, 64 * kMiB, 64 * kMiB, Format::ExFat},
    {Kind::Wrap, 64 * kMiB, 16 * kMiB, Format::ExFat},
    {Kind::Drop, 64 * kMiB, 16 * kMiB, Format::ExFat},
    {Kind::Good, 64 * kMiB, 64 * kMiB, Format::Ntfs},
    {Kind::Wrap, 64 * kMiB, 40 * kMiB, Format::Ntfs},
    {Kind::Drop, 64 * kMiB, 40 * kMiB, Format::Ntfs},
};

// A tool's full path: PATH first, then the sbin folders a non-login root shell may lack; empty
// when it is nowhere.
std::string FindTool(const std::string& name);

struct CommandResult {
    int status;          // exit code; 128 + signal when killed; -1 when it could not start
    std::string output;  // stdout and stderr together
};

// Runs argv[0], a full path, with standard input from /dev/null, and waits for its end.
CommandResult RunCommand(const std::vector<std::string>& argv);

// Empty when this machine can make fake drives; otherwise what is missing, in words, for the
// message of a skipped or failed test (not root, no FUSE device, no loop devices, a missing tool).
std::string MissingPrerequisite(const std::string& fuseDevice = "/dev/fuse");
// The same for the tools that format and mount `format` (empty for ext4, which the above covers).
std::string MissingFormatTool(Format format);

// What else a fake drive does, beyond its kind and sizes.
struct DriveOptions {
    Format format = Format::Ext4;
    std::string mountOptions;     // to the FUSE driver of exFAT and NTFS ("uid=65534,gid=65534")
    uint64_t flipEveryBytes = 0;  // Kind::Flip's period
    // Kind::Wrap: the first keepFirstBytes map 1:1, the rest wraps within [keepFirst, real).
    uint64_t keepFirstBytes = 0;
    // A write-back cache in the drive's RAM: the newest cacheBytes of writes stay there, reads
    // are served from it, a sync does not empty it and Replug() throws it away.
    uint64_t cacheBytes = 0;
    // The loop device made with partscan, so that the kernel shows the partitions of a table
    // written on it (--shrink writes one). A bare disk (Format::None) always is.
    bool partitionScan = false;
};

// The fake's own count of where writes went, since the drive was formatted and mounted.
struct FlashCount {
    uint64_t highestEnd = 0;  // one past the highest byte of the disk written
    uint64_t pastReal = 0;    // bytes written at or beyond the real size, rewrites counted again
    uint64_t cached = 0;      // bytes the cache holds now
    uint64_t lost = 0;        // bytes unplugs threw away
};

class CFakeDrive {
public:
    // Builds the drive and mounts it; throws std::runtime_error naming the step that failed,
    // after undoing the steps already done. For Kind::Good and Kind::Flip realBytes is
    // ignored. mountOptions go to the FUSE driver of exFAT and NTFS ("uid=65534,gid=65534": the
    // files are nobody's). flipEveryBytes: Kind::Flip's period; the lowest bit of the last
    // byte of each such stretch of the disk is stored flipped.
    CFakeDrive(Kind kind, uint64_t claimedBytes, uint64_t realBytes, Format format = Format::Ext4,
               const std::string& mountOptions = "", uint64_t flipEveryBytes = 0);
    CFakeDrive(Kind kind, uint64_t claimedBytes, uint64_t realBytes, const DriveOptions& options);
    CFakeDrive(const CFakeDrive&) = delete;
    CFakeDrive& operator=(const CFakeDrive&) = delete;
    ~CFakeDrive();  // Remove(), if not done yet

    // Unmounts, detaches and stops everything, in reverse order of creation, and deletes the
    // temporary directory. Returns the steps that went wrong (empty: all clean). Idempotent.
    std::vector<std::string> Remove();

    // Where the file system of the drive is mounted.
    const std::string& MountPoint() const { return m_mountPoint; }
    const std::string& LoopDevice() const { return m_loopDevice; }

    // The stick pulled out and put back: unmounts the filesystem, cuts the power (the drive's
    // cache is lost), drops the kernel's buffers of the loop device and mounts it again at the
    // same place. Throws std::runtime_error naming the step that failed; the drive is then
    // left unmounted and Remove() still cleans up.
    void Replug();

    // Where the writes went, as the fake counts them (its "stats" file). Throws when unreadable.
    FlashCount ReadCount() const;

private:
    // Each step that made something pushes how to undo it; Remove runs them backwards. An undo
    // returns an empty string on success, else what went wrong.
    void Push(std::function<std::string()> undo);
    void StartServer(Kind kind, uint64_t claimedBytes, uint64_t realBytes,
                     const DriveOptions& options);
    void AttachLoop();
    void FormatAndMount();
    void Mount();
    void WriteControl(const char* name, const std::string& why) const;

    DriveOptions m_options;
    bool m_mounted = false;  // the filesystem is mounted at m_mountPoint

    std::string m_dir;         // the temporary directory holding everything below
    std::string m_fuseDir;     // where fakeflash serves "disk"
    std::string m_mountPoint;  // where the drive's file system is mounted
    std::string m_logPath;     // fakeflash's stdout and stderr
    std::string m_loopDevice;  // /dev/loopN
    std::vector<std::function<std::string()>> m_undo;
};

}  // namespace fakedrive
