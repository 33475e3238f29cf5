// Drive letters on Windows are the system's own: the list, the types, the figures and the
// volume come straight from it at every question. A card reader keeps its letter while cards
// come and go, so nothing read about a letter's volume is kept: a swapped or reformatted card
// is the new drive at once. An empty reader fails its queries without a box from the system
// once the program has set its error mode at start (platform/errormode.h).
#include "platform/drives_win32.h"
#include "platform/win32util.h"

#include <windows.h>
// The methods of IDriveSystem, not the system's A or W calls of the same names.
#undef GetDriveType
#undef GetDiskFreeSpaceEx

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// The index of a root "X:\" (nothing after it), or -1.
int RootIndex(const std::string& rootPath)
{
    return rootPath.size() == 3 ? DriveIndex(rootPath) : -1;
}

// The system's reason for an error code, in the words the Linux side uses where there are some.
std::string ReasonOf(DWORD code)
{
    const int error = ErrnoOf(code);
    return error != 0 ? std::error_code(error, std::generic_category()).message()
                      : SystemMessage(code);
}

class CWin32DriveSystem : public IDriveSystem {
public:
    explicit CWin32DriveSystem(Win32DriveCalls calls) : m_calls(std::move(calls)) {}

    uint32_t GetLogicalDrives() override
    {
        m_listed = m_calls.logicalDrives();
        return m_listed;
    }

    unsigned GetDriveType(const std::string& rootPath) override
    {
        const int index = RootIndex(rootPath);
        if (index < 0) {
            return DRIVE_NO_ROOT_DIR;
        }
        // The canonical root, never the caller's text.
        return m_calls.driveType(Root(index));
    }

    bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                            uint64_t* totalBytes, uint64_t* totalFree, std::string* reason) override
    {
        std::array<uint64_t, 3> figures{};
        std::string why;
        const int index = RootIndex(rootPath);
        unsigned long code = 0;
        if (index < 0) {
            why = "No such drive";
        } else if (!m_calls.diskFreeSpace(Root(index), &figures, &code)) {
            why = ReasonOf(code);
            figures = {};
        }
        if (freeToCaller) *freeToCaller = figures[0];
        if (totalBytes) *totalBytes = figures[1];
        if (totalFree) *totalFree = figures[2];
        if (reason) *reason = why;
        return why.empty();
    }

    std::string MapPath(const std::string& drivePath) override
    {
        return Listed(DriveIndex(drivePath)) ? drivePath : std::string();
    }

    std::string MountPoint(const std::string& rootPath) override
    {
        const int index = RootIndex(rootPath);
        return Listed(index) ? DriveRoot(static_cast<unsigned>(index)) : std::string();
    }

    // The serial of the volume in the drive now: 0 without one (an empty card reader), so
    // nothing is checked against a card that is no longer there.
    uint64_t DeviceId(const std::string& rootPath) override
    {
        CVolumeInfo volume;
        return Volume(rootPath, &volume) ? volume.serial : 0;
    }

    std::string VolumeLabel(const std::string& rootPath) override
    {
        CVolumeInfo volume;
        return Volume(rootPath, &volume) ? Utf8(volume.label) : std::string();
    }

    std::string FileSystemType(const std::string& rootPath) override
    {
        CVolumeInfo volume;
        return Volume(rootPath, &volume) ? Utf8(volume.fileSystem) : std::string();
    }

    bool IsSystemDrive(const std::string& rootPath) override
    {
        const int index = RootIndex(rootPath);
        if (!Listed(index)) {
            return false;
        }
        // The volume of the Windows folder ("C:\Windows" gives "C:\"). A volume mounted in
        // a folder of another drive has no letter of its own, so the letter is what counts.
        wchar_t windows[MAX_PATH + 1] = {};
        wchar_t volume[MAX_PATH + 1] = {};
        const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
        if (length == 0 || length > MAX_PATH ||
            !::GetVolumePathNameW(windows, volume, MAX_PATH + 1)) {
            // Unknown: the system drive is C: on almost every machine, and asking once too
            // often harms nothing.
            return index == 2;
        }
        const wchar_t letter = volume[0] >= L'a' && volume[0] <= L'z'
                                   ? static_cast<wchar_t>(volume[0] - L'a' + L'A')
                                   : volume[0];
        return volume[1] == L':' && letter == static_cast<wchar_t>(L'A' + index);
    }

    // The volume serial number, as the system reads it now: it goes with the volume from
    // letter to letter, and a card reader that keeps its letter has none without a card.
    std::string VolumeIdentity(const std::string& rootPath) override
    {
        CVolumeInfo volume;
        if (!Volume(rootPath, &volume)) {
            return {};
        }
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08lX", static_cast<unsigned long>(volume.serial));
        return Utf8(volume.fileSystem) + " serial " + serial;
    }

private:
    static std::wstring Root(int index) { return Widen(DriveRoot(static_cast<unsigned>(index))); }

    bool Listed(int index) const { return index >= 0 && (m_listed & (1u << index)) != 0; }

    // False when the drive has no volume to ask (an empty card reader, a drive gone).
    bool Volume(const std::string& rootPath, CVolumeInfo* volume) const
    {
        const int index = RootIndex(rootPath);
        return Listed(index) && m_calls.volumeInformation(Root(index), volume);
    }

    Win32DriveCalls m_calls;
    uint32_t m_listed = 0;  // the last GetLogicalDrives
};

}  // namespace

Win32DriveCalls SystemDriveCalls()
{
    Win32DriveCalls calls;
    calls.logicalDrives = [] { return static_cast<uint32_t>(::GetLogicalDrives()); };
    calls.driveType = [](const std::wstring& root) { return ::GetDriveTypeW(root.c_str()); };
    calls.diskFreeSpace = [](const std::wstring& root, std::array<uint64_t, 3>* figures,
                             unsigned long* error) {
        ULARGE_INTEGER values[3] = {};
        if (!::GetDiskFreeSpaceExW(root.c_str(), &values[0], &values[1], &values[2])) {
            *error = ::GetLastError();
            return false;
        }
        *figures = {values[0].QuadPart, values[1].QuadPart, values[2].QuadPart};
        return true;
    };
    calls.volumeInformation = [](const std::wstring& root, CVolumeInfo* volume) {
        wchar_t label[MAX_PATH + 1] = {};
        wchar_t fileSystem[MAX_PATH + 1] = {};
        DWORD serial = 0;
        if (!::GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, &serial, nullptr, nullptr,
                                     fileSystem, MAX_PATH + 1)) {
            return false;
        }
        volume->serial = serial;
        volume->label = label;
        volume->fileSystem = fileSystem;
        return true;
    };
    return calls;
}

std::unique_ptr<IDriveSystem> CreateWin32DriveSystem(Win32DriveCalls calls)
{
    return std::make_unique<CWin32DriveSystem>(std::move(calls));
}

std::unique_ptr<IDriveSystem> CreateSystemDriveSystem()
{
    return CreateWin32DriveSystem(SystemDriveCalls());
}

}  // namespace platform
