// The capacity test without a window: the size rule, the pseudo-random fill, the writer and
// the verifier of TESTDATA.XXX, and the verdict. The dialog owns the state (buffer, file, MD5
// context, digests) and lends it through CWorkerState; the workers report through a sink.
//
// TESTDATA.XXX: bytes 0 to 15 hold the MD5 digest of every byte from offset 16 to the end;
// the rest is pseudo-random data. The writer writes the header last.
#pragma once

#include <cstdint>
#include <cstdlib>  // glibc: random_data, initstate_r, srandom_r, random_r
#include <string>

#include "dialog/worker/messages.h"
#include "dialog/worker/workerstate.h"

constexpr const char* kTestFileName = "TESTDATA.XXX";
constexpr uint32_t kTestHeaderSize = 16;
// Below one full block the writer's file cannot be checked meaningfully; the Copy command
// refuses such sizes.
constexpr uint32_t kMinTestSize = kBlockSize;
// The writer flushes to the device and drops the cached pages at least this often, so the
// progress shown is the device's and dirty memory never piles up behind a slow stick.
constexpr uint32_t kSyncIntervalBytes = 64u << 20;

// Nine tenths of the free space, rounded down to 256 bytes first, in 64 bits. File sizes are
// 32-bit (FAT32's largest file is 4 GiB - 1), so a size that does not fit is clamped to
// 4,294,967,295 bytes rather than wrapped to an arbitrary small one.
uint32_t ComputeTestSize(uint64_t freeToCaller);

// "X:\TESTDATA.XXX" for drive index 0 (A:) to 25 (Z:); the dialog maps it to the mount point.
std::string FormatTestFilePath(unsigned drive);

// "Compare OK (%.2f MB)" with MB = 1,048,576 bytes.
std::string FormatCompareOk(uint32_t size);

// The generator of the test data: exactly the bytes of rand() % 256 after srand(seed).
// glibc's rand() takes a lock per call (about 70 MB/s of fill); random_r on a private state
// of the same type (TYPE_3, 128 bytes) yields the identical sequence several times faster.
// Each writer holds its own, so nothing else in the process disturbs the sequence.
class CTestRandom {
public:
    void Seed(unsigned seed);
    // Writes kBlockSize bytes.
    void FillRandomBlock(uint8_t* buffer);

private:
#if defined(__GLIBC__)
    int32_t m_stateWords[32] = {};  // 128 bytes, int32-aligned as random_r expects
    random_data m_data = {};
#endif
};

// The workers, run on the worker thread (the dialog launches them with LaunchWorker).
// Each ends through RunWorker: on a failed open, read, write or sync it posts WM_WORKER_ERROR
// with a sentence naming the file, the offset and the reason; in every case it then posts
// its completion (WM_TEST_WRITTEN / WM_TEST_VERIFIED) with 0 and clears m_running.
//
// Writer: creates m_dstPath, m_freeToCaller gives the size; WM_TEST_PERCENT after each block
// and 100 after the tail. Leaves the digest in m_strDigest (upper case) and m_digest.
void TestWriteWorker(CWorkerState& state, IWorkerSink& sink);
// Verifier: reads m_srcPath back from the device (not the page cache). Leaves m_testFileSize,
// m_storedDigest (the header), m_digest/m_strDigest (computed) and m_testReadComplete.
void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink);

// The verdict of the last check: the whole file was read, it held a header, and the header
// equals the digest of the rest. Read only after WM_TEST_VERIFIED, and not after an error.
bool IsTestFileIntact(const CWorkerState& state);
