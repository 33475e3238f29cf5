// Caches beneath a file. The file-level bypass (dropping a file's cached pages, direct I/O)
// reaches the device on filesystems the kernel runs itself. A FUSE block filesystem (exFAT
// through exfat-fuse, NTFS through ntfs-3g) is a process that reads the device through the
// kernel's cache of the block device: a file just written reads back from that cache, intact,
// whatever the flash kept. That cache must be flushed and dropped before a read-back.
#pragma once

#include <string>

namespace platform {

enum class DeviceCache {
    // Nothing beneath the file's own pages caches the device: the file-level bypass suffices.
    None,
    // The block device beneath the filesystem was flushed and its cache dropped.
    Dropped,
    // A cache may sit beneath the file and could not be dropped (no right to open the device,
    // or a filesystem whose process reads whatever it likes): what is read may come from memory.
    Unsure,
};

// Makes the reads of the file at path that follow come from the device, as far as this
// process may: flushes and drops the cache of the block device beneath its filesystem where
// there is one (as root through BLKFLSBUF, else through the device node where the user may open
// it). On Windows unbuffered reads reach the device: always None.
DeviceCache DropDeviceCacheBeneath(const std::string& path);

}  // namespace platform
