// The capacity test without a window: the size rule, the pseudo-random fill, the writer and
// the verifier of TESTDATA.XXX, and the verdict. The dialog owns the state (buffer, file, MD5
// context, digests) and lends it through CWorkerState; the workers report through a sink.
//
// TESTDATA.XXX: bytes 0 to 15 hold the MD5 digest of every byte from offset 16 to the end;
// the rest is pseudo-random data. The writer writes the header last. Where nine tenths of the
// free space do not fit in that one file (FAT32's limit of 4 GiB - 1 bytes), TESTDATA.001,
// TESTDATA.002... follow in the same format, the generator carrying on from file to file.
#pragma once

#include <cstdint>
#include <cstdlib>  // glibc: random_data, initstate_r, srandom_r, random_r
#include <string>
#include <vector>

#include "worker/messages.h"
#include "worker/workerstate.h"

constexpr const char* kTestFileName = "TESTDATA.XXX";
constexpr uint32_t kTestHeaderSize = 16;
// What a file's header holds until its writer has written the digest there, last: a file
// still starting with it was left by a run that never finished (killed, or the power cut), and
// is reported as that, not as a drive that lost data. Any 16 bytes would do for the format.
constexpr uint8_t kUnfinishedHeader[kTestHeaderSize] = {'U', 'N', 'F', 'I', 'N', 'I', 'S', 'H',
                                                        'E', 'D', '-', 'W', 'R', 'I', 'T', 'E'};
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

// The numbered files are 1 GiB each, the last taking the remainder (a remainder under one
// block is left out). Names keep three digits (8.3): where 1 GiB files would need more than
// 999, all 999 take the one larger size that holds the rest, at most 4 GiB - 1 bytes each, so
// free space up to about 4 TiB is covered whole and the plan stops at 999 files past that.
constexpr uint32_t kNumberedFileSize = 1073741824;
constexpr unsigned kMaxNumberedFiles = 999;

// The sizes of the files a write makes: [0] is TESTDATA.XXX (ComputeTestSize), [n] is
// TESTDATA.NNN. One file wherever the nine tenths fit in one, exactly as it always was.
std::vector<uint32_t> PlanTestFiles(uint64_t freeToCaller);

// "TESTDATA.XXX" for 0, "TESTDATA.001" to "TESTDATA.999" for 1 to 999.
std::string TestFileName(unsigned index);
// The path of file `index` beside the TESTDATA.XXX at firstPath.
std::string TestFilePath(const std::string& firstPath, unsigned index);
// The space the test files beside firstPath occupy on filesystem `device` (TESTDATA.XXX and
// every TESTDATA.NNN that is a regular file there): what a write frees before it starts.
uint64_t TestFilesSpace(const std::string& firstPath, uint64_t device);
// What a write to the drive whose TESTDATA.XXX is at firstPath makes: nine tenths of its free
// space, counting the space of the test files that the write replaces.
std::vector<uint32_t> PlanTestRun(const std::string& firstPath, uint64_t device,
                                  uint64_t freeToCaller);

// "X:\TESTDATA.XXX" for drive index 0 (A:) to 25 (Z:); the dialog maps it to the mount point.
std::string FormatTestFilePath(unsigned drive);

// "Compare OK (%.2f MB)" with MB = 1,048,576 bytes.
std::string FormatCompareOk(uint64_t size);
// How much of a set of files came back intact: "Intact: 3 of 27 files, 6,144.00 MB of
// 27,890.00 MB. First difference in TESTDATA.003." ("TESTDATA.003 is missing." where the
// first file that is not intact is a missing one). Where a file is not intact the intact
// figure is rounded down and the total up, so the two never read alike.
std::string FormatIntactLine(const std::vector<CTestFileResult>& results);

// The generator of the test data: exactly the bytes of rand() % 256 after srand(seed), with
// the C runtime the program runs on. glibc's rand() takes a lock per call (about 70 MB/s of
// fill); random_r on a private state of the same type (TYPE_3, 128 bytes) yields the identical
// sequence several times faster. The Windows C runtime's rand() is a linear congruential
// generator on one 32-bit word, whose step is repeated here on a word of our own. Each writer
// holds its own, so nothing else in the process disturbs the sequence.
class CTestRandom {
public:
    void Seed(unsigned seed);
    // Writes kBlockSize bytes.
    void FillRandomBlock(uint8_t* buffer);

private:
#if defined(__GLIBC__)
    int32_t m_stateWords[32] = {};  // 128 bytes, int32-aligned as random_r expects
    random_data m_data = {};
#elif defined(_WIN32)
    uint32_t m_state = 1;  // what srand(seed) sets; rand() steps it
#endif
};

// How a run is going, for a title bar or a terminal line: "37% - 28.4 MB/s - 14 min left";
// only the percent until a second has passed and some bytes are done.
std::string FormatRunProgress(int percent, uint64_t bytesDone, uint64_t bytesTotal,
                              double seconds);

// The workers, run on the worker thread (the dialog launches them with LaunchWorker).
// Each ends through RunWorker: on a failed open, read, write or sync it posts WM_WORKER_ERROR
// with a sentence naming the file, the offset and the reason; in every case it then posts
// its completion (WM_TEST_WRITTEN / WM_TEST_VERIFIED) with 0 and clears m_running. Test files
// are opened as plain files only (CFile::OpenPlain): a link (symbolic or hard), FIFO, folder
// or device of their name ends the run before anything is changed.
//
// One run per drive: each worker holds TESTDATA.XXX open (exclusively: CFile) from before it
// touches any other test file until its end, so a second run on the same drive, in this
// process or another, fails to open it and ends with "already in use", having changed nothing.
//
// Writer: writes the files of m_testPlan, TESTDATA.XXX at m_dstPath and the numbered ones
// beside it, after removing the numbered files of an earlier run. Before anything changes,
// every name it writes or removes (TESTDATA.XXX, the planned numbered names and every numbered
// name present) must hold nothing or a plain file it may replace (CheckReplaceableOrAbsent).
// WM_TEST_PERCENT after each block (over the whole set), 100 at the end. A stop ends the file
// being written at a block boundary, complete with its header, and writes no further file;
// every file gets at least one block, so none is too short to check. Leaves the digest of the
// last file in m_strDigest (upper case) and m_digest.
void TestWriteWorker(CWorkerState& state, IWorkerSink& sink);
// What the verifier adds to the reason when TESTDATA.XXX is not there: the window's Error box
// and the command both say it.
constexpr const char* kNoTestFileText = "Run Copy first: there is no test file on this drive.";

// Verifier: reads TESTDATA.XXX at m_srcPath and the numbered files beside it back from the
// device (not the page cache, nor a cache of the block device beneath a FUSE filesystem where
// this process may drop it), up to the highest number present; a number missing below it is
// a missing file, which fails the check. A file shorter than one block, or one whose header is
// still kUnfinishedHeader, ends the run with an error: the first is no test file, the second
// the remains of a run that never finished, and neither says anything about the drive. A
// missing TESTDATA.XXX ends it with an error that ends in kNoTestFileText. m_testBytesDone
// counts the bytes really read, so a stopped check shows how far it got. Leaves
// m_testResults, m_testFileSize (all files), m_testStopped, m_testFromMemory, and the last
// file's m_storedDigest (header) and m_digest/m_strDigest (computed).
void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink);

// The verdict of the last check: it was not stopped, and every file was read whole and holds
// the digest of its data. Read only after WM_TEST_VERIFIED, and not after an error.
bool IsTestFileIntact(const CWorkerState& state);

// What the user is told after a check that was neither stopped nor failed: "Compare OK (...)"
// captioned "Message", or "Contents different !" captioned "Warning", with the intact line
// below it when the check read more than one file.
//
// An intact check that could not make sure its reads reached the device (m_testFromMemory)
// keeps "Compare OK (...)" as its first line, with kFromMemoryText below it, captioned
// "Warning": the drive has not really been read yet.
constexpr const char* kFromMemoryText =
    "The data may have come from the system's memory, not from the drive. Unplug the drive, "
    "plug it in again, and Compare once more.";
struct TestVerdict {
    bool intact;
    std::string text;
    std::string caption;
    bool fromMemory = false;  // intact, but perhaps read from memory
};
TestVerdict MakeTestVerdict(const CWorkerState& state);
