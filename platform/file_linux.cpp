#include "platform/file.h"
#include "platform/file_common.h"

#include <fcntl.h>  // splice (with _GNU_SOURCE, which g++ defines)
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foldersync.h"

#include <cerrno>
#include <string>

namespace platform {

namespace {

int OpenRetrying(const std::string& path, int flags)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What a mode that is not a regular file's stands for, in words.
const char* KindOf(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISCHR(mode)) return "a character device";
    return "something other than a file";
}

bool IsPlainOn(const struct stat& st, uint64_t device)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (device == 0 || static_cast<uint64_t>(st.st_dev) == device);
}

// Why what st describes is not a plain file on `device` (IsPlainOn is false).
std::string RefusalOf(const struct stat& st, uint64_t device)
{
    if (!S_ISREG(st.st_mode)) {
        return NotPlainReason(KindOf(st.st_mode));
    }
    if (device != 0 && static_cast<uint64_t>(st.st_dev) != device) {
        return NotPlainReason(nullptr);
    }
    return HardLinkReason();
}

bool IsFileOrBlockDevice(mode_t mode)
{
    return S_ISREG(mode) || S_ISBLK(mode);
}

bool IsPipeOrSocket(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Whether an open with `flags` takes what has `mode`.
bool TypeAllowed(mode_t mode, unsigned flags)
{
    if ((flags & CFile::typeFileOrBlockDevice) != 0) {
        return IsFileOrBlockDevice(mode);
    }
    if ((flags & CFile::typeNoPipe) != 0) {
        return !IsPipeOrSocket(mode);
    }
    return true;
}

// The reason of an open that typeFileOrBlockDevice or typeNoPipe refused.
std::string RefusedType(mode_t mode, unsigned flags)
{
    if ((flags & CFile::typeFileOrBlockDevice) != 0) {
        return std::string("It is ") + KindOf(mode) + ", not a regular file or a block device";
    }
    return std::string("It is ") + KindOf(mode) + ", not a file or a device";
}

// The backing file of the loop device open on fd: its device and inode, as stat gives them.
// False when fd is no loop device or has nothing attached.
bool LoopBackingFile(int fd, dev_t* device, ino_t* inode)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        return false;  // ENXIO: nothing attached; ENOTTY: not a loop device
    }
    // lo_device is the kernel's encoding of the backing file's device, which is st_dev's.
    *device = static_cast<dev_t>(info.lo_device);
    *inode = static_cast<ino_t>(info.lo_inode);
    return true;
}

bool IsBackedBy(int loopFd, const struct stat& file)
{
    dev_t device;
    ino_t inode;
    return S_ISREG(file.st_mode) && LoopBackingFile(loopFd, &device, &inode) &&
           device == file.st_dev && inode == file.st_ino;
}

}  // namespace

bool CFile::Open(const std::string& path, unsigned flags, CFileException* error)
{
    Close();
    const bool create = (flags & modeCreate) != 0;
    const bool checkType = (flags & (typeFileOrBlockDevice | typeNoPipe)) != 0;
    // No O_TRUNC: a file another CFile holds must not lose its data before the lock says no.
    const int writeFlags = (flags & modeReadWrite) != 0 ? O_RDWR : O_WRONLY;
    int openFlags = create ? (writeFlags | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
    if (checkType) {
        // A FIFO's open would wait for its other end; its type is checked below.
        openFlags |= O_NONBLOCK;
    }
    const int fd = OpenRetrying(path, openFlags);
    if (fd < 0) {
        *error = MakeError(path, "open", errno, 0);
        // A FIFO without a reader fails a writer's open with "No such device or address", and
        // so does a socket: say what the path is instead.
        struct stat st;
        if (checkType && ::stat(path.c_str(), &st) == 0 && !TypeAllowed(st.st_mode, flags)) {
            error->m_errno = 0;
            error->m_reason = RefusedType(st.st_mode, flags);
        }
        return false;
    }
    if (checkType) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int statError = errno;
            ::close(fd);
            *error = MakeError(path, "open", statError, 0);
            return false;
        }
        if (!TypeAllowed(st.st_mode, flags)) {
            ::close(fd);
            *error = MakeError(path, "open", 0, 0);
            error->m_reason = RefusedType(st.st_mode, flags);
            return false;
        }
        // Back to waiting reads and writes. Files and block devices ignore O_NONBLOCK anyway,
        // and a character device works as it would without it; a failure here changes nothing
        // that matters and is not checked.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return Adopt(fd, path, create && (flags & modeNoTruncate) == 0, error);
}

void CFile::TruncateFile()
{
    struct stat st;
    // Devices such as /dev/full cannot be truncated and need not be.
    if (::fstat(m_fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(m_fd, 0) != 0)) {
        throw MakeError(m_path, "open", errno, 0);
    }
    SeekTo(0);
}

std::string SharedStorageReason(const CFile& source, const CFile& destination)
{
    struct stat src;
    struct stat dst;
    if (::fstat(source.m_fd, &src) != 0 || ::fstat(destination.m_fd, &dst) != 0) {
        return {};
    }
    if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
        return "It is the source itself; nothing was changed";
    }
    if (IsBackedBy(source.m_fd, dst)) {
        return "It is the file behind the source, a loop device; nothing was changed";
    }
    if (IsBackedBy(destination.m_fd, src)) {
        return "It is a loop device of the source file; nothing was changed";
    }
    return {};
}

bool CFile::OpenPlain(const std::string& path, unsigned flags, uint64_t device,
                      CFileException* error)
{
    Close();
    if (!CheckPlainOrAbsent(path, device, error)) {
        return false;
    }
    const bool create = (flags & modeCreate) != 0;
    // O_NOFOLLOW: a link that appeared since the check fails with ELOOP instead of being
    // followed, also with O_CREAT (a dangling link is never created through). O_NONBLOCK: a
    // FIFO would otherwise block the open until a peer comes, which never happens.
    const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int writeFlags = (flags & modeReadWrite) != 0 ? O_RDWR : O_WRONLY;
    bool created = false;
    int fd = -1;
    if (create) {
        // O_EXCL first tells a file this open made from one that was there.
        fd = OpenRetrying(path, writeFlags | O_CREAT | O_EXCL | common);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = OpenRetrying(path, writeFlags | common);
        }
    } else {
        fd = OpenRetrying(path, O_RDONLY | common);
    }
    if (fd < 0) {
        const int openError = errno;
        *error = MakeError(path, "open", openError == ELOOP ? 0 : openError, 0);
        if (openError == ELOOP) {
            error->m_reason = NotPlainReason("a symbolic link");
        }
        return false;
    }
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    const int statError = errno;
    if (!statted || !IsPlainOn(st, device)) {
        ::close(fd);
        if (created) {
            // Made by this open on whatever filesystem now sits there: take it away again.
            ::unlink(path.c_str());
        }
        *error = MakeError(path, "open", statted ? 0 : statError, 0);
        if (statted) {
            error->m_reason = RefusalOf(st, device);
        }
        return false;
    }
    // A plain file: reads and writes may block from here on, as for any other open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Adopt(fd, path, create, error);
}

bool CFile::Adopt(int fd, const std::string& path, bool truncate, CFileException* error)
{
    // flock belongs to the open file description, so a second open() of the same file in this
    // process conflicts with the first just as another process would.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        ::close(fd);
        *error = MakeError(path, "open", lockError == EWOULDBLOCK ? 0 : lockError, 0);
        if (lockError == EWOULDBLOCK) {
            error->m_reason = "The file is already in use";
        }
        return false;
    }
    if (truncate) {
        struct stat st;
        // Devices such as /dev/full cannot be truncated and need not be.
        if (::fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
            const int truncateError = errno;
            ::close(fd);
            *error = MakeError(path, "open", truncateError, 0);
            return false;
        }
    }
    m_fd = fd;
    m_path = path;
    m_position = 0;
    return true;
}

bool GetFolderDevice(const std::string& path, uint64_t* device, CFileException* error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *error = MakeError(path, "open", errno, 0);
        return false;
    }
    *device = static_cast<uint64_t>(st.st_dev);
    return true;
}

bool CheckPlainOrAbsent(const std::string& path, uint64_t device, CFileException* error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = MakeError(path, "open", errno, 0);
        return false;
    }
    if (IsPlainOn(st, device)) {
        return true;
    }
    *error = MakeError(path, "open", 0, 0);
    error->m_reason = RefusalOf(st, device);
    return false;
}

bool CheckReplaceableOrAbsent(const std::string& path, uint64_t device, CFileException* error)
{
    if (!CheckPlainOrAbsent(path, device, error)) {
        return false;
    }
    // The flags are read through a descriptor. O_NOFOLLOW and O_NONBLOCK: whatever took the
    // name since the check is neither followed nor waited for.
    const int fd = OpenRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = MakeError(path, "open", errno, 0);
        return false;
    }
    int flags = 0;
    // Filesystems without these flags (FAT, most FUSE ones) refuse the request: nothing there
    // keeps a file from being removed.
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        *error = MakeError(path, "open", 0, 0);
        error->m_reason = NotReplaceableReason(
            (flags & FS_IMMUTABLE_FL) != 0 ? "marked immutable" : "marked append-only");
        return false;
    }
    return true;
}

uint64_t PlainFileSpace(const std::string& path, uint64_t device)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !IsPlainOn(st, device)) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

bool RemovePlainFile(const std::string& path, uint64_t device, CFileException* error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !IsPlainOn(st, device)) {
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = MakeError(path, "remove", errno, 0);
        return false;
    }
    return true;
}

uint32_t CFile::Read(void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && m_direct) {
                // An unaligned piece after a short read, or a filesystem that takes O_DIRECT
                // at open but not at read: the rest goes through the cache.
                StopDirect();
                continue;
            }
            throw MakeError(m_path, "read", errno, m_position + done);
        }
        if (n == 0) {
            break;  // end of file
        }
        done += static_cast<uint32_t>(n);
    }
    m_position += done;
    return done;
}

uint32_t CFile::ReadFromDevice(uint64_t offset, void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    bool dropped = false;
    uint32_t done = 0;
    while (done < count) {
        if (!m_direct && !dropped) {
            // The range is on the device, so its pages are clean and go; a page left dirty
            // (written since) is written back first. posix_fadvise returns the error number.
            const int result = ::posix_fadvise(m_fd, static_cast<off_t>(offset),
                                               static_cast<off_t>(count), POSIX_FADV_DONTNEED);
            if (result != 0) {
                throw MakeError(m_path, "read", result, offset);
            }
            dropped = true;
        }
        const ssize_t n =
            ::pread(m_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && m_direct) {
                // A filesystem that takes O_DIRECT at open but not at read: through the cache,
                // dropped first, from here on.
                StopDirect();
                continue;
            }
            throw MakeError(m_path, "read", errno, offset + done);
        }
        if (n == 0) {
            break;  // end of file
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

void CFile::Write(const void* buffer, uint32_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EINVAL && m_direct) {
                // The unaligned end of a file, the header, or a filesystem that takes O_DIRECT
                // at open but not at write: the rest goes through the cache.
                StopDirect();
                continue;
            }
            const uint64_t failedAt = m_position + done;
            m_position = failedAt;
            throw MakeError(m_path, "write", errno, failedAt);
        }
        if (n == 0) {
            // A device that accepts nothing more without saying why is full for our purposes.
            m_position += done;
            throw MakeError(m_path, "write", ENOSPC, m_position);
        }
        done += static_cast<uint32_t>(n);
    }
    m_position += done;
}

void CFile::SeekTo(uint64_t offset)
{
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        throw MakeError(m_path, "seek", errno, offset);
    }
    m_position = offset;
}

uint64_t CFile::GetLength() const
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        throw MakeError(m_path, "seek", errno, m_position);
    }
    if (S_ISBLK(st.st_mode)) {
        // A device node's st_size is 0: the device tells its own size.
        uint64_t size = 0;
        if (::ioctl(m_fd, BLKGETSIZE64, &size) != 0) {
            throw MakeError(m_path, "seek", errno, m_position);
        }
        return size;
    }
    return static_cast<uint64_t>(st.st_size);
}

bool CFile::IsOpen() const
{
    return m_fd >= 0;
}

void CFile::Close()
{
    if (m_fd < 0) {
        return;
    }
    // The lock goes with the descriptor. close() errors are ignored: data that matters was
    // already flushed by SyncToDevice, which reports its failure.
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_position = 0;
    m_direct = false;
}

void CFile::SyncToDevice()
{
    int result;
    do {
        result = ::fdatasync(m_fd);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // EIO here means written data never reached the device: a write error.
        throw MakeError(m_path, "sync", errno, m_position);
    }
}

void CFile::DropCachedPages()
{
    // Only clean pages are dropped, hence SyncToDevice first. posix_fadvise returns the error
    // number instead of setting errno.
    int result = ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_DONTNEED);
    if (result == 0) {
        // The reads that follow walk the file from start to end: let readahead work.
        result = ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (result != 0) {
        throw MakeError(m_path, "read", result, m_position);
    }
}

namespace {

int SyncRange(int fd, uint64_t offset, uint64_t length, unsigned flags)
{
    int result;
    do {
        result = ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                                   flags);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

bool CFile::GoDirect()
{
    const int flags = ::fcntl(m_fd, F_GETFL);
    m_direct = flags >= 0 && ::fcntl(m_fd, F_SETFL, flags | O_DIRECT) == 0;
    return m_direct;
}

void CFile::StopDirect()
{
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_DIRECT);
    m_direct = false;
}

void CFile::StartWriteback(uint64_t offset, uint64_t length)
{
    if (SyncRange(m_fd, offset, length, SYNC_FILE_RANGE_WRITE) != 0) {
        throw MakeError(m_path, "sync", errno, offset);
    }
}

void CFile::FinishWriteback(uint64_t offset, uint64_t length)
{
    const unsigned all =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (SyncRange(m_fd, offset, length, all) != 0) {
        throw MakeError(m_path, "sync", errno, offset);
    }
    const int result = ::posix_fadvise(m_fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                                       POSIX_FADV_DONTNEED);
    if (result != 0) {
        throw MakeError(m_path, "sync", result, offset);
    }
}

CFileCopier::CFileCopier()
{
    // Without a pipe (no descriptors left) every copy goes through the buffer.
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
    }
}

CFileCopier::~CFileCopier()
{
    StopSplicing();
}

void CFileCopier::StopSplicing()
{
    if (m_pipe[0] >= 0) {
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
        m_pipe[0] = m_pipe[1] = -1;
    }
}

uint32_t CFileCopier::Copy(CFile& source, CFile& destination, void* buffer, uint32_t count)
{
    uint32_t done = 0;
    // A pipe holds 65,536 bytes by default, so one block goes in whole and out again.
    while (m_pipe[0] >= 0 && done < count) {
        const ssize_t in =
            ::splice(source.m_fd, nullptr, m_pipe[1], nullptr, count - done, SPLICE_F_MOVE);
        if (in < 0 && errno == EINTR) {
            continue;
        }
        if (in < 0 && errno == EINVAL) {
            // The source does not splice (some /proc files, some filesystems): from here on
            // Read and Write, which report a real error in their own words.
            StopSplicing();
            break;
        }
        if (in < 0) {
            throw MakeError(source.m_path, "read", errno, source.m_position);
        }
        if (in == 0) {
            return done;  // end of the source
        }
        source.m_position += static_cast<uint64_t>(in);
        Drain(destination, buffer, static_cast<uint32_t>(in));
        done += static_cast<uint32_t>(in);
    }
    if (done < count) {
        auto* bytes = static_cast<uint8_t*>(buffer);
        const uint32_t got = source.Read(bytes, count - done);
        destination.Write(bytes, got);
        done += got;
    }
    return done;
}

void CFileCopier::Drain(CFile& destination, void* buffer, uint32_t pending)
{
    while (pending > 0) {
        const ssize_t out =
            ::splice(m_pipe[0], nullptr, destination.m_fd, nullptr, pending, SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR) {
            continue;
        }
        if (out < 0 && errno == EINVAL) {
            // The destination does not splice (/dev/full): take the bytes back out of the
            // pipe and write them, then copy through the buffer from here on.
            auto* bytes = static_cast<uint8_t*>(buffer);
            uint32_t taken = 0;
            while (taken < pending) {
                const ssize_t n = ::read(m_pipe[0], bytes + taken, pending - taken);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    throw MakeError(destination.m_path, "write", n < 0 ? errno : EIO,
                                    destination.m_position);
                }
                taken += static_cast<uint32_t>(n);
            }
            StopSplicing();
            destination.Write(bytes, pending);
            return;
        }
        if (out < 0) {
            throw MakeError(destination.m_path, "write", errno, destination.m_position);
        }
        if (out == 0) {
            // As in Write: a device that takes nothing more without saying why is full.
            throw MakeError(destination.m_path, "write", ENOSPC, destination.m_position);
        }
        destination.m_position += static_cast<uint64_t>(out);
        pending -= static_cast<uint32_t>(out);
    }
}

bool SyncFolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace platform
