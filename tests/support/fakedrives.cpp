/*
 * Answers every drive query from m_drives, the map the test fills, instead of from the machine.
 * GetLogicalDrives walks the whole map; the other queries find one drive through Find or FindRoot
 * and turn null into their own "no drive" answer. The map is read anew on each call and without a
 * lock, so a test may change a drive between two queries.
 */
#include "tests/support/fakedrives.h"

namespace testsupport {

uint32_t CFakeDriveSystem::GetLogicalDrives()
{
    ++m_listQueries;
    uint32_t mask = 0;
    // Bit 0 stands for A: drives A and C give 1 | 4 = 5. A lower-case key would shift past the
    // mask's 32 bits.
    for (const auto& [letter, drive] : m_drives) mask |= 1u << (letter - 'A');
    return mask;
}

const CFakeDriveSystem::Drive* CFakeDriveSystem::Find(const std::string& path) const
{
    const int index = platform::DriveIndex(path);
    if (index < 0) return nullptr;
    const auto it = m_drives.find(static_cast<char>('A' + index));
    return it == m_drives.end() ? nullptr : &it->second;
}

const CFakeDriveSystem::Drive* CFakeDriveSystem::FindRoot(const std::string& rootPath) const
{
    // "X:\" has three characters, so "E:\dir" gives null even when drive E exists.
    return rootPath.size() == 3 ? Find(rootPath) : nullptr;
}

unsigned CFakeDriveSystem::GetDriveType(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->type : platform::DRIVE_NO_ROOT_DIR;
}

bool CFakeDriveSystem::GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                                          uint64_t* totalBytes, uint64_t* totalFree,
                                          std::string* reason)
{
    const Drive* drive = FindRoot(rootPath);
    // Chosen before the next step nulls the drive; afterwards an empty reader would read as "No
    // such drive". Success clears the text.
    if (reason)
        *reason = !drive ? "No such drive" : drive->spaceQueryFails ? "No medium found" : "";
    if (drive && drive->spaceQueryFails) drive = nullptr;
    if (freeToCaller) *freeToCaller = drive ? drive->freeToCaller : 0;
    if (totalBytes) *totalBytes = drive ? drive->totalBytes : 0;
    if (totalFree) *totalFree = drive ? drive->totalFree : 0;
    return drive != nullptr;
}

std::string CFakeDriveSystem::MapPath(const std::string& drivePath)
{
    const Drive* drive = Find(drivePath);
    // Drops "X:\": with mount point "/tmp/m", "E:\a.txt" becomes "/tmp/m/a.txt".
    return drive ? drive->mountPoint + "/" + drivePath.substr(3) : std::string();
}

std::string CFakeDriveSystem::MountPoint(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->mountPoint : std::string();
}

uint64_t CFakeDriveSystem::DeviceId(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->deviceId : 0;
}

std::string CFakeDriveSystem::VolumeLabel(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->label : std::string();
}

std::string CFakeDriveSystem::VolumeIdentity(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->identity : std::string();
}

std::string CFakeDriveSystem::FileSystemType(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive ? drive->fsType : std::string();
}

bool CFakeDriveSystem::IsSystemDrive(const std::string& rootPath)
{
    const Drive* drive = FindRoot(rootPath);
    return drive && drive->system;
}

}  // namespace testsupport
