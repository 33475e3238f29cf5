// Binary file access for the workers: two open modes, exclusive opens, errors as exceptions,
// and the calls that make a read-back reach the device instead of the page cache.
// file.cpp holds what both systems share; file_linux.cpp and file_win32.cpp the rest.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Why an operation on a file failed. Filled by CFile::Open, thrown by the other calls.
class CFileException {
public:
    std::string m_path;  // the file concerned
    // "open", "read", "write", "seek", "sync", "remove"; "check" for a file whose contents are
    // not what its name promises (m_reason then reads as a predicate: "was not finished...").
    std::string m_operation;
    // The error number (errno's values; on Windows the system's error code is mapped to
    // the nearest of them), 0 when m_reason says it all.
    int m_errno = 0;
    std::string m_reason;   // set instead of m_errno for causes that are ours, not the system's
    uint64_t m_offset = 0;  // file position where the operation failed

    // The system's (or our) reason in words, e.g. "No space left on device".
    std::string ReasonText() const;
    // One sentence for the user, naming the file, how far it got and the reason.
    std::string Describe() const;
};

class CFile {
public:
    // Open flags, with the values of the class library the program was first written against:
    // modeRead (0) and modeCreate | modeWrite | typeBinary (0x9001).
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        // With modeCreate, in place of modeWrite: the file may also be read (ReadFromDevice),
        // through the same open, which is the only one a file held exclusively can have.
        modeReadWrite = 0x0002,
        modeCreate = 0x1000,
        typeBinary = 0x8000,
        // Only a regular file or a block device (on Windows a volume or disk device), opened
        // without waiting: anything else (a FIFO, which would block the open until its other
        // end opens, a folder, a character device, a socket, a pipe) fails the open with a
        // reason that says what it is.
        typeFileOrBlockDevice = 0x100000,
        // Anything but a FIFO or a socket (a file, a block or character device such as
        // /dev/null), opened without waiting: a FIFO would block the open until a reader
        // comes, and a socket takes no open at all. Either fails the open with a reason that
        // says what it is.
        typeNoPipe = 0x200000,
        // With modeCreate: an existing file keeps its contents until TruncateFile, so a caller
        // can examine what it opened before anything of it is lost.
        modeNoTruncate = 0x2000,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile();  // closes a file that is still open, ignoring errors

    // read: an existing file, read only. create (modeCreate|modeWrite): created or truncated to
    // 0 bytes, write only. Either way no other opener may share the file (Linux: an exclusive
    // lock, which binds this program's opens; Windows: share mode 0, which binds every
    // program's): a second open of a file already held open fails. On failure returns false
    // and fills *error.
    bool Open(const std::string& path, unsigned flags, CFileException* error);
    // Open for a file that must be a plain file of its own (the capacity test's files, which
    // sit on media someone else formatted): a symbolic link (on Windows any reparse point: a
    // link, a junction) at path is never followed, a FIFO never blocks the open, and anything
    // but a plain file (a regular file without other names, as CheckPlainOrAbsent says) on
    // filesystem `device` (IDriveSystem::DeviceId's value; 0: any) is refused before a byte of
    // it changes, with a reason that says what is there. Create mode
    // truncates only after those checks; a file it created on the wrong filesystem (the drive
    // changed under it) is removed again.
    bool OpenPlain(const std::string& path, unsigned flags, uint64_t device, CFileException* error);

    // Empties a regular file opened with modeCreate | modeNoTruncate; a device keeps its size
    // and its bytes (they are overwritten as they are written). Throws CFileException.
    void TruncateFile();

    // Reads up to count bytes, fewer only at the end of the file. Throws CFileException.
    uint32_t Read(void* buffer, uint32_t count);
    // Reads up to count bytes at offset as the device holds them, fewer only at the end of the
    // file, without moving the position: for a writer that reads back what it wrote while it
    // goes on writing (a file opened with modeReadWrite). The range must already be on the
    // device (SyncToDevice, FinishWriteback). Linux: directly when the file is direct, else
    // its cached pages are dropped first; Windows: unbuffered (GoDirect, if not yet), which
    // makes the system write back and discard the file's cached pages. Buffer, offset and
    // count aligned to kDirectAlignment. Throws CFileException (operation "read").
    uint32_t ReadFromDevice(uint64_t offset, void* buffer, uint32_t count);
    // Writes all count bytes. Throws CFileException (ENOSPC, EIO...).
    void Write(const void* buffer, uint32_t count);
    // Moves to an absolute offset from the start. Throws CFileException.
    void SeekTo(uint64_t offset);
    uint64_t GetPosition() const { return m_position; }
    // The size of a regular file, or of a block device. Throws CFileException.
    uint64_t GetLength() const;
    // Closes; a no-op when nothing is open. Never throws.
    void Close();
    bool IsOpen() const;
    const std::string& GetFilePath() const { return m_path; }

    // Cache bypass. A file just written is read back from memory, so a drive that lost the
    // data would still pass a check. SyncToDevice flushes this file's data to the device (a
    // failed flush is a write error, thrown). DropCachedPages then discards its clean cached
    // pages, so the next reads come from the device. Windows can do neither for a file open
    // for reading and cannot drop a file's pages at all: there the read-back reaches the device
    // through GoDirect, whose unbuffered reads make the system write back and discard the
    // file's cached pages first, and these two calls do only what the system allows.
    void SyncToDevice();
    void DropCachedPages();
    // The same in two steps for a range of the file, so a writer never waits on the device
    // while it still has data to hand over: StartWriteback asks the device to take the range's
    // dirty pages and returns at once; FinishWriteback waits until the range is on the device
    // (a failure is a write error, thrown) and drops its pages. Windows has no flush of a
    // range that does not wait: StartWriteback flushes the whole file and waits
    // (FlushFileBuffers), so FinishWriteback finds its range on the device already.
    void StartWriteback(uint64_t offset, uint64_t length);
    // From here on reads and writes bypass the page cache where the filesystem allows it
    // (Linux: O_DIRECT; Windows: a second open of the file with FILE_FLAG_NO_BUFFERING takes
    // the first one's place): the bytes go between the device and the caller's buffer without
    // a copy through the system's memory, which leaves the CPU to whatever fills or digests
    // them. Buffers must then be aligned to kDirectAlignment and transfers whole multiples of
    // it at offsets that are too; a transfer that is not (the end of a file, a header) goes on
    // through the cache, and so does everything after it (Windows: through an ordinary open of
    // the file again). False where the filesystem refuses it at once (Windows: sectors larger
    // than kDirectAlignment); the file then works through the cache as before. On Windows the
    // file is given up for a moment while it is opened again; should another program take it
    // in between, it stays closed and the next call fails (a failed change back to the cache
    // throws as an open would).
    bool GoDirect();
    static constexpr uint32_t kDirectAlignment = 4096;
    // Whether transfers still bypass the cache.
    bool IsDirect() const { return m_direct; }
    void FinishWriteback(uint64_t offset, uint64_t length);

private:
    friend class CFileCopier;
    friend std::string SharedStorageReason(const CFile& source, const CFile& destination);

    void StopDirect();

#if defined(_WIN32)
    // What every open ends with: a file opened to be written is emptied (truncate), and the
    // handle is taken over; on failure it is closed and *error filled.
    bool Adopt(void* handle, const std::string& path, unsigned long access, bool truncate,
               CFileException* error);
    // Opens the file again with `flags` in place of the current handle, at the same position.
    // False, with the system's error code as the last error, when the open fails or finds
    // another file at the path (the file is then closed) or the current handle cannot be
    // examined (it is then kept).
    bool Reopen(unsigned long flags);

    void* m_handle = nullptr;    // HANDLE; null when closed
    unsigned long m_access = 0;  // what it was opened for, again for Reopen
    bool m_direct = false;       // m_handle was opened with FILE_FLAG_NO_BUFFERING
#else
    // The lock and, when truncate is set, the truncation every open ends with; takes fd over.
    bool Adopt(int fd, const std::string& path, bool truncate, CFileException* error);

    int m_fd = -1;
    bool m_direct = false;  // O_DIRECT is set on m_fd
#endif
    std::string m_path;
    uint64_t m_position = 0;
};

// Why writing to `destination` would change `source`'s data, as a reason for a refused open
// ("It is the source itself; nothing was changed"): the same file (a second name, a link), or a
// loop device and the file behind it, either way round (Linux: the loop's backing file as
// LOOP_GET_STATUS64 gives it). Empty when the system knows of no such tie.
std::string SharedStorageReason(const CFile& source, const CFile& destination);

// The filesystem the folder at path is on, as IDriveSystem::DeviceId gives it for a drive
// root. False with *error (operation "open") when path cannot be examined.
bool GetFolderDevice(const std::string& path, uint64_t* device, CFileException* error);

// What stands at path, for files that must be plain files on filesystem `device` (0: any)
// without following a symbolic link. A plain file is a regular file with no other name (a
// link count of 1): a hard link's data belong to another file as well. True when nothing is
// there or a plain file on that filesystem is; otherwise false with *error (operation "open")
// saying what is there and that nothing was changed.
bool CheckPlainOrAbsent(const std::string& path, uint64_t device, CFileException* error);
// As CheckPlainOrAbsent, for a name a run is about to rewrite or remove: a plain file there must
// also be one the system lets go. Linux refuses an immutable or append-only file
// (FS_IOC_GETFLAGS; filesystems without such flags have none), Windows a read-only one: found
// only at its removal, such a file would stop a run that has already removed others.
bool CheckReplaceableOrAbsent(const std::string& path, uint64_t device, CFileException* error);
// The bytes a plain file at path on filesystem `device` occupies (its allocated blocks: what
// removing it gives back); 0 for anything else, a symbolic link or a hard link included.
uint64_t PlainFileSpace(const std::string& path, uint64_t device);
// Removes path only if it is a plain file on filesystem `device` (never what a symbolic link
// points to). False with *error when it is one and cannot be removed; true otherwise.
bool RemovePlainFile(const std::string& path, uint64_t device, CFileException* error);

// Copies between two open files. On Linux inside the kernel (splice through a pipe of its
// own): the bytes are copied once, not into a user buffer and out again (1 GiB on tmpfs: about
// 0.43 s against 0.50 s, which is cp's speed). Unlike copy_file_range it never clones or hands
// the copy to a server (btrfs, XFS, NFS), so a benchmark still moves every byte. Where a file
// does not support splice, and always on Windows, the bytes go through the caller's buffer
// with Read and Write.
class CFileCopier {
public:
    CFileCopier();
    CFileCopier(const CFileCopier&) = delete;
    CFileCopier& operator=(const CFileCopier&) = delete;
    ~CFileCopier();

    // Copies up to count bytes from source's position to destination's, fewer only at the
    // source's end, and returns how many. Throws CFileException as Read (source) and Write
    // (destination) do. buffer (count bytes) serves only where splice is not supported.
    uint32_t Copy(CFile& source, CFile& destination, void* buffer, uint32_t count);

#if !defined(_WIN32)
private:
    // Writes the `pending` bytes that sit in the pipe to destination.
    void Drain(CFile& destination, void* buffer, uint32_t pending);
    // Closes the pipe: every later copy goes through the buffer.
    void StopSplicing();

    int m_pipe[2] = {-1, -1};  // read end, write end; -1 when splice is not used
#endif
};

}  // namespace platform
