// Raw access to a whole disk for the block-level probe: which disk a drive lives on, whether the
// running system uses it, its filesystems unmounted and mounted back, and reads and writes of
// aligned blocks that reach the device itself, not the system's cache.
// blockdevice_linux.cpp and blockdevice_win32.cpp hold each system's half.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A filesystem mounted from the disk (or one of its partitions), as it has to be mounted back.
struct DiskMount {
    std::string source;      // the device node mounted ("/dev/sdb1"); on Windows the volume
    std::string mountPoint;  // where ("/media/alice/STICK"; on Windows "E:\")
    std::string fsType;      // the mount table's type ("vfat", "fuseblk")
    std::string options;     // the mount's own options ("rw,nosuid,nodev,relatime")
    // A second mount of a filesystem mounted before it in the table (a bind mount): mounted
    // back as a bind of this path, the folder of the first mount it shows; empty when it shows
    // a folder the first mount does not (it cannot be mounted back then).
    bool bind = false;
    std::string bindFrom;
};

// The disk a DRIVE of the command line names, and what the probe must know about it.
struct DiskInfo {
    std::string device;    // the whole disk's node: "/dev/sdb", "/dev/loop3", "\\.\PhysicalDrive2"
    std::string identity;  // stays the same over a replug and over anything written to the disk
    uint64_t size = 0;     // bytes the disk claims
    // What the disk says it is, as the system reports it (and the stick told it): raw bytes,
    // untrimmed and unchecked; empty where nothing is told.
    std::string vendor;
    std::string model;
    std::string serial;
    uint32_t logicalBlock = 512;
    std::vector<DiskMount> mounts;  // filesystems of the disk mounted now
    // Why the running system needs the disk (a mounted "/", "/boot", swap...); empty when
    // it does not.
    std::string systemUse;
};

// What `drive` (a mount point, a device node of a disk or partition; on Windows a letter)
// lies on: the whole disk and its figures. False with *error in words when it names no disk or
// the disk cannot be examined. Opens nothing for writing.
bool FindDisk(const std::string& drive, DiskInfo* info, std::string* error);

// The disk present now whose DiskInfo::identity is `identity`, and the DRIVE that FindDisk
// takes for it (its device node; on Windows the letter of a volume on it). False when no disk
// present has it. Opens nothing for writing.
bool FindDiskByIdentity(const std::string& identity, DiskInfo* info, std::string* drive);

// Unmounts one filesystem of a disk (udisks2 where it runs, so the desktop sees it go; else
// the system's umount). Empty when done, else why not.
std::string UnmountDisk(const DiskMount& mount);
// Mounts it back where it was, with its options (a bind mount as a bind of its bindFrom, the
// mounts before it in the table mounted back first). Empty when done, else why not.
std::string MountDiskBack(const DiskMount& mount);

// A whole disk opened for the probe: exclusively (no filesystem of it mounted, no other opener
// that asked for exclusivity), bypassing the system's cache. Transfers are whole logical blocks
// at offsets that are too, from buffers aligned to kBufferAlignment.
class CBlockDevice {
public:
    static constexpr uint32_t kBufferAlignment = 4096;

    CBlockDevice() = default;
    CBlockDevice(const CBlockDevice&) = delete;
    CBlockDevice& operator=(const CBlockDevice&) = delete;
    ~CBlockDevice();

    // False with *error in words: busy ("in use by another program or mounted"), no right to
    // ("needs root or the disk group"), not a disk.
    bool Open(const std::string& device, std::string* error);
    void Close();
    bool IsOpen() const;

    uint64_t Size() const { return m_size; }
    uint32_t LogicalBlock() const { return m_logicalBlock; }

    // Reads or writes `count` bytes at `offset`. False with *error (the system's words, and
    // *errorNumber its errno where given) on a failure or a short transfer.
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count, std::string* error,
                int* errorNumber = nullptr);
    bool WriteAt(uint64_t offset, const void* buffer, uint32_t count, std::string* error);
    // Everything written reaches the device before this returns. False with *error.
    bool Flush(std::string* error);

private:
#if defined(_WIN32)
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    uint64_t m_size = 0;
    uint32_t m_logicalBlock = 512;
};

// A buffer aligned for CBlockDevice transfers; freed by the object.
class CAlignedBuffer {
public:
    explicit CAlignedBuffer(size_t bytes);
    ~CAlignedBuffer();
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;
    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// Free bytes for this user on the filesystem of `folder` (0 when unknown).
uint64_t FreeBytesAt(const std::string& folder);

// Whether this process may open whole disks for writing: root on Linux, an elevated
// administrator on Windows.
bool MayWriteDisks();

}  // namespace platform
