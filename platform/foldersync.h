// Durable names: a file just created must survive a power cut with its folder's entry.
#pragma once

#include <string>

namespace platform {

// Makes the names in the folder at `path` durable (a file just created there survives a power
// cut). False when the folder cannot be opened or flushed.
bool SyncFolder(const std::string& path);

}  // namespace platform
