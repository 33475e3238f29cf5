// What the Win32 sources of platform/ share: paths and text between the program's UTF-8 and
// the system's UTF-16, and the system's error codes in the program's terms. Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// path (UTF-8, either slash) as the wide calls take it: absolute, with backslashes and the
// \\?\ prefix, so paths longer than MAX_PATH work as they do on Linux. Device paths (\\.\E:)
// are kept as they are.
std::wstring SystemPath(const std::string& path);
std::wstring Widen(const std::string& text);
std::string Utf8(const std::wstring& text);

// The errno value nearest to a system error code (ERROR_DISK_FULL: ENOSPC...); 0 for codes
// without one, whose words SystemMessage gives.
int ErrnoOf(unsigned long code);
// The system's words for an error code, without the full stop and line break they end with.
std::string SystemMessage(unsigned long code);

// Whether the process runs with an administrator's rights (elevated), which opening a disk
// and dismounting its volumes take.
bool Elevated();

}  // namespace platform
