// Drive letters on Windows are the system's own: the list, the types and the figures come
// straight from it. What a drive letter stood for when it was listed (its volume serial number)
// is kept until the letter goes, as the Linux side keeps a mount's device.
#include "platform/drives.h"
#include "platform/win32util.h"

#include <windows.h>
// The methods of IDriveSystem, not the system's A or W calls of the same names.
#undef GetDriveType
#undef GetDiskFreeSpaceEx

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace platform {

namespace {

// No "insert a disk" box from the system while an empty card reader or drive is asked about:
// the query just fails.
class CQuietErrors {
public:
    CQuietErrors() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &m_previous); }
    ~CQuietErrors() { ::SetThreadErrorMode(m_previous, nullptr); }
    CQuietErrors(const CQuietErrors&) = delete;
    CQuietErrors& operator=(const CQuietErrors&) = delete;

private:
    DWORD m_previous = 0;
};

// The index of a root "X:\" (nothing after it), or -1.
int RootIndex(const std::string& rootPath) {
    return rootPath.size() == 3 ? DriveIndex(rootPath) : -1;
}

// The system's reason for an error code, in the words the Linux side uses where there are some.
std::string ReasonOf(DWORD code) {
    const int error = ErrnoOf(code);
    return error != 0 ? std::error_code(error, std::generic_category()).message()
                      : SystemMessage(code);
}

struct CVolume {
    uint64_t serial = 0;
    std::string label;
    std::string fileSystem;
};

// False when the drive has no volume to ask (an empty card reader, a drive gone).
bool QueryVolume(unsigned index, CVolume* volume) {
    const CQuietErrors quiet;
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t fileSystem[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (!::GetVolumeInformationW(Widen(DriveRoot(index)).c_str(), label, MAX_PATH + 1, &serial,
                                 nullptr, nullptr, fileSystem, MAX_PATH + 1)) {
        return false;
    }
    volume->serial = serial;
    volume->label = Utf8(label);
    volume->fileSystem = Utf8(fileSystem);
    return true;
}

class CWin32DriveSystem : public IDriveSystem {
public:
    uint32_t GetLogicalDrives() override {
        const uint32_t present = ::GetLogicalDrives();
        for (unsigned i = 0; i < m_serials.size(); ++i) {
            if ((present & (1u << i)) == 0) {
                m_serials[i] = 0;
            } else if ((m_listed & (1u << i)) == 0 || m_serials[i] == 0) {
                // New, or had no volume last time (a card put in a reader since).
                CVolume volume;
                m_serials[i] = QueryVolume(i, &volume) ? volume.serial : 0;
            }
        }
        m_listed = present;
        return present;
    }

    unsigned GetDriveType(const std::string& rootPath) override {
        const int index = RootIndex(rootPath);
        if (index < 0) {
            return DRIVE_NO_ROOT_DIR;
        }
        // The canonical root, never the caller's text.
        return ::GetDriveTypeW(Widen(DriveRoot(static_cast<unsigned>(index))).c_str());
    }

    bool GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                            uint64_t* totalBytes, uint64_t* totalFree,
                            std::string* reason) override {
        ULARGE_INTEGER figures[3] = {};
        std::string why;
        const int index = RootIndex(rootPath);
        if (index < 0) {
            why = "No such drive";
        } else {
            const CQuietErrors quiet;
            if (!::GetDiskFreeSpaceExW(Widen(DriveRoot(static_cast<unsigned>(index))).c_str(),
                                       &figures[0], &figures[1], &figures[2])) {
                why = ReasonOf(::GetLastError());
                figures[0].QuadPart = figures[1].QuadPart = figures[2].QuadPart = 0;
            }
        }
        if (freeToCaller) *freeToCaller = figures[0].QuadPart;
        if (totalBytes) *totalBytes = figures[1].QuadPart;
        if (totalFree) *totalFree = figures[2].QuadPart;
        if (reason) *reason = why;
        return why.empty();
    }

    std::string MapPath(const std::string& drivePath) override {
        return Listed(DriveIndex(drivePath)) ? drivePath : std::string();
    }

    std::string MountPoint(const std::string& rootPath) override {
        const int index = RootIndex(rootPath);
        return Listed(index) ? DriveRoot(static_cast<unsigned>(index)) : std::string();
    }

    uint64_t DeviceId(const std::string& rootPath) override {
        const int index = RootIndex(rootPath);
        return Listed(index) ? m_serials[static_cast<unsigned>(index)] : 0;
    }

    std::string VolumeLabel(const std::string& rootPath) override {
        CVolume volume;
        return Volume(rootPath, &volume) ? volume.label : std::string();
    }

    std::string FileSystemType(const std::string& rootPath) override {
        CVolume volume;
        return Volume(rootPath, &volume) ? volume.fileSystem : std::string();
    }

    bool IsSystemDrive(const std::string& rootPath) override {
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
    std::string VolumeIdentity(const std::string& rootPath) override {
        CVolume volume;
        if (!Volume(rootPath, &volume)) {
            return {};
        }
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08llX",
                      static_cast<unsigned long long>(volume.serial));
        return volume.fileSystem + " serial " + serial;
    }

private:
    bool Listed(int index) const { return index >= 0 && (m_listed & (1u << index)) != 0; }

    bool Volume(const std::string& rootPath, CVolume* volume) const {
        const int index = RootIndex(rootPath);
        return Listed(index) && QueryVolume(static_cast<unsigned>(index), volume);
    }

    uint32_t m_listed = 0;  // the last GetLogicalDrives
    std::array<uint64_t, 26> m_serials{};  // index 0 is A:; 0 when unknown
};

}  // namespace

std::unique_ptr<IDriveSystem> CreateSystemDriveSystem() {
    return std::make_unique<CWin32DriveSystem>();
}

}  // namespace platform
