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
// The reason of a refused regular file that has other names too: writing it would change the
// file those names stand for (a photo someone linked as TESTDATA.XXX).
std::string HardLinkReason();
// The reason of a refused file the system will not let the program remove or rewrite; `what`
// says why ("marked immutable", "read-only").
std::string NotReplaceableReason(const char* what);

}  // namespace platform
