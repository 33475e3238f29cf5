// Binary file access for the workers: two open modes, exclusive opens, errors as exceptions,
// and the calls that make a read-back reach the device instead of the page cache.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Why an operation on a file failed. Filled by CFile::Open, thrown by the other calls.
class CFileException {
public:
    std::string m_path;       // the file concerned
    std::string m_operation;  // "open", "read", "write", "seek", "sync"
    int m_errno = 0;          // the system's error number, 0 when m_reason says it all
    std::string m_reason;     // set instead of m_errno for causes that are ours, not the system's
    uint64_t m_offset = 0;    // file position where the operation failed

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
        modeCreate = 0x1000,
        typeBinary = 0x8000,
        // Only a regular file or a block device, opened without waiting: anything else (a
        // FIFO, which would block the open until its other end opens, a folder, a character
        // device, a socket) fails the open with a reason that says what it is.
        typeFileOrBlockDevice = 0x100000,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile();  // closes a file that is still open, ignoring errors

    // read: an existing file, read only. create (modeCreate|modeWrite): created or truncated to
    // 0 bytes, write only. Either way no other opener in this program may share the file: a
    // second open of a file already held open fails. On failure returns false and fills *error.
    bool Open(const std::string& path, unsigned flags, CFileException* error);
    // Open for a file that must be a plain file of its own (the capacity test's files, which
    // sit on media someone else formatted): a symbolic link at path is never followed, a FIFO
    // never blocks the open, and anything but a regular file on filesystem `device` (st_dev; 0:
    // any) is refused before a byte of it changes, with a reason that says what is there.
    // Create mode truncates only after those checks; a file it created on the wrong filesystem
    // (the mount changed under it) is removed again.
    bool OpenPlain(const std::string& path, unsigned flags, uint64_t device,
                   CFileException* error);

    // Reads up to count bytes, fewer only at the end of the file. Throws CFileException.
    uint32_t Read(void* buffer, uint32_t count);
    // Writes all count bytes. Throws CFileException (ENOSPC, EIO...).
    void Write(const void* buffer, uint32_t count);
    // Moves to an absolute offset from the start. Throws CFileException.
    void SeekTo(uint64_t offset);
    uint64_t GetPosition() const { return m_position; }
    // The size of a regular file, or of a block device. Throws CFileException.
    uint64_t GetLength() const;
    // Closes; a no-op when nothing is open. Never throws.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetFilePath() const { return m_path; }

    // Cache bypass. A file just written is read back from memory on Linux, so a drive that lost
    // the data would still pass a check. SyncToDevice flushes this file's data to the device
    // (a failed flush is a write error, thrown). DropCachedPages then discards its clean cached
    // pages, so the next reads come from the device.
    void SyncToDevice();
    void DropCachedPages();
    // The same in two steps for a range of the file, so a writer never waits on the device
    // while it still has data to hand over: StartWriteback asks the device to take the range's
    // dirty pages and returns at once; FinishWriteback waits until the range is on the device
    // (a failure is a write error, thrown) and drops its pages.
    void StartWriteback(uint64_t offset, uint64_t length);
    // From here on reads and writes bypass the page cache where the filesystem allows it
    // (O_DIRECT): the bytes go between the device and the caller's buffer without a copy
    // through the kernel's memory, which leaves the CPU to whatever fills or digests them.
    // Buffers must then be aligned to kDirectAlignment and transfers whole multiples of it at
    // offsets that are too; a transfer the filesystem refuses so (the end of a file, a
    // header) goes on through the cache, and so does everything after it. False where the
    // filesystem refuses it at once; the file then works through the cache as before.
    bool GoDirect();
    static constexpr uint32_t kDirectAlignment = 4096;
    void FinishWriteback(uint64_t offset, uint64_t length);

private:
    friend class CFileCopier;

    void StopDirect();

    // The lock and, in create mode, the truncation every open ends with; takes fd over.
    bool Adopt(int fd, const std::string& path, bool create, CFileException* error);

    int m_fd = -1;
    bool m_direct = false;  // O_DIRECT is set on m_fd
    std::string m_path;
    uint64_t m_position = 0;
};

// What stands at path, for files that must be plain files on filesystem `device` (0: any)
// without following a symbolic link. True when nothing is there or a regular file on that
// filesystem is; otherwise false with *error (operation "open") saying what is there and that
// nothing was changed.
bool CheckPlainOrAbsent(const std::string& path, uint64_t device, CFileException* error);
// The bytes a regular file at path on filesystem `device` occupies (its allocated blocks: what
// removing it gives back); 0 for anything else, a symbolic link included.
uint64_t PlainFileSpace(const std::string& path, uint64_t device);
// Removes path only if it is a regular file on filesystem `device` (never what a symbolic link
// points to). False with *error when it is one and cannot be removed; true otherwise.
bool RemovePlainFile(const std::string& path, uint64_t device, CFileException* error);

// Copies between two open files inside the kernel (splice through a pipe of its own): the
// bytes are copied once, not into a user buffer and out again (1 GiB on tmpfs: about 0.43 s
// against 0.50 s, which is cp's speed). Unlike copy_file_range it never clones or hands the
// copy to a server (btrfs, XFS, NFS), so a benchmark still moves every byte. Where a file
// does not support splice, the bytes go through the caller's buffer with Read and Write.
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

private:
    // Writes the `pending` bytes that sit in the pipe to destination.
    void Drain(CFile& destination, void* buffer, uint32_t pending);
    // Closes the pipe: every later copy goes through the buffer.
    void StopSplicing();

    int m_pipe[2] = {-1, -1};  // read end, write end; -1 when splice is not used
};

}  // namespace platform
