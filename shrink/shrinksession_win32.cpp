#include "shrink/shrinksession.h"

#include <windows.h>
#include <winioctl.h>

#include <chrono>
#include <random>
#include <thread>

#include "captest/lossmap.h"
#include "platform/win32util.h"
#include "probe/probesession.h"
#include "shrink/formatcommand_win32.h"
#include "shrink/mbrlayout_win32.h"
#include "shrink/shrinksession_common.h"

using shrinkcommon::EndWrite;
using shrinkcommon::PlanAndConfirm;
using shrinkcommon::Refused;

namespace {

constexpr const char* kAdminText =
    "Shrinking a drive needs an administrator: run tallyvane-check as administrator "
    "(right-click the command prompt, Run as administrator). Nothing was written.";

// The disk's own words, which come from the stick: printable ASCII only, trimmed.
std::string Printable(const std::string& text)
{
    std::string kept;
    for (const char c : text) {
        if (c >= 0x20 && c < 0x7f) kept += c;
    }
    const size_t first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

// "\\.\PhysicalDrive2, 32 GB, SanDisk Ultra": the disk, the claimed size and the make where the
// disk tells it.
std::string DescribeDisk(const platform::DiskInfo& disk)
{
    std::string make = Printable(disk.vendor);
    const std::string model = Printable(disk.model);
    if (!model.empty()) make += (make.empty() ? "" : " ") + model;
    std::string text = disk.device + ", " + ClaimedSizeText(disk.size);
    if (!make.empty()) text += ", " + make;
    return text;
}

// 2 for "\\.\PhysicalDrive2", as the volumes' extents name their disk; -1 for anything else.
long DiskNumber(const std::string& device)
{
    const std::string prefix = "\\\\.\\PhysicalDrive";
    if (device.compare(0, prefix.size(), prefix) != 0 || device.size() == prefix.size()) return -1;
    long number = 0;
    for (size_t i = prefix.size(); i < device.size(); ++i) {
        if (device[i] < '0' || device[i] > '9' || number > 100000) return -1;
        number = number * 10 + (device[i] - '0');
    }
    return number;
}

// The system's own format, from the system folder: never one found on PATH.
std::wstring FormatPath()
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(folder, length) + L"\\format.com";
}

std::string MissingFormat(const CShrinkPlan& /*plan*/)
{
    const std::wstring path = FormatPath();
    if (!path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
    return "The system's format.com is not in its system folder (" + platform::Utf8(path) +
           "): it formats the new partition. Nothing was written.";
}

// The disk looked at again just before the write: the same disk, identity and size, still
// nothing the system or another run holds. Empty when it may be written; else why not.
std::string SecondLook(const CShrinkJob& job, const platform::DiskInfo& first,
                       platform::DiskInfo* again)
{
    std::string error;
    if (!platform::FindDisk(job.drive, again, &error)) return error + " Nothing was written.";
    if (job.secondLook) job.secondLook(again);
    if (again->device != first.device || again->identity != first.identity ||
        again->size != first.size) {
        return "The drive behind " + job.drive + " is no longer the one the size was found on (" +
               first.device + ", " + first.identity + "; now " + again->device + ", " +
               again->identity + "). Nothing was written.";
    }
    return DiskRefusal(*again, "the shrink");
}

// Dismounts and locks every volume of the disk: they stay locked until MountDiskBack, so that
// nothing writes to them while the table changes. False with *error, every lock taken let go.
bool LockVolumes(const platform::DiskInfo& disk, std::vector<platform::DiskMount>* locked,
                 std::string* error)
{
    for (const platform::DiskMount& mount : disk.mounts) {
        const std::string problem = platform::UnmountDisk(mount);
        if (!problem.empty()) {
            for (const platform::DiskMount& done : *locked) platform::MountDiskBack(done);
            locked->clear();
            *error = problem + " Nothing was written.";
            return false;
        }
        locked->push_back(mount);
    }
    return true;
}

bool Control(HANDLE disk, DWORD code, void* in, DWORD inBytes)
{
    DWORD returned = 0;
    return DeviceIoControl(disk, code, in, inBytes, nullptr, 0, &returned, nullptr) != FALSE;
}

// A disk signature no other disk is likely to share: Windows tells disks apart by it.
DWORD FreshSignature()
{
    std::random_device random;
    DWORD signature = 0;
    while (signature == 0) signature = static_cast<DWORD>(random());
    return signature;
}

HANDLE OpenForTable(const platform::DiskInfo& disk, std::string* error)
{
    const HANDLE handle =
        CreateFileW(platform::Widen(disk.device).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *error = code == ERROR_ACCESS_DENIED
                     ? "No right to open " + disk.device +
                           " for writing: shrinking a drive needs an administrator. Nothing "
                           "was written."
                 : code == ERROR_SHARING_VIOLATION
                     ? disk.device + " is in use by another program. Nothing was written."
                     : "Could not open " + disk.device + ": " + platform::SystemMessage(code) +
                           ". Nothing was written.";
        return INVALID_HANDLE_VALUE;
    }
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                         &returned, nullptr) ||
        static_cast<uint64_t>(length.Length.QuadPart) != disk.size) {
        CloseHandle(handle);
        *error = disk.device + " changed while it was being opened. Nothing was written.";
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// A new MBR table with the plan's one partition, and Windows told to read it. Empty when done,
// else why not; *written tells whether the disk was touched.
std::string WriteTable(const platform::DiskInfo& disk, const CShrinkPlan& plan, bool* written)
{
    *written = false;
    if (disk.logicalBlock == 0 || kShrinkMiB % disk.logicalBlock != 0)
        return disk.device + " has sectors of " + std::to_string(disk.logicalBlock) +
               " bytes, which a partition aligned to 1 MiB cannot use. Nothing was written.";
    std::string error;
    const HANDLE handle = OpenForTable(disk, &error);
    if (handle == INVALID_HANDLE_VALUE) return error;
    CREATE_DISK create{};
    create.PartitionStyle = PARTITION_STYLE_MBR;
    create.Mbr.Signature = FreshSignature();
    std::string step;
    if (!Control(handle, IOCTL_DISK_CREATE_DISK, &create, sizeof create)) {
        step = "Making a new MBR table on ";
    } else {
        *written = true;
        CMbrLayout mbr = MbrLayout(plan, create.Mbr.Signature, disk.logicalBlock);
        if (!Control(handle, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, &mbr, sizeof mbr))
            step = "Writing the partition table of ";
        else if (!Control(handle, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0))
            step = "Telling Windows of the new partition table of ";
    }
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (step.empty()) return {};
    return step + disk.device + " failed: " + platform::SystemMessage(code) +
           (*written ? "." : ". Nothing was written.");
}

// The volume name ("\\?\Volume{...}\") of the plan's partition on disk `number`: one extent,
// where the plan starts it and as long (an old volume at the same start does not match); empty
// while Windows shows none.
std::wstring VolumeAt(long number, const CShrinkPlan& plan)
{
    wchar_t name[MAX_PATH] = {};
    const HANDLE search = FindFirstVolumeW(name, MAX_PATH);
    if (search == INVALID_HANDLE_VALUE) return {};
    std::wstring found;
    do {
        std::wstring path = name;
        if (path.empty() || path.back() != L'\\') continue;
        path.pop_back();  // the volume itself, not its root folder
        const HANDLE volume = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) continue;
        VOLUME_DISK_EXTENTS extents{};
        DWORD returned = 0;
        const bool one = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                         &extents, sizeof extents, &returned, nullptr) &&
                         extents.NumberOfDiskExtents == 1;
        CloseHandle(volume);
        const DISK_EXTENT& extent = extents.Extents[0];
        if (one && static_cast<long>(extent.DiskNumber) == number &&
            static_cast<uint64_t>(extent.StartingOffset.QuadPart) == plan.startBytes &&
            static_cast<uint64_t>(extent.ExtentLength.QuadPart) == plan.PartitionBytes())
            found = name;
    } while (found.empty() && FindNextVolumeW(search, name, MAX_PATH));
    FindVolumeClose(search);
    return found;
}

// The new partition's volume, once Windows shows it (up to twenty seconds).
std::wstring WaitForVolume(const platform::DiskInfo& disk, const CShrinkPlan& plan,
                           std::string* error)
{
    const long number = DiskNumber(disk.device);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::wstring volume = number < 0 ? std::wstring() : VolumeAt(number, plan);
        if (!volume.empty()) return volume;
        if (std::chrono::steady_clock::now() > deadline) {
            *error = "Windows shows no volume on the new partition of " + disk.device + ".";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// "F:" when the volume has a letter of its own.
std::string LetterOf(const std::wstring& volume)
{
    wchar_t paths[1024] = {};
    DWORD length = 0;
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), paths, 1024, &length)) return {};
    for (const wchar_t* path = paths; *path != L'\0'; path += wcslen(path) + 1) {
        if (wcslen(path) == 3 && path[1] == L':' && path[2] == L'\\' && path[0] >= L'A' &&
            path[0] <= L'Z')
            return {static_cast<char>(path[0]), ':'};
    }
    return {};
}

// The volume's letter; a free one given to it when Windows gave it none. Empty with *error.
std::string GiveLetter(const std::wstring& volume, std::string* error)
{
    std::string letter = LetterOf(volume);
    if (!letter.empty()) return letter;
    const DWORD used = GetLogicalDrives();
    for (char c = 'D'; c <= 'Z' && letter.empty(); ++c) {
        if ((used & (1u << (c - 'A'))) != 0) continue;
        const std::wstring root = {static_cast<wchar_t>(c), L':', L'\\'};
        if (SetVolumeMountPointW(root.c_str(), volume.c_str())) return {c, ':'};
        // Windows may have given it one meanwhile.
        letter = LetterOf(volume);
    }
    if (letter.empty())
        *error = "The new volume has no drive letter, and none could be given to it.";
    return letter;
}

// The last line of a tool's output with words on it.
std::string LastLine(const std::string& output)
{
    size_t end = output.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return {};
    const size_t start = output.find_last_of("\r\n", end);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Runs `program` with `line`, standard input from NUL (format cannot wait for a key) and its
// output in *output (in the console's code page, made UTF-8). False when it could not start.
bool RunProgram(const std::wstring& program, const std::string& line, std::string* output,
                DWORD* exitCode)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = platform::Widen(line);
    const BOOL started = nul != INVALID_HANDLE_VALUE &&
                         CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    const DWORD code = GetLastError();
    CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(readEnd);
        *output = platform::SystemMessage(code);
        return false;
    }
    std::string raw;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        if (raw.size() < 64 * 1024) raw.append(buffer, got);
    }
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const int wide =
        MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0)
        MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), text.data(),
                            wide);
    *output = platform::Utf8(text);
    return true;
}

// Formats the volume at `letter` ("F:") with the system's own format. Empty when done.
std::string Format(const std::string& letter, const CShrinkPlan& plan, const std::string& label)
{
    const std::wstring program = FormatPath();
    const std::string name = ShrinkFilesystemName(plan.filesystem);
    const std::string line =
        FormatCommandLine(platform::Utf8(program), letter[0], plan.filesystem, label);
    if (line.empty()) return "No format command for " + letter + " could be made.";
    std::string output;
    DWORD exitCode = 0;
    if (!RunProgram(program, line, &output, &exitCode))
        return "Could not start " + platform::Utf8(program) + ": " + output + ".";
    if (exitCode != 0)
        return "Formatting " + letter + " " + name + " failed: format.com ended with code " +
               std::to_string(exitCode) + ": " + LastLine(output);
    return {};
}

// From the second look to the formatted volume.
void WriteAndFormat(const CShrinkJob& job, const platform::DiskInfo& first, CShrinkResult& result)
{
    platform::DiskInfo disk;
    std::string problem = SecondLook(job, first, &disk);
    std::vector<platform::DiskMount> locked;
    if (problem.empty()) LockVolumes(disk, &locked, &problem);
    if (!problem.empty()) {
        result = Refused(result, problem);
        return;
    }
    problem = WriteTable(disk, result.plan, &result.written);
    // Written or not, the old volumes' locks go: untouched, Windows mounts them again; gone with
    // the old table, the new volume appears in their place.
    for (const platform::DiskMount& mount : locked) platform::MountDiskBack(mount);
    std::wstring volume;
    if (problem.empty()) volume = WaitForVolume(disk, result.plan, &problem);
    if (problem.empty()) result.partition = GiveLetter(volume, &problem);
    if (problem.empty()) problem = Format(result.partition, result.plan, job.label);
    EndWrite(result, problem);
}

}  // namespace

CShrinkResult RunShrink(const CShrinkJob& job, IProbeObserver* observer,
                        const std::atomic<bool>& stop)
{
    CShrinkResult result;
    platform::DiskInfo disk;
    // The probe finds the disk from the letter, as FindDisk does on Windows.
    if (!shrinkcommon::FindUsableSize(job, observer, stop, DescribeDisk,
                                      platform::Elevated() ? std::string() : kAdminText,
                                      job.drive, &disk, result))
        return result;
    if (!PlanAndConfirm(job, disk.size, MissingFormat, stop, result)) return result;
    WriteAndFormat(job, disk, result);
    return result;
}

CShrinkMount MountShrunk(const CShrinkResult& shrunk)
{
    // Windows mounts the volume it formatted under its letter: the check runs there.
    CShrinkMount mount;
    if (shrunk.partition.empty()) {
        mount.error = "The new filesystem on " + shrunk.device + " has no drive letter.";
        return mount;
    }
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(platform::Widen(shrunk.partition + "\\").c_str(), nullptr, &total,
                             nullptr)) {
        mount.error = "The new filesystem " + shrunk.partition +
                      " could not be read: " + platform::SystemMessage(GetLastError()) +
                      ". Run tallyvane-check on it once Windows shows it.";
        return mount;
    }
    mount.mountPoint = shrunk.partition;
    mount.filesystemBytes = total.QuadPart;
    return mount;
}

std::string ReleaseShrinkMount(const CShrinkMount& /*mount*/)
{
    return {};  // the volume stays where Windows mounted it, for the user
}
