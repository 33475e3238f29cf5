#include "captest/testwriter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/mapstore.h"
#include "captest/runfindings.h"
#include "captest/runrecord.h"
#include "captest/speedmeter.h"
#include "captest/stretchprints.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testsampler.h"
#include "captest/testset.h"
#include "platform/devicecache.h"
#include "worker/blockloop.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

using platform::CFile;
using platform::CFileException;

namespace {

// What goes on over the whole run beside the writing, on the files' writes threads, one after
// another (a file's writes begin once the file before has ended): the prints of what is
// written, the samples read back, the speed.
struct CRunWatch {
    CStretchPrinter* printer = nullptr;  // null: no prints (the benchmark's bare writer)
    CWriteSampler* sampler = nullptr;    // null: no samples
    CSpeedMeter speed;
    // Set by the stage when a sample proved a loss; the worker ends the file at its next block.
    std::atomic<bool> lossFound{false};

    // The first `onDevice` bytes of the run are on the device.
    void OnDevice(uint64_t onDevice)
    {
        if (sampler != nullptr && sampler->Advance(onDevice)) {
            lossFound = true;
        }
    }
};

// The samples' reads: each test file through the writer's own open of it where there is one
// (Windows lets no second open beside it), a file closed already through an open of its own.
class CDeviceSampleReader : public ISampleReader {
public:
    CDeviceSampleReader(const std::string& first, uint64_t device, CFile& hold)
        : m_first(first), m_device(device), m_hold(hold)
    {}

    // The file being written, number `number`.
    void SetCurrent(unsigned number, CFile& file)
    {
        m_currentNumber = number;
        m_current = &file;
    }

    void BeginRound() override
    {
        // A FUSE filesystem reads the device through the block device's cache: a sample would
        // come back from memory, intact, whatever the flash kept.
        platform::DropDeviceCacheBeneath(m_first);
    }

    uint32_t Read(unsigned number, uint64_t offset, uint8_t* buffer, uint32_t count) override
    {
        CFile* file = &m_hold;
        if (number == m_currentNumber && m_current != nullptr) {
            file = m_current;
        } else if (number != 0) {
            file = &Other(number);
        }
        return file->ReadFromDevice(offset, buffer, count);
    }

private:
    CFile& Other(unsigned number)
    {
        if (m_otherNumber != number || !m_other.IsOpen()) {
            m_other.Close();
            CFileException error;
            if (!m_other.OpenPlain(TestFilePath(m_first, number), CFile::modeRead, m_device,
                                   &error)) {
                throw error;
            }
            m_other.GoDirect();
            m_otherNumber = number;
        }
        return m_other;
    }

    const std::string m_first;
    const uint64_t m_device;
    CFile& m_hold;
    unsigned m_currentNumber = 0;
    CFile* m_current = nullptr;
    CFile m_other;  // the last closed file sampled, open for reading
    unsigned m_otherNumber = 0;
};

// The slots' readers: the I/O stage writes each slot while the digest stage, beside it, takes
// the same bytes into the file's MD5.
constexpr uint32_t kWriteReader = 0;
constexpr uint32_t kDigestReader = 1;
constexpr uint32_t kSlotReaders = 2;

// Blocks are filled in their place in a slot, so a block never straddles two.
static_assert(kSlotBytes % kBlockSize == 0, "a slot holds whole blocks");

// The worker's side of a file: it fills each block with the generator straight into its place
// in a slot and hands full slots on; the digest and the writes happen on the stages' threads,
// so the fill, the MD5 and the device each have a core's worth of time. The bytes are those
// of a fill, digest and write in turn: the header, then the first fill, whose last 16 bytes
// go unused, then one fill per block, and a tail that repeats the first bytes of the last fill.
class CTestWriter : public IBlockOperation {
public:
    CTestWriter(CTestRandom& random, CSetProgress& progress, CBlockRing& ring,
                const CIoStage& stage, const std::atomic<bool>& lossFound)
        : m_random(random),
          m_progress(progress),
          m_ring(ring),
          m_stage(stage),
          m_lossFound(lossFound)
    {}

    // Every file starts with a fresh fill, the generator carrying on from the file before.
    void Begin() { Fill(); }

    bool DoBlock(uint64_t index) override
    {
        // A proven loss ends the file here, as a stop would, though no one asked for one: the
        // first block is always written, as after a stop.
        if (index > 1 && m_lossFound) {
            return false;
        }
        if (index == 1) {
            // The placeholder; the real digest replaces it once all the data are written.
            PlaceHeader();
        }
        m_slotUsed += kBlockSize;
        if (m_slotUsed == m_ring.SlotBytes()) {
            CommitSlot();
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

    void BetweenBlocks() override { Fill(); }

    void DoTail(uint32_t tailLength) override
    {
        if (!m_headerWritten) {
            // No full block ran (a size under one block, which the plan never gives): the
            // header, and after it what fits of the fill, in place already.
            PlaceHeader();
            m_slotUsed += std::max(tailLength, kTestHeaderSize);
        } else if (tailLength > 0) {
            // The first bytes of the last fill once more, from where it lies: the last block's
            // (in the first block the two overlap: memmove), or after a stop the one made for
            // the next block, in place already.
            std::memmove(Room(), m_fill, tailLength);
            m_slotUsed += tailLength;
        }
        // The tail always runs, so the last slot always goes to the stages here.
        CommitPartialSlot();
    }

    // The set's progress posts once the file is closed with its header.
    void OnTailDone(uint64_t) override {}

    // What the slot being filled holds goes to the stages; a fill not taken by a block (a loop
    // that ended at a block, after a proven loss) is left out.
    void CommitPartialSlot()
    {
        if (m_slot != nullptr && m_slotUsed > 0) {
            CommitSlot();
        }
    }

private:
    // The next block of the sequence, in its place after what the slot holds. The file's first
    // fill starts after the header: its last 16 bytes lie where the second block goes, which
    // fills over them.
    void Fill()
    {
        uint8_t* place = Room();
        uint8_t* fill = m_headerWritten ? place : place + kTestHeaderSize;
        m_random.FillRandomBlock(fill);
        m_fill = fill;
    }

    void PlaceHeader()
    {
        std::memcpy(m_slot, kUnfinishedHeader, kTestHeaderSize);
        m_headerWritten = true;
    }

    // Where the next bytes go: after what the slot being filled holds, in a new slot when
    // there is none. Blocks and the tail never pass a slot's end (whole blocks fill a slot).
    uint8_t* Room()
    {
        if (m_slot == nullptr) {
            m_slot = m_ring.AcquireFree();
            m_slotUsed = 0;
            if (m_slot == nullptr) {
                m_stage.ThrowIfFailed();
            }
        }
        return m_slot + m_slotUsed;
    }

    // The slot goes to the digest and the writes. The last block's fill stays readable for a
    // tail: the ring hands that slot out again only kRingSlots slots later.
    void CommitSlot()
    {
        m_ring.Commit(m_slotUsed);
        m_slot = nullptr;
    }

    CTestRandom& m_random;
    CSetProgress& m_progress;
    CBlockRing& m_ring;
    const CIoStage& m_stage;
    const std::atomic<bool>& m_lossFound;
    uint8_t* m_slot = nullptr;
    uint32_t m_slotUsed = 0;
    const uint8_t* m_fill = nullptr;  // the last fill made
    bool m_headerWritten = false;
};

// The digest stage: every byte of the file after the header into its MD5, slot by slot.
void DigestSlots(CBlockRing& ring, CMD5Digest& md5)
{
    uint32_t skip = kTestHeaderSize;
    uint32_t length = 0;
    while (const uint8_t* slot = ring.AcquireFull(&length, kDigestReader)) {
        const uint32_t header = std::min(skip, length);
        md5.Update(slot + header, length - header);
        skip -= header;
        ring.Release(kDigestReader);
    }
}

// The writer's I/O stage: writes each slot in order. Every 64 MiB it starts the writeback of
// what it has just written and waits for the range before that, so the device is kept busy,
// at most about 128 MiB are ever dirty, and the progress shown is never far ahead of the
// device, without the filling and digesting waiting for each flush. Each slot is printed once
// written, here, so the fill and the digest pay nothing for it; each range the device holds
// may bring a round of samples. runOffset: the run's bytes before this file. Returns the
// bytes written.
uint64_t WriteSlots(CBlockRing& ring, CFile& file, CRunWatch& watch, uint64_t runOffset)
{
    uint64_t rangeStart = 0;
    uint64_t pendingStart = 0;
    uint64_t pendingLength = 0;
    uint64_t written = 0;
    uint32_t length = 0;
    watch.speed.StartFile();
    watch.speed.SetPosition(runOffset);
    while (const uint8_t* slot = ring.AcquireFull(&length, kWriteReader)) {
        file.Write(slot, length);
        watch.speed.Transferred(length);
        if (watch.printer != nullptr) {
            watch.printer->Feed(slot, length);
        }
        ring.Release(kWriteReader);
        written += length;
        if (written - rangeStart >= kSyncIntervalBytes) {
            file.StartWriteback(rangeStart, written - rangeStart);
            if (pendingLength != 0) {
                file.FinishWriteback(pendingStart, pendingLength);
                watch.OnDevice(runOffset + pendingStart + pendingLength);
            }
            pendingStart = rangeStart;
            pendingLength = written - rangeStart;
            rangeStart = written;
        }
    }
    return written;
}

// Whether a file's writes have ended, and with which error: the next file's writes wait for it
// (they hold it, not the file's job, which may go first).
class CWritesEnded {
public:
    void End(const CFileException* error)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            if (error != nullptr) {
                m_failed = true;
                m_error = *error;
            }
        }
        m_changed.notify_all();
    }

    // Waits for the end; throws the error it ended with.
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended; });
        if (m_failed) {
            throw m_error;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_failed = false;
    CFileException m_error;
};

// One test file on its way to the device: its ring, the digest beside the writes, and the
// writes, which begin only once the file before is whole on the device. So the device gets
// the files one after another, in order, while the worker already fills and digests the next
// one as the last slots, the header and the flush of this one go out.
class CFileJob {
public:
    // `file` is open for writing on file `number` of the set, after runOffset bytes of the
    // run; `previous`: the end of the file before (null for the first).
    CFileJob(CFile& file, unsigned number, uint64_t runOffset, CRunWatch& watch,
             CDeviceSampleReader& reader, CMD5Digest& md5, std::shared_ptr<CWritesEnded> previous)
        : m_file(file), m_md5(md5), m_ring(kRingSlots, kSlotBytes, kSlotReaders)
    {
        md5.Init();
        file.SeekTo(0);
        // Whole slots straight to the device where the filesystem allows it: no copy through
        // the page cache competes with the fill and the digest for the CPU, and what is
        // written is on the device when its write returns. The last, partial slot and the
        // header go through the cache and the flush at the end.
        file.GoDirect();
        m_writes = std::make_unique<CIoStage>(m_ring,
                                              [this, number, runOffset, previous, &watch, &reader] {
                                                  Write(number, runOffset, watch, reader, previous);
                                              });
        // The digest never fails: only the writes' error can end the ring early.
        m_digest = std::make_unique<CIoStage>(
            m_ring, [this, &md5] { DigestSlots(m_ring, md5); }, "tv-digest");
    }

    CFileJob(const CFileJob&) = delete;
    CFileJob& operator=(const CFileJob&) = delete;

    ~CFileJob()
    {
        // Ended by an error: the writes must not wait for a header that never comes.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_abandoned = true;
        }
        m_headerChanged.notify_all();
        m_digest.reset();
        m_writes.reset();
    }

    const std::shared_ptr<CWritesEnded>& Ended() const { return m_ended; }
    CBlockRing& Ring() { return m_ring; }
    const CIoStage& Writes() const { return *m_writes; }

    // After the worker's last slot: the digest completes into the outcome (digest and
    // strDigest) and goes to the writes, which end the file with it as its header.
    void Close(CWriteOutcome& outcome)
    {
        m_ring.Close();
        m_digest->Finish();
        FinishDigest(m_md5, outcome.strDigest, outcome.digest);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::memcpy(m_header, outcome.digest, kTestHeaderSize);
            m_headerReady = true;
        }
        m_headerChanged.notify_all();
    }

    // Waits until the file is whole on the device; throws the writes' error.
    void Finish() { m_writes->Finish(); }

private:
    void Write(unsigned number, uint64_t runOffset, CRunWatch& watch, CDeviceSampleReader& reader,
               const std::shared_ptr<CWritesEnded>& previous)
    {
        try {
            if (previous) {
                // The file before failed: its error ends this one too, nothing written.
                previous->Wait();
            }
            WriteFile(number, runOffset, watch, reader);
        } catch (const CFileException& e) {
            m_ended->End(&e);
            throw;
        }
        m_ended->End(nullptr);
    }

    void WriteFile(unsigned number, uint64_t runOffset, CRunWatch& watch,
                   CDeviceSampleReader& reader)
    {
        reader.SetCurrent(number, m_file);
        if (watch.printer != nullptr) {
            watch.printer->BeginFile(number);
        }
        const uint64_t written = WriteSlots(m_ring, m_file, watch, runOffset);
        uint8_t header[kTestHeaderSize];
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_headerChanged.wait(lock, [this] { return m_headerReady || m_abandoned; });
            if (!m_headerReady) {
                return;
            }
            std::memcpy(header, m_header, kTestHeaderSize);
        }
        m_file.SeekTo(0);
        m_file.Write(header, kTestHeaderSize);
        // The file counts as written only once the device holds it; a failed flush is a write
        // error like any other.
        m_file.SyncToDevice();
        m_file.DropCachedPages();
        // The final flush is part of the file's transfer: the device takes its time here.
        watch.speed.Transferred(0);
        if (watch.printer != nullptr) {
            watch.printer->EndFile(header);
        }
        // The whole file is on the device: a round may be due, now with its header final.
        watch.OnDevice(runOffset + written);
        // A numbered file is closed as soon as it is whole: the samples read it through an open
        // of their own once the next file's writes begin, and the writer's exclusive open would
        // refuse theirs. TESTDATA.XXX stays open: it is the run's hold on the drive.
        if (number != 0) {
            m_file.Close();
        }
    }

    CFile& m_file;
    CMD5Digest& m_md5;
    const std::shared_ptr<CWritesEnded> m_ended = std::make_shared<CWritesEnded>();
    CBlockRing m_ring;
    std::unique_ptr<CIoStage> m_writes;
    std::unique_ptr<CIoStage> m_digest;
    std::mutex m_mutex;
    std::condition_variable m_headerChanged;
    uint8_t m_header[kTestHeaderSize] = {};
    bool m_headerReady = false;
    bool m_abandoned = false;
};

// The worker's part of a file: fills it, block by block, into the job's ring; returns how its
// loop ended. The job's stages digest and write what it fills.
LoopResult FillFile(const CStopToken& stop, CFileJob& job, CSetProgress& progress,
                    CTestRandom& random, uint32_t testSize, const std::atomic<bool>& lossFound)
{
    CTestWriter writer(random, progress, job.Ring(), job.Writes(), lossFound);
    writer.Begin();
    const LoopResult result = RunBlockLoop(stop, testSize, writer);
    writer.CommitPartialSlot();
    return result;
}

// The drive's size, for the sentence of an early stop; what the plan was made from when the
// system cannot tell (the plan takes nine tenths of the free space).
uint64_t ClaimedBytes(const std::string& first, uint64_t planned)
{
    std::error_code error;
    const std::filesystem::space_info space =
        std::filesystem::space(std::filesystem::path(first).parent_path(), error);
    return error ? planned / 9 * 10 : static_cast<uint64_t>(space.capacity);
}

uint64_t PlanBytes(const std::vector<uint32_t>& plan)
{
    uint64_t bytes = 0;
    for (uint32_t size : plan) {
        bytes += size;
    }
    return bytes;
}

// Read and write: the samples read through the writer's own opens.
constexpr unsigned kWriteOpenFlags = CFile::modeCreate | CFile::modeReadWrite | CFile::typeBinary;

// Makes room for the job's files and takes the hold on the drive (TESTDATA.XXX, into `hold`).
// Nothing changes before every name the run writes or removes is free or a plain file of its
// own that may go: a link (symbolic or hard), FIFO, folder, device or immutable file of such a
// name ends the run untouched. Every numbered name present counts, not only the planned ones:
// the run removes them all. TESTDATA.MAP too: it goes with the old files and comes back last.
void ClearTheWay(const CWriteJob& job, CFile& hold)
{
    const std::string& first = job.path;
    RequireTestFilePath(first);
    CheckFolderDevice(job.device, first);
    const std::vector<unsigned> present = NumberedFilesPresent(first);
    std::vector<unsigned> names(present);
    for (unsigned i = 0; i < job.plan.size(); ++i) {
        names.push_back(i);
    }
    CheckTestFilesReplaceable(first, names, job.device);
    CFileException mapError;
    if (!platform::CheckReplaceableOrAbsent(MapFilePath(first), job.device, &mapError)) {
        throw mapError;
    }
    // The hold on the drive, taken before any numbered file is touched: another run that
    // holds TESTDATA.XXX makes this open fail, and nothing has changed.
    OpenTestFile(job.device, hold, first, kWriteOpenFlags);
    // An earlier, larger run's numbered files would otherwise be checked with this one's,
    // and its map would stand beside files it does not describe.
    // From here on the drive's old files go: the record of the Copy that made them with them.
    ForgetRun(job.identity);
    RemoveTestFiles(first, present, job.device);
    if (!platform::RemovePlainFile(MapFilePath(first), job.device, &mapError)) {
        throw mapError;
    }
}

// What the samples found stands even where an error ends the run after them: a drive that
// wraps overwrites its filesystem's own tables too, and the last flush may fail.
// The prints go with them, for the picture of what was written: the map takes them again once
// the files are whole.
void NoteSamples(CWriteFindings& findings, const CRunWatch& watch, const CWriteSampler& sampler,
                 const CStretchPrinter& printer, const std::string& first, uint64_t setBytes)
{
    findings.speed = watch.speed.Speed();
    findings.samplesRead = sampler.SamplesRead();
    if (sampler.LossFound()) {
        const CEarlyLoss& loss = sampler.Loss();
        findings.prints = printer.Prints();
        findings.prints.writeSpeed = watch.speed.Profile();
        findings.sampled = sampler.Sampled();
        findings.stoppedEarly = true;
        findings.earlyAt = loss.at;
        findings.earlyFinding = loss.finding;
        findings.holdsBytes = loss.holdsBytes;
        findings.earlyLine = FormatEarlyFailure(loss.at, loss.finding, loss.holdsBytes,
                                                ClaimedBytes(first, setBytes));
    }
}

// The files of the plan, one after another: the worker fills each while the one before still
// goes to the device. Ends at a stop or a proven loss, with the file being written complete.
class CSetWriter {
public:
    CSetWriter(const CWriteJob& job, CWriteOutcome& outcome, const CStopToken& stop,
               CSetProgress& progress, CRunWatch& watch, CDeviceSampleReader& reader, CFile& hold,
               unsigned seed)
        : m_job(job),
          m_outcome(outcome),
          m_stop(stop),
          m_progress(progress),
          m_watch(watch),
          m_reader(reader),
          m_hold(hold)
    {
        m_random.Seed(seed);
    }

    void Run()
    {
        const std::vector<uint32_t>& plan = m_job.plan;
        uint64_t runOffset = 0;
        for (unsigned i = 0; i < plan.size(); ++i) {
            if (i > 0 && StopRequested(m_stop)) {
                m_outcome.stopped = true;
                break;
            }
            if (i > 0 && m_watch.lossFound) {
                break;
            }
            const LoopResult result = WriteFile(i, runOffset);
            runOffset += result.bytesDone;
            if (result.end != LoopEnd::Completed) {
                m_outcome.stopped = result.end == LoopEnd::Stopped;
                break;
            }
        }
        if (m_previous) {
            FinishPrevious();
        }
    }

private:
    // Numbered files take turns between two opens: one is still being written while the next
    // is filled. Each job closes its own once the file is whole.
    LoopResult WriteFile(unsigned number, uint64_t runOffset)
    {
        CFile& file = number == 0 ? m_hold : number % 2 == 1 ? m_odd : m_even;
        if (number > 0) {
            OpenTestFile(m_job.device, file, TestFilePath(m_job.path, number), kWriteOpenFlags);
        }
        m_current = std::make_unique<CFileJob>(file, number, runOffset, m_watch, m_reader, m_md5,
                                               m_previous ? m_previous->Ended() : nullptr);
        const uint32_t size = m_job.plan[number];
        m_outcome.lastFileBytes = size;
        const LoopResult result =
            FillFile(m_stop, *m_current, m_progress, m_random, size, m_watch.lossFound);
        m_current->Close(m_outcome);
        m_progress.FileDone(result.bytesDone, 0, result.end == LoopEnd::Completed);
        if (m_previous) {
            FinishPrevious();
        }
        m_previous = std::move(m_current);
        return result;
    }

    void FinishPrevious()
    {
        m_previous->Finish();
        m_previous.reset();
    }

    const CWriteJob& m_job;
    CWriteOutcome& m_outcome;
    const CStopToken& m_stop;
    CSetProgress& m_progress;
    CRunWatch& m_watch;
    CDeviceSampleReader& m_reader;
    CFile& m_hold;
    CTestRandom m_random;
    CMD5Digest m_md5;
    CFile m_odd;
    CFile m_even;
    std::unique_ptr<CFileJob> m_previous;
    // Declared last, so it goes first, while the job before it still lives.
    std::unique_ptr<CFileJob> m_current;
};

// Last, once every file is whole: a map never describes files still to come.
void StoreMap(const CWriteJob& job, CWriteFindings& findings, const CStretchPrinter& printer,
              const CRunWatch& watch)
{
    findings.prints = printer.Prints();
    findings.prints.writeSpeed = watch.speed.Profile();
    const std::vector<uint8_t> map = WriteMap(findings.prints);
    findings.driveMapProblem = StoreMapOnDrive(job.path, job.device, map);
    findings.cacheMapProblem =
        StoreMapInCache(MapCachePath(findings.prints.files.front().header), map);
    // The files are whole: a Compare that finds less on the drive knows the drive lost it.
    RecordRun(job.identity, findings.prints);
}

void WriteTestSet(const CWriteJob& job, CWriteOutcome& outcome, CTestProgress& shown,
                  const CWorkerContext& context)
{
    const unsigned seed = static_cast<unsigned>(std::time(nullptr));
    CFile hold;
    ClearTheWay(job, hold);

    const uint64_t setBytes = PlanBytes(job.plan);
    CStretchPrinter printer(setBytes);
    CDeviceSampleReader reader(job.path, job.device, hold);
    CWriteSampler sampler(printer, reader, seed);
    CRunWatch watch;
    if (job.extras != WriterExtras::None) {
        watch.printer = &printer;
    }
    if (job.extras == WriterExtras::PrintsAndSamples) {
        watch.sampler = &sampler;
    }
    CSetProgress progress(shown, context.sink, setBytes, job.plan.size() == 1);
    try {
        CSetWriter(job, outcome, context.stop, progress, watch, reader, hold, seed).Run();
    } catch (const CFileException&) {
        NoteSamples(outcome.findings, watch, sampler, printer, job.path, setBytes);
        throw;
    }
    NoteSamples(outcome.findings, watch, sampler, printer, job.path, setBytes);
    CheckRunStayedOnDrive(job.device, job.path, "written");
    if (watch.printer != nullptr) {
        StoreMap(job, outcome.findings, printer, watch);
    }
}

}  // namespace

void TestWriteWorker(const CWriteJob& job, CWriteOutcome& outcome, CTestProgress& progress,
                     const CWorkerContext& context)
{
    outcome = CWriteOutcome();
    outcome.ran = true;
    RunWorker(
        context, WM_TEST_WRITTEN,
        [&job, &outcome, &progress, &context] { WriteTestSet(job, outcome, progress, context); },
        {}, &outcome.error);
}
