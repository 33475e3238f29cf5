/*
 * Finds, locks and opens a whole disk through Win32 device handles and control codes. FindDisk
 * goes from a drive letter to its volume, from the volume to the number of the physical disk, and
 * then looks for other letters with that number. UnmountDisk leaves its locked volume handles in
 * one map of the process, and MountDiskBack takes them out again, so both have to run in the same
 * process with the same mount point. The locks must be held while CBlockDevice writes, as Windows
 * refuses raw writes to sectors of a mounted volume.
 */
#include "platform/blockdevice.h"

#include <malloc.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "platform/win32util.h"

namespace platform {

namespace {

// Wine has no raw disks: \\.\PhysicalDriveN is not there, or not the stick.
bool UnderWine()
{
    // Wine's ntdll exports wine_get_version and that of Windows does not. The module is loaded in
    // every process, so its handle is only looked up and needs no release.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const char* kWineText =
    "The probe needs the drive's raw disk, which Wine does not give: run it on Windows itself, "
    "or on Linux.";

// The volumes locked and dismounted for the probe, by their letter: a lock lasts as long as its
// handle, and closing it lets Windows mount the volume again.
std::map<std::string, HANDLE>& LockedVolumes()
{
    // Keyed by DiskMount::mountPoint ("E:\"). The map owns the handles: one that is dropped
    // without CloseHandle keeps its volume locked until the process ends.
    static std::map<std::string, HANDLE> volumes;
    return volumes;
}

std::string VolumePath(const std::string& root)
{
    // "E:\" becomes "\\.\E:". The trailing backslash has to go, since with it the path names the
    // root folder and not the volume.
    return std::string("\\\\.\\") + root.substr(0, 2);
}

constexpr const char* kAdminText =
    "The probe needs an administrator: run Tallyvane (or tallyvane-check) as administrator "
    "(right-click it, Run as administrator).";

// The disk's vendor, product and serial number, the same at every plug, whatever number
// Windows gives the disk this time; empty when the disk tells no serial number.
std::string StableName(const DiskInfo& info)
{
    // Cuts blanks at both ends and keeps those inside: for " AB1  " first is 1 and the last
    // non-blank is 3, so 3 characters from 1 on give "AB1". Text of blanks alone comes back empty.
    const auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    const std::string serial = trimmed(info.serial);
    // Vendor and model alone are not enough for a name, as two sticks of one model would then pass
    // for the same disk.
    if (serial.empty()) return {};
    return trimmed(info.vendor) + " " + trimmed(info.model) + " " + serial;
}

// The string at `offset` of what the disk's descriptor returned, up to its NUL: empty for an
// offset of 0 (none told) or one past what came back.
std::string DescriptorString(const std::vector<char>& buffer, DWORD returned, DWORD offset)
{
    // Both limits count: the bytes the call returned and the buffer's own size. With 100 bytes
    // returned, an offset of 120 gives an empty string, and a string without a NUL ends at byte
    // 100.
    const size_t end = std::min<size_t>(returned, buffer.size());
    if (offset == 0 || offset >= end) return {};
    const char* begin = buffer.data() + offset;
    const char* nul = std::find(begin, buffer.data() + end, '\0');
    return std::string(begin, nul);
}

// Vendor, product and serial number as the disk's storage descriptor gives them.
void DescribeDisk(HANDLE disk, DiskInfo* info)
{
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<char> buffer(4096);
    DWORD returned = 0;
    // On failure the three strings stay empty, StableName then returns nothing, and FindDisk
    // builds the identity from the disk number instead.
    if (!DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        return;
    }
    // The fixed part stands at the start of the buffer, and its offsets count from that same
    // start. It is copied out so that the char buffer is not read through a pointer of another
    // type.
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    std::memcpy(&descriptor, buffer.data(), sizeof descriptor);
    info->vendor = DescriptorString(buffer, returned, descriptor.VendorIdOffset);
    info->model = DescriptorString(buffer, returned, descriptor.ProductIdOffset);
    info->serial = DescriptorString(buffer, returned, descriptor.SerialNumberOffset);
}

}  // namespace

bool FindDisk(const std::string& drive, DiskInfo* info, std::string* error)
{
    *info = DiskInfo();
    if (UnderWine()) {
        *error = kWineText;
        return false;
    }
    // Only the first two characters are looked at: "e", "E:" and "E:\folder" all name drive E,
    // while "EF" is refused.
    if (drive.empty() || !std::isalpha(static_cast<unsigned char>(drive[0])) ||
        (drive.size() > 1 && drive[1] != ':')) {
        *error = drive + " is not a drive letter (E or E:).";
        return false;
    }
    const std::string root =
        std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) +
        ":\\";
    // Opened with no access rights, which is enough to ask for the device number and lets a volume
    // in use be opened too.
    const HANDLE volume =
        CreateFileW(Widen(VolumePath(root)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        *error = "Could not open " + root + ": " + SystemMessage(GetLastError()) + ".";
        return false;
    }
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    const BOOL found = DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                       sizeof number, &returned, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(volume);
    if (!found || number.DeviceType != FILE_DEVICE_DISK) {
        *error = root + " lies on no disk the probe can reach: " + SystemMessage(code) + ".";
        return false;
    }
    info->device = "\\\\.\\PhysicalDrive" + std::to_string(number.DeviceNumber);
    const HANDLE disk =
        CreateFileW(Widen(info->device).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        *error = "Could not open " + info->device + ": " + SystemMessage(GetLastError()) + ".";
        return false;
    }
    GET_LENGTH_INFORMATION length{};
    DISK_GEOMETRY geometry{};
    const bool sized = DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                       sizeof length, &returned, nullptr) &&
                       DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                       sizeof geometry, &returned, nullptr);
    DescribeDisk(disk, info);
    const std::string stable = StableName(*info);
    CloseHandle(disk);
    if (!sized || length.Length.QuadPart <= 0) {
        *error = info->device + " holds no medium.";
        return false;
    }
    info->size = static_cast<uint64_t>(length.Length.QuadPart);
    // A smaller or missing sector size leaves the 512 that DiskInfo starts with.
    if (geometry.BytesPerSector >= 512) info->logicalBlock = geometry.BytesPerSector;
    // Without a serial number, the number Windows gave the disk: a journal of it is then
    // offered back only while the disk keeps that number.
    info->identity =
        (stable.empty() ? "disk " + std::to_string(number.DeviceNumber) : "id " + stable) +
        " size " + std::to_string(info->size);
    // Every letter on the same disk is one of its volumes.
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    // Bit 0 stands for A, so drive E is bit 4, the value 16.
    const DWORD letters = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if ((letters & (1u << i)) == 0) continue;
        const std::string other = std::string(1, static_cast<char>('A' + i)) + ":\\";
        const HANDLE handle =
            CreateFileW(Widen(VolumePath(other)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        STORAGE_DEVICE_NUMBER otherNumber{};
        const BOOL ok = DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0,
                                        &otherNumber, sizeof otherNumber, &returned, nullptr);
        CloseHandle(handle);
        if (!ok || otherNumber.DeviceNumber != number.DeviceNumber) continue;
        // fsType and options stay empty: MountDiskBack needs just the mount point here, as Windows
        // mounts the volume by itself.
        DiskMount mount;
        mount.source = VolumePath(other);
        mount.mountPoint = other;
        info->mounts.push_back(mount);
        // The letter of the Windows folder is the only sign of system use looked for; a page file
        // on another disk does not set systemUse.
        if (std::toupper(static_cast<unsigned char>(windows[0])) == 'A' + i)
            info->systemUse = "the Windows folder (" + other + ")";
    }
    return true;
}

bool FindDiskByIdentity(const std::string& identity, DiskInfo* info, std::string* drive)
{
    const DWORD letters = GetLogicalDrives();
    // Disks are reached through their letters, so one without a lettered volume is not found. The
    // first letter that matches wins when several lie on the disk.
    for (int i = 0; i < 26; ++i) {
        if ((letters & (1u << i)) == 0) continue;
        const std::string letter = std::string(1, static_cast<char>('A' + i)) + ":";
        if (GetDriveTypeW(Widen(letter + "\\").c_str()) != DRIVE_REMOVABLE &&
            GetDriveTypeW(Widen(letter + "\\").c_str()) != DRIVE_FIXED)
            continue;
        // Thrown away: a letter that cannot be examined is simply not the disk sought. FindDisk
        // may leave *info half filled then, which is why it is cleared when the loop ends without
        // a match.
        std::string error;
        if (FindDisk(letter, info, &error) && info->identity == identity) {
            *drive = letter;
            return true;
        }
    }
    *info = DiskInfo();
    return false;
}

std::string UnmountDisk(const DiskMount& mount)
{
    if (!Elevated()) return kAdminText;
    const HANDLE volume =
        CreateFileW(Widen(mount.source).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD returned = 0;
    if (volume == INVALID_HANDLE_VALUE) {
        return "Could not open " + mount.mountPoint +
               " to dismount it: " + SystemMessage(GetLastError()) +
               " (the probe needs an administrator).";
    }
    // The lock comes first: it fails while files are open on the volume, so the dismount does not
    // pull the volume away from a program using it.
    if (!DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) ||
        !DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr)) {
        // Read before CloseHandle, which may change the last error. Closing also gives up a lock
        // that was won before the dismount failed.
        const DWORD code = GetLastError();
        CloseHandle(volume);
        return "Could not dismount " + mount.mountPoint + ": " + SystemMessage(code) +
               " (a program has files open on it).";
    }
    // The handle stays open on purpose, as the lock ends with it; MountDiskBack closes it.
    LockedVolumes()[mount.mountPoint] = volume;
    return {};
}

std::string MountDiskBack(const DiskMount& mount)
{
    auto& volumes = LockedVolumes();
    const auto it = volumes.find(mount.mountPoint);
    // A mount that was never locked, or was already given back, is passed over and counts as done.
    if (it != volumes.end()) {
        DWORD returned = 0;
        // The result is not needed, because closing the handle releases the lock as well.
        DeviceIoControl(it->second, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                        nullptr);
        CloseHandle(it->second);
        volumes.erase(it);
    }
    return {};  // Windows mounts the volume again at its next use
}

CBlockDevice::~CBlockDevice()
{
    Close();
}

bool CBlockDevice::Open(const std::string& device, std::string* error)
{
    // An object opened a second time gives up its first handle here, even if the new open then
    // fails.
    Close();
    if (UnderWine()) {
        *error = kWineText;
        return false;
    }
    if (!Elevated()) {
        *error = std::string(kAdminText) + " Nothing was written.";
        return false;
    }
    // No sharing: nobody else opens the disk while the probe runs. No buffering and write
    // through: every transfer reaches the device.
    const HANDLE handle =
        CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Kept before the messages are put together, since calls made on the way could replace the
        // last error.
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED)
            *error = "No right to open " + device +
                     ": the probe needs an administrator (Run as administrator). Nothing was "
                     "written.";
        else if (code == ERROR_SHARING_VIOLATION)
            *error = device + " is in use by another program. Nothing was written.";
        else
            *error = "Could not open " + device + ": " + SystemMessage(code) + ".";
        return false;
    }
    GET_LENGTH_INFORMATION length{};
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    // The size is required, while the geometry below is not: without it m_logicalBlock keeps its
    // value, 512 in a new object.
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                         &returned, nullptr) ||
        length.Length.QuadPart <= 0) {
        *error = device + " is not a disk device with a medium.";
        CloseHandle(handle);
        return false;
    }
    if (DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                        sizeof geometry, &returned, nullptr) &&
        geometry.BytesPerSector >= 512)
        m_logicalBlock = geometry.BytesPerSector;
    // Set only after the checks, so IsOpen stays false after any failed Open.
    m_handle = handle;
    m_size = static_cast<uint64_t>(length.Length.QuadPart);
    return true;
}

void CBlockDevice::Close()
{
    // Null is the closed state, which makes repeated calls harmless. INVALID_HANDLE_VALUE never
    // gets here, as Open returns before storing it.
    if (m_handle != nullptr) CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

bool CBlockDevice::IsOpen() const
{
    return m_handle != nullptr;
}

bool CBlockDevice::ReadAt(uint64_t offset, void* buffer, uint32_t count, std::string* error,
                          int* errorNumber)
{
    // The handle is not opened for overlapped work, so the call still waits; the structure only
    // carries the position. An offset of 5368709120 (5 GiB) splits into OffsetHigh 1 and Offset
    // 1073741824.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(m_handle), buffer, count, &got, &at) || got != count) {
        const DWORD code = got != count && GetLastError() == 0 ? ERROR_HANDLE_EOF : GetLastError();
        // Translated so that callers get errno values, as ReadAt gives them on Linux.
        if (errorNumber) *errorNumber = ErrnoOf(code);
        *error = SystemMessage(code);
        return false;
    }
    return true;
}

bool CBlockDevice::WriteAt(uint64_t offset, const void* buffer, uint32_t count, std::string* error)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    // One call has to move the whole count; a short write is a failure and is not continued.
    if (!WriteFile(static_cast<HANDLE>(m_handle), buffer, count, &put, &at) || put != count) {
        *error = SystemMessage(GetLastError());
        return false;
    }
    return true;
}

bool CBlockDevice::Flush(std::string* error)
{
    // Needed besides write through, as the device may still hold data in a cache of its own.
    if (FlushFileBuffers(static_cast<HANDLE>(m_handle))) return true;
    *error = SystemMessage(GetLastError());
    return false;
}

CAlignedBuffer::CAlignedBuffer(size_t bytes) : m_size(bytes)
{
    // A request for 0 bytes takes 1, so null can only mean that memory ran out; size() still says
    // 0.
    m_data = static_cast<uint8_t*>(
        _aligned_malloc(bytes == 0 ? 1 : bytes, CBlockDevice::kBufferAlignment));
    if (m_data == nullptr) throw std::bad_alloc();
}

CAlignedBuffer::~CAlignedBuffer()
{
    // Memory from _aligned_malloc must go back through _aligned_free; plain free would corrupt the
    // heap.
    _aligned_free(m_data);
}

uint64_t FreeBytesAt(const std::string& folder)
{
    ULARGE_INTEGER available{};
    // The first figure is what this user may still take, quotas included, not all that is free on
    // the volume. A full volume gives 0 just as a failed call does.
    if (!GetDiskFreeSpaceExW(SystemPath(folder).c_str(), &available, nullptr, nullptr)) return 0;
    return available.QuadPart;
}

bool MayWriteDisks()
{
    // The same test that UnmountDisk and Open make, so a caller can learn of their refusal
    // beforehand.
    return Elevated();
}

}  // namespace platform
