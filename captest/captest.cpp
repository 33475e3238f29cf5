#include "captest/captest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "dialog/worker/blockloop.h"

using platform::CFile;
using platform::CFileException;

uint32_t ComputeTestSize(uint64_t freeToCaller) {
    const uint64_t nineTenths = ((freeToCaller - freeToCaller % 256) * 9) / 10;
    return static_cast<uint32_t>(
        std::min<uint64_t>(nineTenths, std::numeric_limits<uint32_t>::max()));
}

std::string FormatTestFilePath(unsigned drive) {
    char text[32];
    std::snprintf(text, sizeof text, "%c:\\%s", static_cast<char>('A' + drive), kTestFileName);
    return text;
}

std::string FormatCompareOk(uint32_t size) {
    char text[64];
    std::snprintf(text, sizeof text, "Compare OK (%.2f MB)",
                  static_cast<double>(size) / 1024.0 / 1024.0);
    return text;
}

void CTestRandom::Seed(unsigned seed) {
#if defined(__GLIBC__)
    // initstate_r picks TYPE_3 for a 128-byte state, the type of rand()'s own state; the
    // srandom_r that follows is exactly what srand(seed) does to that state.
    m_data = {};
    initstate_r(seed, reinterpret_cast<char*>(m_stateWords), sizeof m_stateWords, &m_data);
    srandom_r(seed, &m_data);
#else
    std::srand(seed);
#endif
}

void CTestRandom::FillRandomBlock(uint8_t* buffer) {
#if defined(__GLIBC__)
    // random_r's TYPE_3 step, inlined: one call per byte costs two thirds of the fill's time
    // (about 400 against 1,150 MB/s here), and the fill bounds the writer. The front word
    // grows by the rear one (unsigned, wrapping), the result is that word shifted right by
    // one, and both pointers walk the 31-word ring.
    int32_t* front = m_data.fptr;
    int32_t* rear = m_data.rptr;
    int32_t* const begin = m_data.state;
    int32_t* const end = m_data.end_ptr;
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        const uint32_t word = static_cast<uint32_t>(*front) + static_cast<uint32_t>(*rear);
        *front = static_cast<int32_t>(word);
        buffer[i] = static_cast<uint8_t>(word >> 1);  // (word >> 1) % 256
        if (++front == end) {
            front = begin;
        }
        if (++rear == end) {
            rear = begin;
        }
    }
    m_data.fptr = front;
    m_data.rptr = rear;
#else
    for (uint32_t i = 0; i < kBlockSize; ++i) {
        buffer[i] = static_cast<uint8_t>(std::rand() % 256);
    }
#endif
}

namespace {

CFileException WrongDeviceError(const std::string& path, const std::string& folder) {
    CFileException e;
    e.m_path = path;
    e.m_operation = "open";
    e.m_reason = "The drive is no longer mounted at " + folder;
    return e;
}

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The test file goes to the selected drive or nowhere. A stick pulled while its mount point
// stays behind leaves a plain folder of another filesystem under the same name.
void CheckFolderDevice(const CWorkerState& state, const std::string& path) {
    if (state.m_testDevice == 0) {
        return;
    }
    const std::string folder = FolderOf(path);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        CFileException e;
        e.m_path = path;
        e.m_operation = "open";
        e.m_errno = errno;
        throw e;
    }
    if (static_cast<uint64_t>(st.st_dev) != state.m_testDevice) {
        throw WrongDeviceError(path, folder);
    }
}

// The same check on the open file, for a mount that changed between the stat and the open.
bool IsOnTestDevice(const CWorkerState& state, const CFile& file) {
    return state.m_testDevice == 0 || file.GetDeviceId() == state.m_testDevice;
}

class CTestWriter : public IBlockOperation {
public:
    CTestWriter(CWorkerState& state, IWorkerSink& sink, CTestRandom& random)
        : m_state(state), m_sink(sink), m_random(random) {}

    bool DoBlock(uint64_t index) override {
        if (index == 1) {
            // The placeholder: m_digest as it stands (zeros, or an earlier run's digest). The
            // real digest replaces it once all the data are written.
            WriteData(m_state.m_digest, kTestHeaderSize, false);
            WriteData(m_state.m_buffer, kBlockSize - kTestHeaderSize, true);
        } else {
            WriteData(m_state.m_buffer, kBlockSize, true);
        }
        return true;
    }

    void OnBlockDone(uint64_t, int percent) override { m_sink.Post(WM_TEST_PERCENT, percent); }

    void BetweenBlocks() override { m_random.FillRandomBlock(m_state.m_buffer); }

    void DoTail(uint32_t tailLength) override {
        if (!m_headerWritten) {
            // No full block ran (a tiny size, or a stop before the first block): the file
            // still starts with its header, so whatever is written can be checked.
            WriteData(m_state.m_digest, kTestHeaderSize, false);
            tailLength = tailLength > kTestHeaderSize ? tailLength - kTestHeaderSize : 0;
        }
        // No fill before the tail: it repeats the first bytes of the last block's fill.
        WriteData(m_state.m_buffer, tailLength, true);
    }

    void OnTailDone(uint64_t) override { m_sink.Post(WM_TEST_PERCENT, 100); }

private:
    void WriteData(const uint8_t* bytes, uint32_t count, bool digested) {
        m_state.m_dstFile.Write(bytes, count);
        if (digested) {
            m_state.m_md5.Update(bytes, count);
        } else {
            m_headerWritten = true;
        }
        m_unsyncedBytes += count;
        if (m_unsyncedBytes >= kSyncIntervalBytes) {
            m_state.m_dstFile.SyncToDevice();
            m_state.m_dstFile.DropCachedPages();
            m_unsyncedBytes = 0;
        }
    }

    CWorkerState& m_state;
    IWorkerSink& m_sink;
    CTestRandom& m_random;
    bool m_headerWritten = false;
    uint32_t m_unsyncedBytes = 0;
};

class CTestVerifier : public IBlockOperation {
public:
    CTestVerifier(CWorkerState& state, IWorkerSink& sink) : m_state(state), m_sink(sink) {}

    bool DoBlock(uint64_t) override {
        ReadData(kBlockSize);
        return true;
    }

    void OnBlockDone(uint64_t, int percent) override { m_sink.Post(WM_TEST_PERCENT, percent); }

    void DoTail(uint32_t tailLength) override { ReadData(tailLength); }

    void OnTailDone(uint64_t) override { m_sink.Post(WM_TEST_PERCENT, 100); }

    uint64_t BytesRead() const { return m_bytesRead; }
    bool HeaderRead() const { return m_headerBytes == kTestHeaderSize; }

private:
    // The first 16 bytes of the file go to m_storedDigest, all later ones into the digest.
    // Only the bytes a read returned count: a file that shrinks while it is read never lets
    // stale buffer contents stand in for the missing bytes.
    void ReadData(uint32_t count) {
        if (m_headerBytes < kTestHeaderSize) {
            const uint32_t want = std::min(count, kTestHeaderSize - m_headerBytes);
            const uint32_t got =
                m_state.m_dstFile.Read(m_state.m_storedDigest + m_headerBytes, want);
            m_headerBytes += got;
            m_bytesRead += got;
            count -= want;
            if (got < want) {
                return;
            }
        }
        const uint32_t got = m_state.m_dstFile.Read(m_state.m_buffer, count);
        m_state.m_md5.Update(m_state.m_buffer, got);
        m_bytesRead += got;
    }

    CWorkerState& m_state;
    IWorkerSink& m_sink;
    uint32_t m_headerBytes = 0;
    uint64_t m_bytesRead = 0;
};

void FinishDigest(CWorkerState& state) {
    state.m_strDigest = state.m_md5.Final();
    MakeUpper(state.m_strDigest);
    ParseDigestText(state.m_strDigest, state.m_digest);
}

}  // namespace

void TestWriteWorker(CWorkerState& state, IWorkerSink& sink) {
    RunWorker(state, sink, WM_TEST_WRITTEN, [&state, &sink] {
        CTestRandom random;
        random.Seed(static_cast<unsigned>(std::time(nullptr)));

        const std::string path = state.m_dstPath;
        CheckFolderDevice(state, path);
        CFile& file = state.m_dstFile;
        OpenOrThrow(file, path, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary);
        if (!IsOnTestDevice(state, file)) {
            // Created on whatever filesystem now sits at the mount point: take it away again.
            file.Close();
            ::unlink(path.c_str());
            throw WrongDeviceError(path, FolderOf(path));
        }

        const uint32_t testSize = ComputeTestSize(state.m_freeToCaller);
        state.m_totalBytes = testSize;
        state.m_md5.Init();
        random.FillRandomBlock(state.m_buffer);
        file.SeekTo(0);

        CTestWriter writer(state, sink, random);
        RunBlockLoop(state, testSize, writer);

        FinishDigest(state);
        file.SeekTo(0);
        file.Write(state.m_digest, kTestHeaderSize);
        // The file counts as written only once the device holds it; a failed flush is a
        // write error like any other.
        file.SyncToDevice();
        file.DropCachedPages();
        file.Close();
    });
}

void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink) {
    state.m_testReadComplete = false;
    RunWorker(state, sink, WM_TEST_VERIFIED, [&state, &sink] {
        const std::string path = state.m_srcPath;
        CheckFolderDevice(state, path);
        CFile& file = state.m_dstFile;
        OpenOrThrow(file, path, CFile::modeRead);
        if (!IsOnTestDevice(state, file)) {
            file.Close();
            throw WrongDeviceError(path, FolderOf(path));
        }
        // A file just written is otherwise read back from memory, and a drive that lost the
        // data would pass. Flush what is still dirty (only clean pages can be dropped), drop
        // the file's pages, and every read below reaches the device.
        file.SyncToDevice();
        file.DropCachedPages();

        const uint64_t length = file.GetLength();
        // A longer file is not one of ours; reading its first 4 GiB - 1 bytes cannot make it
        // pass, since the whole file is never read.
        const uint32_t size = static_cast<uint32_t>(
            std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
        state.m_totalBytes = size;
        state.m_testFileSize = size;
        std::memset(state.m_storedDigest, 0, sizeof state.m_storedDigest);
        state.m_md5.Init();
        file.SeekTo(0);

        CTestVerifier verifier(state, sink);
        const LoopResult result = RunBlockLoop(state, size, verifier);

        FinishDigest(state);
        file.Close();
        state.m_testReadComplete = result.end == LoopEnd::Completed && verifier.HeaderRead() &&
                                   verifier.BytesRead() == length;
    });
}

bool IsTestFileIntact(const CWorkerState& state) {
    return state.m_testReadComplete &&
           std::memcmp(state.m_digest, state.m_storedDigest, sizeof state.m_digest) == 0;
}
