#include "platform/file.h"
#include "platform/file_common.h"
#include "platform/foldersync.h"
#include "platform/win32util.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {

namespace {

HANDLE HandleOf(void* handle)
{
    return handle == nullptr ? INVALID_HANDLE_VALUE : static_cast<HANDLE>(handle);
}

CFileException SystemError(const std::string& path, const char* operation, DWORD code,
                           uint64_t offset)
{
    CFileException e = MakeError(path, operation, ErrnoOf(code), offset);
    if (e.m_errno == 0) {
        e.m_reason = SystemMessage(code);
    }
    return e;
}

CFileException InUse(const std::string& path)
{
    CFileException e = MakeError(path, "open", 0, 0);
    e.m_reason = "The file is already in use";
    return e;
}

// \\.\E:, \\.\PhysicalDrive1: a volume or a disk rather than a file.
bool IsDevicePath(const std::string& path)
{
    return path.rfind("\\\\.\\", 0) == 0;
}

// What an open handle stands for.
struct CFound {
    DWORD type = FILE_TYPE_DISK;  // GetFileType
    DWORD attributes = 0;
    DWORD reparseTag = 0;    // for a reparse point: which kind
    uint64_t volume = 0;     // serial number of the volume it is on
    uint64_t fileIndex = 0;  // unique on that volume
    uint64_t allocated = 0;  // bytes the file occupies
    DWORD links = 1;         // names the file has (hard links)
};

bool Examine(HANDLE handle, CFound* found, DWORD* code)
{
    found->type = ::GetFileType(handle);
    if (found->type != FILE_TYPE_DISK) {
        return true;  // a pipe or a console: nothing more to ask it
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        *code = ::GetLastError();
        return false;
    }
    found->attributes = info.dwFileAttributes;
    found->volume = info.dwVolumeSerialNumber;
    found->fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    found->links = info.nNumberOfLinks;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if ((found->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        found->reparseTag = tag.ReparseTag;
    }
    FILE_STANDARD_INFO standard;
    if (::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        found->allocated = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
    }
    return true;
}

// In words, what a handle that is not a plain file stands for; null for a plain file.
const char* KindOf(const CFound& found)
{
    if (found.type == FILE_TYPE_PIPE) return "a named pipe";
    if (found.type == FILE_TYPE_CHAR) return "a character device";
    if (found.type != FILE_TYPE_DISK) return "something other than a file";
    if ((found.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (found.reparseTag == IO_REPARSE_TAG_SYMLINK) return "a symbolic link";
        if (found.reparseTag == IO_REPARSE_TAG_MOUNT_POINT) return "a junction";
        return "a reparse point";
    }
    if ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
    return nullptr;
}

bool IsPlainOn(const CFound& found, uint64_t device)
{
    return KindOf(found) == nullptr && found.links == 1 && (device == 0 || found.volume == device);
}

// Why what found describes is not a plain file on `device` (IsPlainOn is false).
std::string RefusalOf(const CFound& found, uint64_t device)
{
    if (KindOf(found) != nullptr) {
        return NotPlainReason(KindOf(found));
    }
    if (device != 0 && found.volume != device) {
        return NotPlainReason(nullptr);
    }
    return HardLinkReason();
}

enum class Look { Found, Absent, Failed };

// Looks at what stands at path itself, never through a reparse point. Opening for the
// attributes only conflicts with no other open, so a file held open is seen too.
Look LookAt(const std::string& path, CFound* found, DWORD* code)
{
    const HANDLE handle = ::CreateFileW(
        SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *code = ::GetLastError();
        return *code == ERROR_FILE_NOT_FOUND || *code == ERROR_PATH_NOT_FOUND ? Look::Absent
                                                                              : Look::Failed;
    }
    const bool examined = Examine(handle, found, code);
    ::CloseHandle(handle);
    return examined ? Look::Found : Look::Failed;
}

// The reason of an open that typeFileOrBlockDevice refused.
std::string NotFileOrBlockDevice(const char* kind)
{
    return std::string("It is ") + kind + ", not a regular file or a block device";
}

// Unbuffered transfers need the buffer, the length and the file offset all on sector bounds.
bool DirectFits(const void* buffer, uint32_t count, uint64_t offset)
{
    const uint64_t alignment = CFile::kDirectAlignment;
    return reinterpret_cast<uintptr_t>(buffer) % alignment == 0 && count % alignment == 0 &&
           offset % alignment == 0;
}

// Empties a file just opened for writing; the position is then 0.
DWORD Truncate(HANDLE handle)
{
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
        return ::GetLastError();
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool CFile::IsOpen() const
{
    return m_handle != nullptr;
}

bool CFile::Open(const std::string& path, unsigned flags, CFileException* error)
{
    Close();
    const bool create = (flags & modeCreate) != 0;
    const bool fileOrBlockDevice = (flags & typeFileOrBlockDevice) != 0;
    const std::wstring systemPath = SystemPath(path);
    // Without backup semantics a folder's open fails as "access denied": say what it is.
    const DWORD attributes = ::GetFileAttributesW(systemPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = MakeError(path, "open", fileOrBlockDevice ? 0 : EISDIR, 0);
        if (fileOrBlockDevice) {
            error->m_reason = NotFileOrBlockDevice("a folder");
        }
        return false;
    }
    const DWORD writeAccess =
        (flags & modeReadWrite) != 0 ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    const DWORD access = create ? writeAccess : GENERIC_READ;
    // Share mode 0: no other open of the file, by this program or another, while it is held.
    // Devices open only as they are; files are emptied below, once the open holds them.
    const DWORD disposition = create && !IsDevicePath(path) ? OPEN_ALWAYS : OPEN_EXISTING;
    const HANDLE handle = ::CreateFileW(systemPath.c_str(), access, 0, nullptr, disposition,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        *error = code == ERROR_SHARING_VIOLATION ? InUse(path) : SystemError(path, "open", code, 0);
        return false;
    }
    if (fileOrBlockDevice && ::GetFileType(handle) != FILE_TYPE_DISK) {
        CFound found;
        found.type = ::GetFileType(handle);
        ::CloseHandle(handle);
        *error = MakeError(path, "open", 0, 0);
        error->m_reason = NotFileOrBlockDevice(KindOf(found));
        return false;
    }
    // A named pipe's open never waits here (a busy pipe fails it), but its server would take
    // the bytes meant for a file.
    if ((flags & typeNoPipe) != 0 && ::GetFileType(handle) == FILE_TYPE_PIPE) {
        ::CloseHandle(handle);
        *error = MakeError(path, "open", 0, 0);
        error->m_reason = "It is a named pipe, not a file or a device";
        return false;
    }
    const bool truncate = create && !IsDevicePath(path) && (flags & modeNoTruncate) == 0;
    return Adopt(handle, path, access, truncate, error);
}

void CFile::TruncateFile()
{
    // Volumes and disks keep their size.
    if (::GetFileType(HandleOf(m_handle)) == FILE_TYPE_DISK && !IsDevicePath(m_path)) {
        const DWORD code = Truncate(HandleOf(m_handle));
        if (code != ERROR_SUCCESS) {
            throw SystemError(m_path, "open", code, 0);
        }
    }
    SeekTo(0);
}

std::string SharedStorageReason(const CFile& source, const CFile& destination)
{
    // Windows has no loop devices: only the same file (a second name of it) is told here.
    CFound src;
    CFound dst;
    DWORD code = 0;
    if (!Examine(HandleOf(source.m_handle), &src, &code) ||
        !Examine(HandleOf(destination.m_handle), &dst, &code) || src.type != FILE_TYPE_DISK ||
        dst.type != FILE_TYPE_DISK || IsDevicePath(source.m_path) ||
        IsDevicePath(destination.m_path)) {
        return {};
    }
    if (src.volume == dst.volume && src.fileIndex == dst.fileIndex) {
        return "It is the source itself; nothing was changed";
    }
    return {};
}

bool CFile::Adopt(void* handle, const std::string& path, unsigned long access, bool truncate,
                  CFileException* error)
{
    if (truncate) {
        const DWORD code = Truncate(handle);
        if (code != ERROR_SUCCESS) {
            ::CloseHandle(handle);
            *error = SystemError(path, "open", code, 0);
            return false;
        }
    }
    m_handle = handle;
    m_access = access;
    m_path = path;
    m_position = 0;
    return true;
}

bool CFile::OpenPlain(const std::string& path, unsigned flags, uint64_t device,
                      CFileException* error)
{
    Close();
    if (!CheckPlainOrAbsent(path, device, error)) {
        return false;
    }
    const bool create = (flags & modeCreate) != 0;
    const std::wstring systemPath = SystemPath(path);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction that appeared since the check is opened
    // as itself, never followed, and refused below. DELETE: a file this open creates on the
    // wrong volume is removed again through its own handle.
    const DWORD writeAccess =
        (flags & modeReadWrite) != 0 ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    const DWORD access = create ? writeAccess | DELETE : GENERIC_READ;
    const DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    bool created = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (create) {
        // CREATE_NEW first tells a file this open made from one that was there.
        handle =
            ::CreateFileW(systemPath.c_str(), access, 0, nullptr, CREATE_NEW, attributes, nullptr);
        created = handle != INVALID_HANDLE_VALUE;
        if (!created && ::GetLastError() == ERROR_FILE_EXISTS) {
            handle = ::CreateFileW(systemPath.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                   attributes, nullptr);
        }
    } else {
        handle = ::CreateFileW(systemPath.c_str(), access, 0, nullptr, OPEN_EXISTING, attributes,
                               nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION) {
            *error = InUse(path);
            return false;
        }
        // A folder put there since the check fails as "access denied": say what it is.
        CFound found;
        DWORD lookCode = 0;
        if (LookAt(path, &found, &lookCode) == Look::Found && !IsPlainOn(found, device)) {
            *error = MakeError(path, "open", 0, 0);
            error->m_reason = RefusalOf(found, device);
        } else {
            *error = SystemError(path, "open", code, 0);
        }
        return false;
    }
    CFound found;
    DWORD code = 0;
    const bool examined = Examine(handle, &found, &code);
    if (!examined || !IsPlainOn(found, device)) {
        if (created) {
            // Made by this open on whatever volume now sits there: take it away again.
            FILE_DISPOSITION_INFO dispose{TRUE};
            ::SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
        }
        ::CloseHandle(handle);
        if (examined) {
            *error = MakeError(path, "open", 0, 0);
            error->m_reason = RefusalOf(found, device);
        } else {
            *error = SystemError(path, "open", code, 0);
        }
        return false;
    }
    return Adopt(handle, path, access, create, error);
}

bool GetFolderDevice(const std::string& path, uint64_t* device, CFileException* error)
{
    // Backup semantics: the only way to open a folder. A folder that is a junction is followed
    // here, as stat follows a link on Linux: the question is where files put in it land.
    const HANDLE handle =
        ::CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    CFound found;
    DWORD code = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        code = ::GetLastError();
    } else if (Examine(handle, &found, &code)) {
        *device = found.volume;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    if (code != 0) {
        *error = SystemError(path, "open", code, 0);
        return false;
    }
    return true;
}

namespace {

// What CheckPlainOrAbsent checks, keeping what it found for further checks: false with
// *error when something other than a plain file on `device` stands at path; *absent when
// nothing does.
bool LookAtPlainOrAbsent(const std::string& path, uint64_t device, CFound* found, bool* absent,
                         CFileException* error)
{
    DWORD code = 0;
    *absent = false;
    switch (LookAt(path, found, &code)) {
    case Look::Absent:
        *absent = true;
        return true;
    case Look::Failed:
        *error = SystemError(path, "open", code, 0);
        return false;
    case Look::Found:
        break;
    }
    if (IsPlainOn(*found, device)) {
        return true;
    }
    *error = MakeError(path, "open", 0, 0);
    error->m_reason = RefusalOf(*found, device);
    return false;
}

}  // namespace

bool CheckPlainOrAbsent(const std::string& path, uint64_t device, CFileException* error)
{
    CFound found;
    bool absent = false;
    return LookAtPlainOrAbsent(path, device, &found, &absent, error);
}

bool CheckReplaceableOrAbsent(const std::string& path, uint64_t device, CFileException* error)
{
    CFound found;
    bool absent = false;
    if (!LookAtPlainOrAbsent(path, device, &found, &absent, error)) {
        return false;
    }
    // DeleteFile and a write open both fail on a read-only file.
    if (!absent && (found.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        *error = MakeError(path, "open", 0, 0);
        error->m_reason = NotReplaceableReason("read-only");
        return false;
    }
    return true;
}

uint64_t PlainFileSpace(const std::string& path, uint64_t device)
{
    CFound found;
    DWORD code = 0;
    if (LookAt(path, &found, &code) != Look::Found || !IsPlainOn(found, device)) {
        return 0;
    }
    return found.allocated;
}

bool RemovePlainFile(const std::string& path, uint64_t device, CFileException* error)
{
    CFound found;
    DWORD code = 0;
    if (LookAt(path, &found, &code) != Look::Found || !IsPlainOn(found, device)) {
        return true;
    }
    if (!::DeleteFileW(SystemPath(path).c_str())) {
        code = ::GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) {
            *error = SystemError(path, "remove", code, 0);
            return false;
        }
    }
    return true;
}

uint32_t CFile::Read(void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        if (m_direct && !DirectFits(bytes + done, count - done, m_position + done)) {
            // An unaligned piece: the file's tail after a short read, or a caller's odd size.
            // It and everything after it go through the cache.
            StopDirect();
        }
        DWORD n = 0;
        if (!::ReadFile(HandleOf(m_handle), bytes + done, count - done, &n, nullptr)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) {
                break;
            }
            throw SystemError(m_path, "read", code, m_position + done);
        }
        if (n == 0) {
            break;  // end of file
        }
        done += n;
    }
    m_position += done;
    return done;
}

uint32_t CFile::ReadFromDevice(uint64_t offset, void* buffer, uint32_t count)
{
    if (!m_direct) {
        // No call drops a file's cached pages here: the read must be unbuffered. Where the
        // volume refuses that, it reads what the system has, as a cached read would.
        GoDirect();
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        DWORD n = 0;
        if (!::ReadFile(HandleOf(m_handle), bytes + done, count - done, &n, &at)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) {
                break;
            }
            throw SystemError(m_path, "read", code, offset + done);
        }
        if (n == 0) {
            break;  // end of file
        }
        done += n;
    }
    // A read at an offset through a handle opened for synchronous transfers moves the file
    // pointer: the writes go on where they were.
    SeekTo(m_position);
    return done;
}

void CFile::Write(const void* buffer, uint32_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        if (m_direct && !DirectFits(bytes + done, count - done, m_position + done)) {
            // The unaligned end of a file or the header: through the cache from here on.
            StopDirect();
        }
        DWORD n = 0;
        if (!::WriteFile(HandleOf(m_handle), bytes + done, count - done, &n, nullptr)) {
            const uint64_t failedAt = m_position + done;
            m_position = failedAt;
            throw SystemError(m_path, "write", ::GetLastError(), failedAt);
        }
        if (n == 0) {
            // A device that accepts nothing more without saying why is full for our purposes.
            m_position += done;
            throw MakeError(m_path, "write", ENOSPC, m_position);
        }
        done += n;
    }
    m_position += done;
}

void CFile::SeekTo(uint64_t offset)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(HandleOf(m_handle), to, nullptr, FILE_BEGIN)) {
        throw SystemError(m_path, "seek", ::GetLastError(), offset);
    }
    m_position = offset;
}

uint64_t CFile::GetLength() const
{
    LARGE_INTEGER size;
    if (::GetFileSizeEx(HandleOf(m_handle), &size)) {
        return static_cast<uint64_t>(size.QuadPart);
    }
    // A volume or disk has no file size: the device tells its own.
    GET_LENGTH_INFORMATION device;
    DWORD returned = 0;
    if (::DeviceIoControl(HandleOf(m_handle), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &device,
                          sizeof device, &returned, nullptr)) {
        return static_cast<uint64_t>(device.Length.QuadPart);
    }
    throw SystemError(m_path, "seek", ::GetLastError(), m_position);
}

void CFile::Close()
{
    if (m_handle == nullptr) {
        return;
    }
    // Errors are ignored: data that matters was already flushed by SyncToDevice, which
    // reports its failure.
    ::CloseHandle(HandleOf(m_handle));
    m_handle = nullptr;
    m_access = 0;
    m_path.clear();
    m_position = 0;
    m_direct = false;
}

void CFile::SyncToDevice()
{
    // FlushFileBuffers needs write access. A file open for reading has nothing of its own to
    // flush, and the unbuffered reads of GoDirect make the system write back what another
    // open left dirty before they read.
    if ((m_access & GENERIC_WRITE) == 0) {
        return;
    }
    if (!::FlushFileBuffers(HandleOf(m_handle))) {
        throw SystemError(m_path, "sync", ::GetLastError(), m_position);
    }
}

void CFile::DropCachedPages()
{
    // Windows has no call that drops one file's cached pages; see GoDirect.
}

bool CFile::GoDirect()
{
    // Unbuffered transfers must cover whole sectors, so the sector must divide the alignment
    // the callers keep to (4,096 bytes: 512-byte and 4K-sector media both do).
    const std::wstring systemPath = SystemPath(m_path);
    std::vector<wchar_t> root(systemPath.size() + 1);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!::GetVolumePathNameW(systemPath.c_str(), root.data(), static_cast<DWORD>(root.size())) ||
        !::GetDiskFreeSpaceW(root.data(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                             &clusters) ||
        bytesPerSector == 0 || kDirectAlignment % bytesPerSector != 0) {
        return false;
    }
    m_direct = Reopen(FILE_FLAG_NO_BUFFERING);
    return m_direct;
}

void CFile::StopDirect()
{
    m_direct = false;
    if (!Reopen(0)) {
        throw SystemError(m_path, "open", ::GetLastError(), m_position);
    }
}

// Share mode 0 lets no second handle open beside the first, so the new one replaces it:
// the old handle is closed first, and the new one must find the very same file (volume and
// file index), or a file swapped in between would be read or written instead.
bool CFile::Reopen(unsigned long flags)
{
    const HANDLE old = HandleOf(m_handle);
    CFound before;
    DWORD code = 0;
    LARGE_INTEGER position{};
    const LARGE_INTEGER zero{};
    if (!Examine(old, &before, &code) || !::SetFilePointerEx(old, zero, &position, FILE_CURRENT)) {
        ::SetLastError(code != 0 ? code : ::GetLastError());
        return false;
    }
    ::CloseHandle(old);
    m_handle = nullptr;
    const DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags;
    HANDLE fresh = ::CreateFileW(SystemPath(m_path).c_str(), m_access, 0, nullptr, OPEN_EXISTING,
                                 attributes, nullptr);
    if (fresh == INVALID_HANDLE_VALUE) {
        return false;
    }
    CFound after;
    if (!Examine(fresh, &after, &code) || after.volume != before.volume ||
        after.fileIndex != before.fileIndex ||
        !::SetFilePointerEx(fresh, position, nullptr, FILE_BEGIN)) {
        code = code != 0 ? code : ERROR_FILE_INVALID;
        ::CloseHandle(fresh);
        ::SetLastError(code);
        return false;
    }
    m_handle = fresh;
    return true;
}

void CFile::StartWriteback(uint64_t offset, uint64_t /*length*/)
{
    // No flush of a range that leaves the writer going: the whole file, waited for.
    if (!::FlushFileBuffers(HandleOf(m_handle))) {
        throw SystemError(m_path, "sync", ::GetLastError(), offset);
    }
}

void CFile::FinishWriteback(uint64_t /*offset*/, uint64_t /*length*/)
{
    // StartWriteback already waited until the range was on the device.
}

CFileCopier::CFileCopier() = default;
CFileCopier::~CFileCopier() = default;

uint32_t CFileCopier::Copy(CFile& source, CFile& destination, void* buffer, uint32_t count)
{
    const uint32_t got = source.Read(buffer, count);
    destination.Write(buffer, got);
    return got;
}

bool SyncFolder(const std::string& /*path*/)
{
    // NTFS and exFAT on Windows log a new name with the file's own flush: nothing to add.
    return true;
}

}  // namespace platform
