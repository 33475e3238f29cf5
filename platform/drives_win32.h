// The Windows drive system over the system calls it makes. Tests give it stand-ins for those
// calls to play drives that come and go: a card reader, a card swapped in it. Windows only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/drives.h"

namespace platform {

struct CVolumeInfo {
    uint32_t serial = 0;
    std::wstring label;
    std::wstring fileSystem;
};

// GetLogicalDrives, GetDriveTypeW, GetDiskFreeSpaceExW and GetVolumeInformationW, each asked
// about a canonical root L"X:\". A call that fails returns false and sets *error to the
// system's error code.
struct Win32DriveCalls {
    std::function<uint32_t()> logicalDrives;
    std::function<unsigned(const std::wstring& root)> driveType;
    // Free bytes for the caller, total bytes, total free bytes.
    std::function<bool(const std::wstring& root, std::array<uint64_t, 3>* figures,
                       unsigned long* error)>
        diskFreeSpace;
    std::function<bool(const std::wstring& root, CVolumeInfo* volume)> volumeInformation;
};

// The system's own calls.
Win32DriveCalls SystemDriveCalls();

std::unique_ptr<IDriveSystem> CreateWin32DriveSystem(Win32DriveCalls calls);

}  // namespace platform
