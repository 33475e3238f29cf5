#include "captest/testwriter.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testset.h"
#include "worker/blockloop.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

using platform::CFile;

namespace {

class CTestWriter : public IBlockOperation {
public:
    CTestWriter(CWorkerState& state, CSetProgress& progress, CTestRandom& random, CBlockRing& ring,
                const CIoStage& stage)
        : m_state(state), m_progress(progress), m_random(random), m_ring(ring), m_stage(stage)
    {}

    bool DoBlock(uint64_t index) override
    {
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

    void OnBlockDone(uint64_t bytesDone, int percent) override
    {
        m_progress.Block(bytesDone, percent);
    }

    // A stop waits for the first block: a file shorter than one block is no test file a check
    // could confirm.
    bool MayStopBefore(uint64_t index) const override { return index > 1; }

    void BetweenBlocks() override { m_random.FillRandomBlock(m_state.m_buffer); }

    void DoTail(uint32_t tailLength) override
    {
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
    void Digest(uint32_t count)
    {
        m_state.m_capacityTest.m_md5.Update(m_state.m_buffer, count);
        Append(m_state.m_buffer, count);
    }

    // Copies bytes into slots, handing each slot to the I/O stage once it is full: the stage
    // writes a slot at a time, far fewer and larger writes than a block each.
    void Append(const uint8_t* bytes, uint32_t count)
    {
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
void WriteSlots(CBlockRing& ring, CFile& file)
{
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

// Writes one file of the set into `file`, open for writing on it; returns how its loop ended.
// The file stays open: TESTDATA.XXX is the run's hold on the drive.
LoopResult WriteTestFile(CWorkerState& state, CFile& file, CSetProgress& progress,
                         CTestRandom& random, uint32_t testSize)
{
    state.m_totalBytes = testSize;
    state.m_capacityTest.m_md5.Init();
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
    file.Write(state.m_capacityTest.m_digest, kTestHeaderSize);
    // The file counts as written only once the device holds it; a failed flush is a write
    // error like any other.
    file.SyncToDevice();
    file.DropCachedPages();
    return result;
}

}  // namespace

void TestWriteWorker(CWorkerState& state, IWorkerSink& sink)
{
    RunWorker(state, sink, WM_TEST_WRITTEN, [&state, &sink] {
        CTestRandom random;
        random.Seed(static_cast<unsigned>(std::time(nullptr)));

        const std::string first = state.m_dstPath;
        const std::vector<uint32_t> plan = state.m_capacityTest.m_testPlan;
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
        CheckTestFilesReplaceable(first, names, state.m_capacityTest.m_testDevice);
        // The hold on the drive, taken before any numbered file is touched: another run that
        // holds TESTDATA.XXX makes this open fail, and nothing has changed.
        CFile hold;
        OpenTestFile(state, hold, first, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary);
        // An earlier, larger run's numbered files would otherwise be checked with this one's.
        RemoveTestFiles(first, present, state.m_capacityTest.m_testDevice);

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
