#include "captest/captest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/devicecache.h"
#include "worker/blockloop.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

using platform::CFile;
using platform::CFileException;

namespace {

// A path ".../TESTDATA.XXX" in a named folder (the system's separators: "/" on Linux, "\\"
// or "/" on Windows). Anything else (an empty path for a drive that has gone) must never make
// the numbered names relative to the working folder.
bool IsTestFilePath(const std::string& path) {
    const std::filesystem::path parsed(path);
    return parsed.filename() == kTestFileName && parsed.has_parent_path();
}

}  // namespace

std::string TestFilePath(const std::string& firstPath, unsigned index) {
    if (!IsTestFilePath(firstPath)) {
        return firstPath;
    }
    return firstPath.substr(0, firstPath.size() - std::strlen(kTestFileName)) +
           TestFileName(index);
}

namespace {

// 1 to 999 for a name "TESTDATA.NNN" exactly, else 0.
unsigned NumberedIndex(const std::string& name) {
    const std::string prefix = "TESTDATA.";
    if (name.size() != prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    unsigned index = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        index = index * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return index;
}

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The numbered names present beside firstPath, whatever stands there.
std::vector<unsigned> NumberedFilesPresent(const std::string& firstPath) {
    std::vector<unsigned> present;
    if (!IsTestFilePath(firstPath)) {
        return present;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FolderOf(firstPath), ec)) {
        const unsigned index = NumberedIndex(entry.path().filename().string());
        if (index != 0) {
            present.push_back(index);
        }
    }
    return present;
}

}  // namespace

uint64_t TestFilesSpace(const std::string& firstPath, uint64_t device) {
    if (!IsTestFilePath(firstPath)) {
        return 0;
    }
    uint64_t space = platform::PlainFileSpace(firstPath, device);
    for (unsigned index : NumberedFilesPresent(firstPath)) {
        space += platform::PlainFileSpace(TestFilePath(firstPath, index), device);
    }
    return space;
}

std::vector<uint32_t> PlanTestRun(const std::string& firstPath, uint64_t device,
                                  uint64_t freeToCaller) {
    const uint64_t replaced = TestFilesSpace(firstPath, device);
    // Saturating: a huge figure must not wrap to a small one.
    const uint64_t free = freeToCaller > UINT64_MAX - replaced ? UINT64_MAX
                                                                : freeToCaller + replaced;
    return PlanTestFiles(free);
}

namespace {

CFileException WrongDeviceError(const std::string& path, const std::string& folder) {
    CFileException e;
    e.m_path = path;
    e.m_operation = "open";
    e.m_reason = "The drive is no longer mounted at " + folder;
    return e;
}

// The test file goes to the selected drive or nowhere. A stick pulled while its mount point
// stays behind leaves a plain folder of another filesystem under the same name.
void CheckFolderDevice(const CWorkerState& state, const std::string& path) {
    if (state.m_testDevice == 0) {
        return;
    }
    const std::string folder = FolderOf(path);
    uint64_t device = 0;
    CFileException error;
    if (!platform::GetFolderDevice(folder, &device, &error)) {
        error.m_path = path;
        throw error;
    }
    if (device != state.m_testDevice) {
        throw WrongDeviceError(path, folder);
    }
}

// At a run's end: a drive unmounted lazily during the run let it go on into files of a
// filesystem no longer there, and what it wrote or read tells nothing of the drive plugged in
// now. `done`: "written" or "read".
void CheckRunStayedOnDrive(const CWorkerState& state, const std::string& path, const char* done) {
    try {
        CheckFolderDevice(state, path);
    } catch (const CFileException&) {
        CFileException e;
        e.m_path = path;
        e.m_operation = "check";
        e.m_reason = std::string("was ") + done + " on a drive that is no longer mounted at " +
                     FolderOf(path);
        throw e;
    }
}

// A path that names no test file in a folder (no drive behind it) fails as a missing file.
void RequireTestFilePath(const std::string& path) {
    if (!IsTestFilePath(path)) {
        CFileException e;
        e.m_path = path;
        e.m_operation = "open";
        e.m_errno = ENOENT;
        throw e;
    }
}

// The bytes a file of the set adds to the progress's whole: its size when a regular file stands
// at path (a link is not followed), 0 for anything else, which its open refuses; nothing when
// nothing is there.
std::optional<uint64_t> SizeForProgress(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) {
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        return 0;
    }
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

// Whether the run was asked to stop: read between files, where no block loop looks.
bool StopRequested(CWorkerState& state) {
    return state.m_stopRequested != 0 && state.m_hStopEvent.IsSet();
}

// Opens a test file as a plain file on the test device, or ends the run (RunWorker reports).
void OpenTestFile(CWorkerState& state, CFile& file, const std::string& path, unsigned flags) {
    CFileException error;
    if (!file.OpenPlain(path, flags, state.m_testDevice, &error)) {
        throw error;
    }
}

// Percent over the whole set of files. With one file it is the block loop's own percent (its
// truncated sum of steps), exactly as a single file always showed; with more, the share of
// the set's bytes done. Also keeps m_testBytesDone for the speed shown.
class CSetProgress {
public:
    CSetProgress(CWorkerState& state, IWorkerSink& sink, uint64_t setBytes, bool single)
        : m_state(state), m_sink(sink), m_setBytes(setBytes), m_single(single) {
        m_state.m_testSetBytes = setBytes;
        m_state.m_testBytesDone = 0;
    }

    void Block(uint64_t fileBytesDone, int loopPercent) { Post(fileBytesDone, loopPercent); }
    // After a file's tail, stopped or not: its bytes count as done from here on. A single
    // file ends at 100, as its tail step always did.
    void FileDone(uint64_t fileBytes) {
        m_bytesBefore += fileBytes;
        Post(0, 100);
    }

private:
    void Post(uint64_t fileBytesDone, int loopPercent) {
        const uint64_t done = m_bytesBefore + fileBytesDone;
        m_state.m_testBytesDone = done;
        int percent = loopPercent;
        if (!m_single) {
            percent = m_setBytes == 0 ? 100 : static_cast<int>(std::min<uint64_t>(done * 100 / m_setBytes, 100));
        }
        m_sink.Post(WM_TEST_PERCENT, percent);
    }

    CWorkerState& m_state;
    IWorkerSink& m_sink;
    const uint64_t m_setBytes;
    const bool m_single;
    uint64_t m_bytesBefore = 0;
};

// Between the worker and the I/O stage: 8 slots of 1 MiB, so a stage runs at most 8 MiB ahead
// of the other, and the device sees 1 MiB requests rather than 32 KiB ones.
constexpr uint32_t kRingSlots = 8;
constexpr uint32_t kSlotBytes = 1 << 20;

class CTestWriter : public IBlockOperation {
public:
    CTestWriter(CWorkerState& state, CSetProgress& progress, CTestRandom& random,
                CBlockRing& ring, const CIoStage& stage)
        : m_state(state), m_progress(progress), m_random(random), m_ring(ring), m_stage(stage) {}

    bool DoBlock(uint64_t index) override {
        if (index == 1) {
            // The placeholder; the real digest replaces it once all the data are written.
            Append(kUnfinishedHeader, kTestHeaderSize);
            m_headerWritten = true;
            Digest(kBlockSize - kTestHeaderSize);
        } else {
            Digest(kBlockSize);
        }
        return true;
    }

    void OnBlockDone(uint64_t bytesDone, int percent) override {
        m_progress.Block(bytesDone, percent);
    }

    // A stop waits for the first block: a file shorter than one block is no test file a check
    // could confirm.
    bool MayStopBefore(uint64_t index) const override { return index > 1; }

    void BetweenBlocks() override { m_random.FillRandomBlock(m_state.m_buffer); }

    void DoTail(uint32_t tailLength) override {
        if (!m_headerWritten) {
            // No full block ran (a size under one block, which the plan never gives): the file
            // still starts with its header.
            Append(kUnfinishedHeader, kTestHeaderSize);
            tailLength = tailLength > kTestHeaderSize ? tailLength - kTestHeaderSize : 0;
        }
        // No fill before the tail: it repeats the first bytes of the last block's fill.
        Digest(tailLength);
        // The tail always runs, so the last slot always goes to the I/O stage here.
        if (m_slot != nullptr) {
            m_ring.Commit(m_slotUsed);
            m_slot = nullptr;
        }
    }

    // The set's progress posts once the file is closed with its header.
    void OnTailDone(uint64_t) override {}

private:
    // The first `count` bytes of the fill into the digest and on to the I/O stage.
    void Digest(uint32_t count) {
        m_state.m_md5.Update(m_state.m_buffer, count);
        Append(m_state.m_buffer, count);
    }

    // Copies bytes into slots, handing each slot to the I/O stage once it is full: the stage
    // writes a slot at a time, far fewer and larger writes than a block each.
    void Append(const uint8_t* bytes, uint32_t count) {
        while (count > 0) {
            if (m_slot == nullptr) {
                m_slot = m_ring.AcquireFree();
                m_slotUsed = 0;
                if (m_slot == nullptr) {
                    m_stage.ThrowIfFailed();
                }
            }
            const uint32_t n = std::min(count, m_ring.SlotBytes() - m_slotUsed);
            std::memcpy(m_slot + m_slotUsed, bytes, n);
            m_slotUsed += n;
            bytes += n;
            count -= n;
            if (m_slotUsed == m_ring.SlotBytes()) {
                m_ring.Commit(m_slotUsed);
                m_slot = nullptr;
            }
        }
    }

    CWorkerState& m_state;
    CSetProgress& m_progress;
    CTestRandom& m_random;
    CBlockRing& m_ring;
    const CIoStage& m_stage;
    uint8_t* m_slot = nullptr;
    uint32_t m_slotUsed = 0;
    bool m_headerWritten = false;
};

// The writer's I/O stage: writes each slot in order. Every 64 MiB it starts the writeback of
// what it has just written and waits for the range before that, so the device is kept busy,
// at most about 128 MiB are ever dirty, and the progress shown is never far ahead of the
// device, without the filling and digesting waiting for each flush.
void WriteSlots(CBlockRing& ring, CFile& file) {
    uint64_t rangeStart = 0;
    uint64_t pendingStart = 0;
    uint64_t pendingLength = 0;
    uint32_t length = 0;
    while (const uint8_t* slot = ring.AcquireFull(&length)) {
        file.Write(slot, length);
        ring.Release();
        const uint64_t written = file.GetPosition();
        if (written - rangeStart >= kSyncIntervalBytes) {
            file.StartWriteback(rangeStart, written - rangeStart);
            if (pendingLength != 0) {
                file.FinishWriteback(pendingStart, pendingLength);
            }
            pendingStart = rangeStart;
            pendingLength = written - rangeStart;
            rangeStart = written;
        }
    }
}

// The verifier's I/O stage: reads the file's first `size` bytes ahead, a slot at a time. Each
// read asks for a whole slot, so reads stay aligned for direct I/O up to the file's end.
void ReadSlots(CBlockRing& ring, CFile& file, uint32_t size) {
    uint64_t done = 0;
    while (done < size) {
        uint8_t* slot = ring.AcquireFree();
        if (slot == nullptr) {
            return;  // the worker has all it wants
        }
        const uint32_t got = file.Read(slot, ring.SlotBytes());
        const uint32_t wanted =
            static_cast<uint32_t>(std::min<uint64_t>(ring.SlotBytes(), size - done));
        ring.Commit(std::min(got, wanted));
        done += std::min(got, wanted);
        if (got < wanted) {
            break;  // the file shrank: the worker finds the stream short
        }
    }
    ring.Close();
}

class CTestVerifier : public IBlockOperation {
public:
    CTestVerifier(CWorkerState& state, CSetProgress& progress, CBlockRing& ring,
                  const CIoStage& stage)
        : m_state(state), m_progress(progress), m_ring(ring), m_stage(stage) {}

    bool DoBlock(uint64_t index) override {
        Take(kBlockSize);
        // The first block holds the header: a file its writer never finished ends the check.
        if (index == 1 && HeaderRead() &&
            std::memcmp(m_state.m_storedDigest, kUnfinishedHeader, kTestHeaderSize) == 0) {
            m_unfinished = true;
            return false;
        }
        return true;
    }

    void OnBlockDone(uint64_t bytesDone, int percent) override {
        m_progress.Block(bytesDone, percent);
    }

    void DoTail(uint32_t tailLength) override { Take(tailLength); }

    void OnTailDone(uint64_t) override {}

    uint64_t BytesRead() const { return m_bytesRead; }
    bool HeaderRead() const { return m_headerBytes == kTestHeaderSize; }
    bool Unfinished() const { return m_unfinished; }

private:
    // The next `count` bytes of the file from the read-ahead: the first 16 of the file go to
    // m_storedDigest, all later ones into the digest. Only bytes really read count: a file that
    // shrinks while it is read never lets stale contents stand in for the missing bytes.
    void Take(uint32_t count) {
        while (count > 0) {
            if (m_slot == nullptr) {
                m_slot = m_ring.AcquireFull(&m_slotLength);
                m_slotUsed = 0;
                if (m_slot == nullptr) {
                    m_stage.ThrowIfFailed();
                    return;  // the end of what could be read
                }
            }
            const uint32_t n = std::min(count, m_slotLength - m_slotUsed);
            Digest(m_slot + m_slotUsed, n);
            m_slotUsed += n;
            count -= n;
            if (m_slotUsed == m_slotLength) {
                m_ring.Release();
                m_slot = nullptr;
            }
        }
    }

    void Digest(const uint8_t* bytes, uint32_t count) {
        if (m_headerBytes < kTestHeaderSize) {
            const uint32_t n = std::min(count, kTestHeaderSize - m_headerBytes);
            std::memcpy(m_state.m_storedDigest + m_headerBytes, bytes, n);
            m_headerBytes += n;
            m_bytesRead += n;
            bytes += n;
            count -= n;
        }
        m_state.m_md5.Update(bytes, count);
        m_bytesRead += count;
    }

    CWorkerState& m_state;
    CSetProgress& m_progress;
    CBlockRing& m_ring;
    const CIoStage& m_stage;
    const uint8_t* m_slot = nullptr;
    uint32_t m_slotLength = 0;
    uint32_t m_slotUsed = 0;
    uint32_t m_headerBytes = 0;
    uint64_t m_bytesRead = 0;
    bool m_unfinished = false;
};

void FinishDigest(CWorkerState& state) {
    state.m_strDigest = state.m_md5.Final();
    MakeUpper(state.m_strDigest);
    ParseDigestText(state.m_strDigest, state.m_digest);
}

// A file of the set whose contents are no test file's: the run ends with an error that says so,
// and no verdict. reason reads after the path ("was not finished: ...").
CFileException NotATestFile(const std::string& path, const std::string& reason) {
    CFileException e;
    e.m_path = path;
    e.m_operation = "check";
    e.m_reason = reason;
    return e;
}

// Writes one file of the set into `file`, open for writing on it; returns how its loop ended.
// The file stays open: TESTDATA.XXX is the run's hold on the drive.
LoopResult WriteTestFile(CWorkerState& state, CFile& file, CSetProgress& progress,
                         CTestRandom& random, uint32_t testSize) {
    state.m_totalBytes = testSize;
    state.m_md5.Init();
    // Every file starts with a fresh fill, the generator carrying on from the file before.
    random.FillRandomBlock(state.m_buffer);
    file.SeekTo(0);
    // Whole slots straight to the device where the filesystem allows it: no copy through the
    // page cache competes with the fill and the digest for the CPU, and what is written is on
    // the device when its write returns. The last, partial slot and the header go through the
    // cache and the flush below.
    file.GoDirect();

    CBlockRing ring(kRingSlots, kSlotBytes);
    CIoStage stage(ring, [&ring, &file] { WriteSlots(ring, file); });
    CTestWriter writer(state, progress, random, ring, stage);
    const LoopResult result = RunBlockLoop(state, testSize, writer);
    ring.Close();
    stage.Finish();

    FinishDigest(state);
    file.SeekTo(0);
    file.Write(state.m_digest, kTestHeaderSize);
    // The file counts as written only once the device holds it; a failed flush is a write
    // error like any other.
    file.SyncToDevice();
    file.DropCachedPages();
    return result;
}

// Reads one file of the set back from `file`, open for reading on it, and says whether it is
// intact. The file stays open, as for the writer.
// `bytesRead`: how much of the file was really read, header included; the file's length only
// when the check was neither stopped nor cut short.
CTestFileResult VerifyTestFile(CWorkerState& state, CFile& file, CSetProgress& progress,
                               LoopEnd* end, uint64_t* bytesRead) {
    const std::string& path = file.GetFilePath();
    // A file just written is otherwise read back from memory, and a drive that lost the data
    // would pass. Flush what is still dirty (only clean pages can be dropped), drop the file's
    // pages, and every read below reaches the device.
    file.SyncToDevice();
    file.DropCachedPages();
    // A FUSE filesystem's process reads the device through the device's own cache, which the
    // file's calls above never reach.
    if (platform::DropDeviceCacheBeneath(path) == platform::DeviceCache::Unsure) {
        state.m_testFromMemory = true;
    }
    // Straight from the device where the filesystem allows it: no copy through the page cache
    // competes with the digest for the CPU.
    file.GoDirect();

    const uint64_t length = file.GetLength();
    // The writer never makes a file under one block; a shorter one (16 bytes holding the
    // digest of nothing would match) cannot show that the drive keeps anything.
    if (length < kMinTestSize) {
        throw NotATestFile(path, "is not a valid test file: " + std::to_string(length) +
                                     " bytes, shorter than one block (32,768 bytes)");
    }
    // A longer file is not one of ours; reading its first 4 GiB - 1 bytes cannot make it pass,
    // since the whole file is never read.
    const uint32_t size =
        static_cast<uint32_t>(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
    state.m_totalBytes = size;
    std::memset(state.m_storedDigest, 0, sizeof state.m_storedDigest);
    state.m_md5.Init();
    file.SeekTo(0);

    CBlockRing ring(kRingSlots, kSlotBytes);
    CIoStage stage(ring, [&ring, &file, size] { ReadSlots(ring, file, size); });
    CTestVerifier verifier(state, progress, ring, stage);
    const LoopResult result = RunBlockLoop(state, size, verifier);
    // A stopped check leaves read-ahead behind: the stage ends at its next slot.
    ring.Abort();
    stage.Finish();
    if (verifier.Unfinished()) {
        throw NotATestFile(path, "was not finished: the run that wrote it was interrupted. Run "
                                 "Copy again");
    }

    FinishDigest(state);
    *end = result.end;
    *bytesRead = verifier.BytesRead();
    CTestFileResult fileResult;
    fileResult.name = std::filesystem::path(path).filename().string();
    fileResult.size = length;
    fileResult.intact = result.end == LoopEnd::Completed && verifier.HeaderRead() &&
                        verifier.BytesRead() == length &&
                        std::memcmp(state.m_digest, state.m_storedDigest,
                                    sizeof state.m_digest) == 0;
    return fileResult;
}

}  // namespace

void TestWriteWorker(CWorkerState& state, IWorkerSink& sink) {
    RunWorker(state, sink, WM_TEST_WRITTEN, [&state, &sink] {
        CTestRandom random;
        random.Seed(static_cast<unsigned>(std::time(nullptr)));

        const std::string first = state.m_dstPath;
        const std::vector<uint32_t> plan = state.m_testPlan;
        RequireTestFilePath(first);
        CheckFolderDevice(state, first);
        // Nothing changes before every name the run writes or removes is free or a plain file
        // of its own that may go: a link (symbolic or hard), FIFO, folder, device or immutable
        // file of such a name ends the run untouched. Every numbered name present counts, not
        // only the planned ones: the run removes them all.
        const std::vector<unsigned> present = NumberedFilesPresent(first);
        std::vector<unsigned> names(present);
        for (unsigned i = 0; i < plan.size(); ++i) {
            names.push_back(i);
        }
        for (unsigned index : names) {
            CFileException error;
            if (!platform::CheckReplaceableOrAbsent(TestFilePath(first, index),
                                                    state.m_testDevice, &error)) {
                throw error;
            }
        }
        // The hold on the drive, taken before any numbered file is touched: another run that
        // holds TESTDATA.XXX makes this open fail, and nothing has changed.
        CFile hold;
        OpenTestFile(state, hold, first, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary);
        // An earlier, larger run's numbered files would otherwise be checked with this one's.
        for (unsigned index : present) {
            CFileException error;
            if (!platform::RemovePlainFile(TestFilePath(first, index), state.m_testDevice,
                                           &error)) {
                throw error;
            }
        }

        uint64_t setBytes = 0;
        for (uint32_t size : plan) {
            setBytes += size;
        }
        CSetProgress progress(state, sink, setBytes, plan.size() == 1);
        for (unsigned i = 0; i < plan.size(); ++i) {
            if (i > 0 && StopRequested(state)) {
                break;
            }
            CFile& file = i == 0 ? hold : state.m_dstFile;
            if (i > 0) {
                OpenTestFile(state, file, TestFilePath(first, i),
                             CFile::modeCreate | CFile::modeWrite | CFile::typeBinary);
            }
            const LoopResult result = WriteTestFile(state, file, progress, random, plan[i]);
            if (i > 0) {
                file.Close();
            }
            progress.FileDone(result.bytesDone);
            if (result.end != LoopEnd::Completed) {
                break;
            }
        }
        CheckRunStayedOnDrive(state, first, "written");
    });
}

void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink) {
    state.m_testResults.clear();
    state.m_testFileSize = 0;
    state.m_testStopped = false;
    state.m_testFromMemory = false;
    RunWorker(state, sink, WM_TEST_VERIFIED, [&state, &sink] {
        const std::string first = state.m_srcPath;
        RequireTestFilePath(first);
        CheckFolderDevice(state, first);
        // The hold on the drive, as for the writer: no Copy may rewrite the set while it is read.
        CFile hold;
        CFileException openError;
        if (!hold.OpenPlain(first, CFile::modeRead, state.m_testDevice, &openError)) {
            // Most often Compare before any Copy: say what to do, not only what failed.
            if (openError.m_errno == ENOENT) {
                openError.m_reason = openError.ReasonText() + ". " + kNoTestFileText;
            }
            throw openError;
        }
        // The whole set: TESTDATA.XXX and every number up to the highest present. A number
        // missing below it is a file the drive lost (or someone removed), which fails the check.
        const std::vector<unsigned> present = NumberedFilesPresent(first);
        const unsigned highest =
            present.empty() ? 0 : *std::max_element(present.begin(), present.end());
        std::vector<std::optional<std::string>> paths{first};
        uint64_t setBytes = SizeForProgress(first).value_or(0);
        for (unsigned i = 1; i <= highest; ++i) {
            const std::string path = TestFilePath(first, i);
            const std::optional<uint64_t> size = SizeForProgress(path);
            paths.push_back(size ? std::optional<std::string>(path) : std::nullopt);
            setBytes += size.value_or(0);
        }

        CSetProgress progress(state, sink, setBytes, paths.size() == 1);
        for (unsigned i = 0; i < paths.size(); ++i) {
            if (!paths[i]) {
                CTestFileResult missing;
                missing.name = TestFileName(i);
                missing.missing = true;
                state.m_testResults.push_back(missing);
                continue;
            }
            if (i > 0 && StopRequested(state)) {
                state.m_testStopped = true;
                break;
            }
            CFile& file = i == 0 ? hold : state.m_dstFile;
            if (i > 0) {
                OpenTestFile(state, file, *paths[i], CFile::modeRead);
            }
            LoopEnd end = LoopEnd::Completed;
            uint64_t bytesRead = 0;
            state.m_testResults.push_back(VerifyTestFile(state, file, progress, &end, &bytesRead));
            if (i > 0) {
                file.Close();
            }
            state.m_testFileSize += state.m_testResults.back().size;
            // What was read, not the file's length: a stopped check must not count the rest.
            progress.FileDone(bytesRead);
            if (end == LoopEnd::Stopped) {
                state.m_testStopped = true;
                break;
            }
        }
        CheckRunStayedOnDrive(state, first, "read");
    });
}

