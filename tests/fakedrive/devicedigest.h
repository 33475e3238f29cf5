// The MD5 of a whole device, read past every cache of the computer: what tests of the probe
// and the shrink compare before and after, to prove that nothing was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/md5.h"

namespace fakedrive {

// The MD5 of the first `bytes` of a device (all of it when 0). Empty when a read fails.
inline std::string DeviceDigest(const std::string& device, uint64_t bytes = 0)
{
    const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return {};
    if (bytes == 0) bytes = static_cast<uint64_t>(lseek(fd, 0, SEEK_END));
    constexpr size_t kChunk = 4 * 1024 * 1024;
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, kChunk) != 0) {
        close(fd);
        return {};
    }
    CMD5Digest md5;
    md5.Init();
    bool ok = true;
    for (uint64_t at = 0; at < bytes && ok; at += kChunk) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - at));
        ok = pread(fd, memory, part, static_cast<off_t>(at)) == static_cast<ssize_t>(part);
        md5.Update(static_cast<const uint8_t*>(memory), static_cast<uint32_t>(part));
    }
    free(memory);
    close(fd);
    return ok ? md5.Final() : std::string();
}

}  // namespace fakedrive
