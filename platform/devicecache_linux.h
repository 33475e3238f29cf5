// What platform/devicecache.h's Linux side decides from the mount table, apart from the device
// it then opens, so that the decision can be checked on any table.
#pragma once

#include <string>
#include <vector>

#include "platform/drives_linux.h"

namespace platform {

struct CacheBeneath {
    enum Kind {
        Nothing,      // a filesystem the kernel runs: the file-level bypass reaches the device
        BlockDevice,  // a FUSE block filesystem on block device major:minor
        Unknown,      // another FUSE filesystem, or a path no mount holds
    };
    Kind kind = Unknown;
    unsigned major = 0;
    unsigned minor = 0;
};

// What caches the device beneath the file at `path` (absolute, symbolic links resolved) on
// the mounts of `entries`.
CacheBeneath FindCacheBeneath(const std::vector<MountEntry>& entries, const std::string& path);

}  // namespace platform
