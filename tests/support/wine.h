// For Windows tests: whether they run under Wine, and what the program says there of a raw
// disk, which Wine does not give. Windows only.
#pragma once

#include <windows.h>

namespace testsupport {

inline bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const char* kWineRawDiskText =
    "The probe needs the drive's raw disk, which Wine does not give: run it on Windows itself, "
    "or on Linux.";

}  // namespace testsupport
