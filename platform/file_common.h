// What file_linux.cpp and file_win32.cpp share behind file.h: the errors they fill in.
#pragma once

#include "platform/file.h"

#include <cstdint>
#include <string>

namespace platform {

// An error of `operation` on path at offset; error is an errno value, 0 when a reason follows.
CFileException MakeError(const std::string& path, const char* operation, int error,
                         uint64_t offset);

// The reason of a refused plain-file open: what stands at the name ("a symbolic link", "a
// folder"...), or null for a regular file on another filesystem than the drive's.
std::string NotPlainReason(const char* kind);

}  // namespace platform
