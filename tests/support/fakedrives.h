// A drive system whose drives the test decides, for the window's tests and the command's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/drives.h"

namespace testsupport {

// Drives the tests decide: letter -> type, figures and mount point. Drive letters that are not
// in the map do not exist. A test that runs Copy or Compare stands a drive in a temporary
// folder (its mount point, with FolderDevice(folder) as its device); a test of the drive list
// alone may make every figure up.
class CFakeDriveSystem : public platform::IDriveSystem {
public:
    struct Drive {
        unsigned type = platform::DRIVE_REMOVABLE;
        uint64_t freeToCaller = 0;
        uint64_t totalBytes = 0;
        uint64_t totalFree = 0;
        std::string mountPoint;
        uint64_t deviceId = 0;
        // A reader without a card: GetDiskFreeSpaceEx fails with "No medium found".
        bool spaceQueryFails = false;
        std::string label{};  // the volume label
        std::string fsType{};
        bool system = false;  // holds the running system
        // VolumeIdentity: what the drive is known by wherever it is mounted; empty: cannot tell.
        std::string identity{};
    };

    explicit CFakeDriveSystem(std::map<char, Drive> drives = {}) : m_drives(std::move(drives)) {}

    std::map<char, Drive> m_drives;  // by upper-case letter
    int m_listQueries = 0;           // calls of GetLogicalDrives

    uint32_t GetLogicalDrives() override;
    unsigned GetDriveType(const std::string& rootPath) override;
    bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                            uint64_t* totalBytes, uint64_t* totalFree,
                            std::string* reason) override;
    std::string MapPath(const std::string& drivePath) override;
    std::string MountPoint(const std::string& rootPath) override;
    uint64_t DeviceId(const std::string& rootPath) override;
    std::string VolumeLabel(const std::string& rootPath) override;
    std::string FileSystemType(const std::string& rootPath) override;
    std::string VolumeIdentity(const std::string& rootPath) override;
    bool IsSystemDrive(const std::string& rootPath) override;

private:
    // The drive `path` ("X:\...") starts with; null when none.
    const Drive* Find(const std::string& path) const;
    // The drive of the root "X:\" itself; null for any other path.
    const Drive* FindRoot(const std::string& rootPath) const;
};

}  // namespace testsupport
