#include "captest/testverifier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testset.h"
#include "platform/devicecache.h"
#include "worker/blockloop.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

using platform::CFile;
using platform::CFileException;

namespace {

// The verifier's I/O stage: reads the file's first `size` bytes ahead, a slot at a time. Each
// read asks for a whole slot, so reads stay aligned for direct I/O up to the file's end.
void ReadSlots(CBlockRing& ring, CFile& file, uint32_t size)
{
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
        : m_state(state), m_progress(progress), m_ring(ring), m_stage(stage)
    {}

    bool DoBlock(uint64_t index) override
    {
        Take(kBlockSize);
        // The first block holds the header: a file its writer never finished ends the check.
        if (index == 1 && HeaderRead() &&
            std::memcmp(m_state.m_capacityTest.m_storedDigest, kUnfinishedHeader,
                        kTestHeaderSize) == 0) {
            m_unfinished = true;
            return false;
        }
        return true;
    }

    void OnBlockDone(uint64_t bytesDone, int percent) override
    {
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
    void Take(uint32_t count)
    {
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

    void Digest(const uint8_t* bytes, uint32_t count)
    {
        if (m_headerBytes < kTestHeaderSize) {
            const uint32_t n = std::min(count, kTestHeaderSize - m_headerBytes);
            std::memcpy(m_state.m_capacityTest.m_storedDigest + m_headerBytes, bytes, n);
            m_headerBytes += n;
            m_bytesRead += n;
            bytes += n;
            count -= n;
        }
        m_state.m_capacityTest.m_md5.Update(bytes, count);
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

// A file of the set whose contents are no test file's: the run ends with an error that says so,
// and no verdict. reason reads after the path ("was not finished: ...").
CFileException NotATestFile(const std::string& path, const std::string& reason)
{
    CFileException e;
    e.m_path = path;
    e.m_operation = "check";
    e.m_reason = reason;
    return e;
}

// Reads one file of the set back from `file`, open for reading on it, and says whether it is
// intact. The file stays open, as for the writer.
// `bytesRead`: how much of the file was really read, header included; the file's length only
// when the check was neither stopped nor cut short.
CTestFileResult VerifyTestFile(CWorkerState& state, CFile& file, CSetProgress& progress,
                               LoopEnd* end, uint64_t* bytesRead)
{
    CCapacityTestState& test = state.m_capacityTest;
    const std::string& path = file.GetFilePath();
    // A file just written is otherwise read back from memory, and a drive that lost the data
    // would pass. Flush what is still dirty (only clean pages can be dropped), drop the file's
    // pages, and every read below reaches the device.
    file.SyncToDevice();
    file.DropCachedPages();
    // A FUSE filesystem's process reads the device through the device's own cache, which the
    // file's calls above never reach.
    if (platform::DropDeviceCacheBeneath(path) == platform::DeviceCache::Unsure) {
        test.m_testFromMemory = true;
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
    std::memset(test.m_storedDigest, 0, sizeof test.m_storedDigest);
    test.m_md5.Init();
    file.SeekTo(0);

    CBlockRing ring(kRingSlots, kSlotBytes);
    CIoStage stage(ring, [&ring, &file, size] { ReadSlots(ring, file, size); });
    CTestVerifier verifier(state, progress, ring, stage);
    const LoopResult result = RunBlockLoop(state, size, verifier);
    // A stopped check leaves read-ahead behind: the stage ends at its next slot.
    ring.Abort();
    stage.Finish();
    if (verifier.Unfinished()) {
        throw NotATestFile(path,
                           "was not finished: the run that wrote it was interrupted. Run "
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
                        std::memcmp(test.m_digest, test.m_storedDigest, sizeof test.m_digest) == 0;
    return fileResult;
}

}  // namespace

void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink)
{
    CCapacityTestState& test = state.m_capacityTest;
    test.m_testResults.clear();
    test.m_testFileSize = 0;
    test.m_testStopped = false;
    test.m_testFromMemory = false;
    RunWorker(state, sink, WM_TEST_VERIFIED, [&state, &sink, &test] {
        const std::string first = state.m_srcPath;
        RequireTestFilePath(first);
        CheckFolderDevice(state, first);
        // The hold on the drive, as for the writer: no Copy may rewrite the set while it is read.
        CFile hold;
        CFileException openError;
        if (!hold.OpenPlain(first, CFile::modeRead, test.m_testDevice, &openError)) {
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
                test.m_testResults.push_back(missing);
                continue;
            }
            if (i > 0 && StopRequested(state)) {
                test.m_testStopped = true;
                break;
            }
            CFile& file = i == 0 ? hold : state.m_dstFile;
            if (i > 0) {
                OpenTestFile(state, file, *paths[i], CFile::modeRead);
            }
            LoopEnd end = LoopEnd::Completed;
            uint64_t bytesRead = 0;
            test.m_testResults.push_back(VerifyTestFile(state, file, progress, &end, &bytesRead));
            if (i > 0) {
                file.Close();
            }
            test.m_testFileSize += test.m_testResults.back().size;
            // What was read, not the file's length: a stopped check must not count the rest.
            progress.FileDone(bytesRead);
            if (end == LoopEnd::Stopped) {
                test.m_testStopped = true;
                break;
            }
        }
        CheckRunStayedOnDrive(state, first, "read");
    });
}
