#include "captest/testverifier.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "captest/lossmap.h"
#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/runrecord.h"
#include "captest/speedmeter.h"
#include "captest/stretchprints.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testset.h"
#include "platform/devicecache.h"
#include "platform/threadname.h"
#include "worker/blockloop.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

using platform::CFile;
using platform::CFileException;

namespace {

// One file of the set as its check left it.
struct CFileCheck {
    bool handedOut = false;  // read, or passed as missing, by this check
    CTestFileResult result;
    LoopEnd end = LoopEnd::Completed;
    uint32_t size = 0;                     // the bytes the check meant to read
    uint64_t bytesRead = 0;                // really read, header included
    uint8_t header[kTestHeaderSize] = {};  // as read
    uint8_t digest[16] = {};               // of the bytes read behind the header
    std::string strDigest;
    bool fromMemory = false;  // a cache beneath it could not be dropped
    CLossMap losses;          // the map's findings for its stretches
    // Where the file starts in the run, as its map places it; -1 without a map, and then its
    // reads count in no speed along the run.
    int64_t runOffset = -1;
    LostWrite lost = LostWrite::None;
};

// A thread's share of the check: one file at a time, with its own read-ahead, digest and map
// checker (both hold the state of the file being read).
struct CLane {
    unsigned number = 0;  // its lane of the progress
    CMD5Digest md5;
    std::unique_ptr<CStretchChecker> checker;  // null without a map
    CLossMap* losses = nullptr;                // where the checker's findings go
    CFile file;          // the numbered file it reads (TESTDATA.XXX is read through the hold)
    unsigned index = 0;  // the file it has
    // A file before its own failed: the check ends with that error, so this file is given up
    // at its next block.
    std::atomic<bool> giveUp{false};
};

// Times the reads of one file while it lives, on the I/O stage's thread.
class CFileTiming {
public:
    explicit CFileTiming(CSetSpeedMeter& meter) : m_meter(meter) { m_meter.StartFile(); }
    ~CFileTiming() { m_meter.EndFile(); }
    CFileTiming(const CFileTiming&) = delete;
    CFileTiming& operator=(const CFileTiming&) = delete;

private:
    CSetSpeedMeter& m_meter;
};

// The verifier's I/O stage: reads the file's first `size` bytes ahead, a slot at a time. Each
// read asks for a whole slot, so reads stay aligned for direct I/O up to the file's end.
// Its reads are timed here, on the stage's thread, from the start of the first to the end of
// the last: the device sets that pace, unless the digests are slower than the drive (a ring
// that stays full makes the stage wait for them).
void ReadSlots(CBlockRing& ring, CFile& file, uint32_t size, CSetSpeedMeter& meter,
               int64_t runOffset)
{
    const CFileTiming timing(meter);
    uint64_t done = 0;
    while (done < size) {
        uint8_t* slot = ring.AcquireFree();
        if (slot == nullptr) {
            return;  // the worker has all it wants
        }
        const uint32_t got = file.Read(slot, ring.SlotBytes());
        if (runOffset >= 0) {
            meter.TransferredAt(static_cast<uint64_t>(runOffset) + done, got);
        } else {
            meter.Transferred(got);
        }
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
    // copyEnded: the file was left whole by a Copy this computer recorded, so the placeholder
    // is a write the drive lost, and the rest of the file is still worth mapping.
    CTestVerifier(CLane& lane, CSetProgress& progress, CBlockRing& ring, const CIoStage& stage,
                  uint8_t header[kTestHeaderSize], bool copyEnded)
        : m_lane(lane),
          m_progress(progress),
          m_ring(ring),
          m_stage(stage),
          m_header(header),
          m_copyEnded(copyEnded)
    {}

    bool DoBlock(uint64_t index) override
    {
        if (m_lane.giveUp) {
            return false;
        }
        Take(kBlockSize);
        // The first block holds the header: a file its writer never finished ends the check.
        if (index == 1 && HeaderRead() &&
            std::memcmp(m_header, kUnfinishedHeader, kTestHeaderSize) == 0) {
            m_unfinished = true;
            return m_copyEnded;
        }
        return true;
    }

    // The bytes really read, not the loop's count: a file that shrank adds no more.
    void OnBlockDone(uint64_t, int percent) override
    {
        m_progress.Block(m_bytesRead, percent, m_lane.number);
    }

    void DoTail(uint32_t tailLength) override { Take(tailLength); }

    void OnTailDone(uint64_t) override {}

    uint64_t BytesRead() const { return m_bytesRead; }
    bool HeaderRead() const { return m_headerBytes == kTestHeaderSize; }
    bool Unfinished() const { return m_unfinished; }

private:
    // The next `count` bytes of the file from the read-ahead: the first 16 of the file go to
    // the header, all later ones into the digest. Only bytes really read count: a file that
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
        if (m_lane.checker) {
            m_lane.checker->Feed(bytes, count);  // header included: it is the first stretch's
        }
        if (m_headerBytes < kTestHeaderSize) {
            const uint32_t n = std::min(count, kTestHeaderSize - m_headerBytes);
            std::memcpy(m_header + m_headerBytes, bytes, n);
            m_headerBytes += n;
            m_bytesRead += n;
            bytes += n;
            count -= n;
        }
        m_lane.md5.Update(bytes, count);
        m_bytesRead += count;
    }

    CLane& m_lane;
    CSetProgress& m_progress;
    CBlockRing& m_ring;
    const CIoStage& m_stage;
    uint8_t* m_header;
    const uint8_t* m_slot = nullptr;
    uint32_t m_slotLength = 0;
    uint32_t m_slotUsed = 0;
    uint32_t m_headerBytes = 0;
    uint64_t m_bytesRead = 0;
    const bool m_copyEnded;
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

// What the check says of a file that is no finished test file when nothing on this computer
// shows that a Copy finished it: both causes, and the run that tells them apart.
constexpr const char* kWhichCauseText = "Run Copy again and let it end: Compare then tells which";
constexpr const char* kLostWritesCauseText =
    "the drive lost what was written to it last (some fake drives keep the newest writes in "
    "their own memory and lose them when unplugged)";

// Reads one file of the set back from `file`, open for reading on it, into `check`: whether
// it is intact, its header and digest, how much of it was really read (the file's length only
// when the check was neither stopped nor cut short). The file stays open, as for the writer.
// The lane's checker, if any, is fed every byte read; `meter` times the reads. `recorded`:
// the file as the drive's last Copy left it, where this computer recorded that Copy's end
// (null otherwise); a file short of it is a write the drive lost (check.lost), not an error.
void VerifyTestFile(const CStopToken& stop, CFile& file, CLane& lane, CSetProgress& progress,
                    CSetSpeedMeter& meter, CFileCheck& check, const CRecordedFile* recorded)
{
    const std::string& path = file.GetFilePath();
    // A file just written is otherwise read back from memory, and a drive that lost the data
    // would pass. Flush what is still dirty (only clean pages can be dropped), drop the file's
    // pages, and every read below reaches the device.
    file.SyncToDevice();
    file.DropCachedPages();
    // A FUSE filesystem's process reads the device through the device's own cache, which the
    // file's calls above never reach.
    if (platform::DropDeviceCacheBeneath(path) == platform::DeviceCache::Unsure) {
        check.fromMemory = true;
    }
    // Straight from the device where the filesystem allows it: no copy through the page cache
    // competes with the digest for the CPU.
    file.GoDirect();

    const uint64_t length = file.GetLength();
    check.result.name = std::filesystem::path(path).filename().string();
    check.result.size = length;
    // The writer never makes a file under one block; a shorter one (16 bytes holding the
    // digest of nothing would match) cannot show that the drive keeps anything.
    if (length < kMinTestSize && recorded != nullptr) {
        check.lost = LostWrite::Short;
        return;
    }
    if (length < kMinTestSize) {
        throw NotATestFile(path, "is not a valid test file: " + std::to_string(length) +
                                     " bytes, shorter than one block (32,768 bytes): Copy did "
                                     "not write it, or " +
                                     kLostWritesCauseText + ". " + kWhichCauseText);
    }
    // A longer file is not one of ours; reading its first 4 GiB - 1 bytes cannot make it pass,
    // since the whole file is never read.
    check.size =
        static_cast<uint32_t>(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
    lane.md5.Init();
    file.SeekTo(0);

    CBlockRing ring(kRingSlots, kSlotBytes);
    CIoStage stage(
        ring, [&ring, &file, size = check.size, &meter, at = check.runOffset] {
            ReadSlots(ring, file, size, meter, at);
        });
    CTestVerifier verifier(lane, progress, ring, stage, check.header, recorded != nullptr);
    const LoopResult result = RunBlockLoop(stop, check.size, verifier);
    // A stopped check leaves read-ahead behind: the stage ends at its next slot.
    ring.Abort();
    stage.Finish();
    if (verifier.Unfinished() && recorded == nullptr) {
        throw NotATestFile(path, std::string("was not finished: the run that wrote it was cut "
                                             "off, or ") +
                                     kLostWritesCauseText + ". " + kWhichCauseText);
    }

    FinishDigest(lane.md5, check.strDigest, check.digest);
    check.end = result.end;
    check.bytesRead = verifier.BytesRead();
    check.result.intact = result.end == LoopEnd::Completed && verifier.HeaderRead() &&
                          verifier.BytesRead() == length &&
                          std::memcmp(check.digest, check.header, sizeof check.digest) == 0;
    if (verifier.Unfinished()) {
        check.lost = LostWrite::Unfinished;
        check.result.intact = false;
    } else if (recorded != nullptr && length < recorded->size && check.end != LoopEnd::Stopped) {
        check.lost = LostWrite::Shorter;
        check.result.intact = false;
    }
}

// The files of the set, read back two at a time where there are several: each of two lanes
// (the worker's thread and one more) takes the next file in number order whenever it is free
// and reads it whole through its own open, so the digests of two files share the work of the
// CPU, which is slower than a fast drive. With a single file present, the worker's thread
// alone reads it: a second lane would have nothing to do.
// What each file gave is kept by its number, so the results stand in file order whatever the
// order the files end in. A stop ends both files at a block boundary and hands out no more. An
// error in a file ends the check with it; a lane on an earlier file reads on, and its own
// error, if any, is the one that stands: the first in file order, so the error does not depend
// on which lane got there first.
class CSetReader {
public:
    // record: the drive's last Copy as this computer recorded it, where it is of these files.
    CSetReader(const CStopToken& stop, uint64_t device, CFile& hold,
               const std::vector<std::optional<std::string>>& paths, CSetProgress& progress,
               const CRunPrints* map, const CRunRecord* record)
        : m_stop(stop),
          m_device(device),
          m_hold(hold),
          m_paths(paths),
          m_progress(progress),
          m_record(record),
          m_map(map),
          m_files(paths.size())
    {
        const auto present = std::count_if(paths.begin(), paths.end(),
                                           [](const auto& path) { return path.has_value(); });
        m_laneCount = present > 1 ? 2 : 1;
        for (unsigned l = 0; l < m_laneCount; ++l) {
            CLane& lane = m_lanes[l];
            lane.number = l;
            if (map != nullptr) {
                lane.checker = std::make_unique<CStretchChecker>(*map);
                lane.checker->SetSink([&lane](uint64_t, uint64_t runOffset, uint64_t length,
                                              const CStretchFinding& finding) {
                    lane.losses->Add(runOffset, length, finding);
                });
            }
        }
    }

    // Reads the files; returns once every lane has ended (its thread joined).
    void Run()
    {
        // Both lanes take their first file before either starts: the first two files are
        // under way together from the start, whichever thread runs first.
        const bool first = Claim(m_lanes[0]);
        std::thread helper;
        if (m_laneCount == 2 && Claim(m_lanes[1])) {
            helper = std::thread([this] {
                platform::NameThisThread("tv-lane");
                RunLane(m_lanes[1], true);
            });
        }
        RunLane(m_lanes[0], first);
        if (helper.joinable()) {
            helper.join();
        }
    }

    const std::vector<CFileCheck>& Files() const { return m_files; }
    // A stop ended a file, or came before the next one was handed out.
    bool Stopped() const
    {
        return m_stopped || std::any_of(m_files.begin(), m_files.end(), [](const CFileCheck& f) {
                   return f.handedOut && f.end == LoopEnd::Stopped;
               });
    }
    // The error the check ends with (null when none), and the file it came from.
    std::exception_ptr Error() const { return m_error; }
    unsigned ErrorIndex() const { return m_errorIndex; }
    CRunSpeed Speed() const { return m_meter.Speed(); }
    CSpeedProfile SpeedAlongTheRun() const { return m_meter.Profile(); }

    // The map of all the files read, in file order, with the map's files past the highest
    // number present lost as well (only with a map).
    CLossMap Losses(const CRunPrints& map)
    {
        CLossMap losses;
        for (const CFileCheck& check : m_files) {
            losses.Append(check.losses);
        }
        CLane& lane = m_lanes[0];
        lane.losses = &losses;
        for (const CPrintedFile& file : map.files) {
            if (file.number >= m_files.size()) {
                lane.checker->MissingFile(file.number);
            }
        }
        return losses;
    }

private:
    // Whatever leaves a lane's thread ends the whole program: an error ends the lane, and
    // the check.
    void RunLane(CLane& lane, bool claimed)
    {
        try {
            while (claimed) {
                CheckFile(lane);
                claimed = m_files[lane.index].end != LoopEnd::Stopped && Claim(lane);
            }
        } catch (...) {
            Fail(lane.index, std::current_exception());
        }
    }

    void CheckFile(CLane& lane)
    {
        const unsigned index = lane.index;
        CFileCheck& check = m_files[index];
        CFile& file = index == 0 ? m_hold : lane.file;
        if (index > 0) {
            OpenTestFile(m_device, file, *m_paths[index], CFile::modeRead);
        }
        lane.losses = &check.losses;
        if (lane.checker) {
            lane.checker->BeginFile(index);
        }
        if (m_map != nullptr && index < m_map->files.size()) {
            check.runOffset = static_cast<int64_t>(m_map->files[index].runOffset);
        }
        VerifyTestFile(m_stop, file, lane, m_progress, m_meter, check, Recorded(index));
        if (index > 0) {
            file.Close();
        }
        // What was read, not the file's length: a stopped check must not count the rest.
        m_progress.FileDone(check.bytesRead, lane.number, check.end != LoopEnd::Stopped);
        if (check.end != LoopEnd::Stopped && lane.checker) {
            lane.checker->EndFile();  // a file cut short: the rest of it is lost
        }
    }

    // The next file for `lane`, passing the missing ones before it; false when none is left,
    // after an error, or once a stop is asked for (TESTDATA.XXX is always read).
    bool Claim(CLane& lane)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_error && m_next < m_paths.size()) {
            const unsigned index = m_next;
            CFileCheck& check = m_files[index];
            if (!m_paths[index]) {
                ++m_next;
                check.handedOut = true;
                check.result.name = TestFileName(index);
                check.result.missing = true;
                if (Recorded(index) != nullptr) {
                    check.lost = LostWrite::Gone;
                }
                if (lane.checker) {
                    lane.losses = &check.losses;
                    lane.checker->MissingFile(index);
                }
                continue;
            }
            if (index > 0 && StopRequested(m_stop)) {
                m_stopped = true;
                return false;
            }
            ++m_next;
            check.handedOut = true;
            lane.index = index;
            return true;
        }
        return false;
    }

    const CRecordedFile* Recorded(unsigned index) const
    {
        return m_record != nullptr && index < m_record->files.size() ? &m_record->files[index]
                                                                     : nullptr;
    }

    // File `index` failed: the first failure in file order stands, and a lane on a later file
    // gives it up.
    void Fail(unsigned index, std::exception_ptr error)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_error || index < m_errorIndex) {
            m_error = std::move(error);
            m_errorIndex = index;
        }
        for (unsigned l = 0; l < m_laneCount; ++l) {
            if (m_lanes[l].index > m_errorIndex) {
                m_lanes[l].giveUp = true;
            }
        }
    }

    const CStopToken& m_stop;
    const uint64_t m_device;
    CFile& m_hold;
    const std::vector<std::optional<std::string>>& m_paths;
    CSetProgress& m_progress;
    const CRunRecord* m_record;
    const CRunPrints* m_map;  // the run's map, where one fits the files; null otherwise
    CSetSpeedMeter m_meter;
    CLane m_lanes[2];
    unsigned m_laneCount = 1;
    // Each file's entry is written by the lane that has it, and read once the lanes have ended.
    std::vector<CFileCheck> m_files;

    std::mutex m_mutex;   // guards what follows
    unsigned m_next = 0;  // the next file to hand out
    bool m_stopped = false;
    std::exception_ptr m_error;
    unsigned m_errorIndex = 0;
};

// A file of the set as it stands before it is read: its length and header, read through the
// cache (its check drops the cached pages before it reads the file from the device).
void ReadHeader(CFile& file, CFileSeen& seen)
{
    seen.size = file.GetLength();
    file.SeekTo(0);
    // A file shorter than a header leaves zeros behind; its check refuses it anyway.
    file.Read(seen.header, kTestHeaderSize);
}

// The files of the set as the map is matched with them. TESTDATA.XXX is read through `hold`,
// which no second open may share.
std::vector<CFileSeen> SeeFiles(uint64_t device, CFile& hold,
                                const std::vector<std::optional<std::string>>& paths)
{
    std::vector<CFileSeen> seen(paths.size());
    for (unsigned i = 0; i < paths.size(); ++i) {
        seen[i].number = i;
        if (!paths[i]) {
            continue;
        }
        if (i == 0) {
            seen[i].present = true;
            ReadHeader(hold, seen[i]);
            continue;
        }
        // One that cannot be opened as a test file ends the check when its turn comes, with the
        // open's own error; until then it is left out.
        CFile file;
        CFileException error;
        if (file.OpenPlain(*paths[i], CFile::modeRead, device, &error)) {
            seen[i].present = true;
            ReadHeader(file, seen[i]);
        }
    }
    return seen;
}

// The map at path, opened as the test files are (a plain file of filesystem `device`, 0: any;
// never through a link, never waiting on a FIFO) and read no further than one byte past the
// longest map, which is enough to refuse a longer file.
CMapRead ReadMapFile(const std::string& path, uint64_t device)
{
    CFile file;
    CFileException error;
    if (!file.OpenPlain(path, CFile::modeRead, device, &error)) {
        if (error.m_errno == ENOENT) {
            return MissingMap("there is none");
        }
        // In the middle of a sentence: "There is a symbolic link..." goes lower case.
        std::string reason = error.ReasonText();
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return MissingMap("it could not be opened: " + reason);
    }
    try {
        const uint64_t length = file.GetLength();
        if (length > kMaxMapBytes) {
            return MapTooLong(length);
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(length) + 1);
        size_t got = 0;
        while (got < bytes.size()) {
            const uint32_t n =
                file.Read(bytes.data() + got,
                          static_cast<uint32_t>(std::min<size_t>(bytes.size() - got, kSlotBytes)));
            if (n == 0) {
                break;  // its end, sooner where it shrank meanwhile
            }
            got += n;
        }
        // One byte more than its length, where it grew meanwhile: a map is never read further.
        return got > kMaxMapBytes ? MapTooLong(std::max<uint64_t>(got, file.GetLength()))
                                  : ReadMap(bytes.data(), got);
    } catch (const CFileException& e) {
        return MissingMap("it could not be read: " + e.ReasonText());
    }
}

constexpr const char* kDriveMapText = "TESTDATA.MAP on the drive";
constexpr const char* kCacheMapText = "its copy in the cache folder";

// The map of the files seen: TESTDATA.MAP beside them, else the copy the writer left in the
// user's cache folder, under the name TESTDATA.XXX's header gives. Sets `source` to the one
// used; `reason` to why neither fits when none does.
CMapRead FindMap(uint64_t device, const std::string& first, const std::vector<CFileSeen>& seen,
                 std::string* source, std::string* reason)
{
    CMapRead onDrive = ReadMapFile(MapFilePath(first), device);
    CheckMapFitsFiles(onDrive, seen);
    if (onDrive.problem == MapProblem::None) {
        *source = "drive";
        return onDrive;
    }
    const std::string cachePath = MapCachePath(seen.front().header);
    CMapRead inCache =
        cachePath.empty() ? MissingMap("there is no cache folder") : ReadMapFile(cachePath, 0);
    CheckMapFitsFiles(inCache, seen);
    if (inCache.problem == MapProblem::None) {
        *source = "cache";
        return inCache;
    }
    *reason = std::string(kDriveMapText) + ": " + onDrive.reason + "; " + kCacheMapText + ": " +
              inCache.reason + ".";
    return inCache;
}

// Whether the drive's recorded last Copy made the files seen: none lies past its files, and
// TESTDATA.XXX, if there, holds the header that Copy gave it, or still the placeholder (a
// drive that lost the header's write), or is too short to hold one. A whole file of another
// run under that name means the record is of files since replaced from elsewhere.
bool RecordFitsFiles(const CRunRecord& record, const std::vector<CFileSeen>& seen)
{
    if (seen.size() > record.files.size()) {
        return false;
    }
    const CFileSeen& first = seen.front();
    return !first.present || first.size < kTestHeaderSize ||
           std::memcmp(first.header, record.files.front().header, kTestHeaderSize) == 0 ||
           std::memcmp(first.header, kUnfinishedHeader, kTestHeaderSize) == 0;
}

// The verdict's facts of a file lost with all it held: TESTDATA.XXX gone from a drive whose
// last Copy this computer recorded.
void NoteFirstFileGone(CCheckOutcome& outcome, const CRunRecord& record)
{
    CCheckFindings& checked = outcome.findings;
    CTestFileResult gone;
    gone.name = TestFileName(0);
    gone.missing = true;
    outcome.results.push_back(gone);
    checked.lost = LostWrite::Gone;
    checked.lostName = gone.name;
    checked.writtenSize = record.files.front().size;
}

// After a check that read every file present: the files that the run's map or the drive's
// recorded last Copy name past the highest one present are gone as well (a check never passes
// on part of a run), and the first file, in number order, that came back short of what that
// Copy left whole is noted for the verdict.
void NoteFilesPastTheLast(CCheckOutcome& outcome, const std::vector<CFileCheck>& files,
                          const CRunPrints* map, const CRunRecord* record)
{
    CCheckFindings& checked = outcome.findings;
    size_t count = files.size();
    count = std::max(count, map != nullptr ? map->files.size() : 0);
    count = std::max(count, record != nullptr ? record->files.size() : 0);
    for (size_t i = files.size(); i < count; ++i) {
        CTestFileResult gone;
        gone.name = TestFileName(static_cast<unsigned>(i));
        gone.missing = true;
        outcome.results.push_back(gone);
    }
    if (record == nullptr) {
        return;
    }
    for (size_t i = 0; i < record->files.size(); ++i) {
        const LostWrite lost = i < files.size() ? files[i].lost : LostWrite::Gone;
        if (lost != LostWrite::None) {
            checked.lost = lost;
            checked.lostName = TestFileName(static_cast<unsigned>(i));
            checked.lostSize = i < files.size() ? files[i].result.size : 0;
            checked.writtenSize = record->files[i].size;
            return;
        }
    }
}

// The set of files a check reads: TESTDATA.XXX and every number up to the highest present. A
// number missing below it is a file the drive lost (or someone removed), which fails the
// check; it stands as nullopt. `setBytes` gets what the files present hold.
std::vector<std::optional<std::string>> SetPaths(const std::string& first, uint64_t& setBytes)
{
    const std::vector<unsigned> present = NumberedFilesPresent(first);
    const unsigned highest =
        present.empty() ? 0 : *std::max_element(present.begin(), present.end());
    std::vector<std::optional<std::string>> paths{first};
    setBytes = SizeForProgress(first).value_or(0);
    for (unsigned i = 1; i <= highest; ++i) {
        const std::string path = TestFilePath(first, i);
        const std::optional<uint64_t> size = SizeForProgress(path);
        paths.push_back(size ? std::optional<std::string>(path) : std::nullopt);
        setBytes += size.value_or(0);
    }
    return paths;
}

// Opens TESTDATA.XXX as the check's hold on the drive, as for the writer: no Copy may rewrite
// the set while it is read. False when it is gone from a drive whose last Copy is recorded:
// the outcome then says so and there is nothing to read.
bool TakeHold(const CCheckJob& job, const std::optional<CRunRecord>& record, CFile& hold,
              CCheckOutcome& outcome)
{
    CFileException openError;
    if (hold.OpenPlain(job.path, CFile::modeRead, job.device, &openError)) {
        return true;
    }
    if (openError.m_errno == ENOENT && record) {
        NoteFirstFileGone(outcome, *record);
        return false;
    }
    // Most often Compare before any Copy: say what to do, not only what failed.
    if (openError.m_errno == ENOENT) {
        openError.m_reason = openError.ReasonText() + ". " + kNoTestFileText;
    }
    throw openError;
}

// The results in file order into the outcome, up to the file that failed if one did; each
// file's header as read goes to the findings and to `seen`. Returns the last file read.
const CFileCheck* TakeResults(const CSetReader& reader, std::vector<CFileSeen>& seen,
                              CCheckOutcome& outcome)
{
    CCheckFindings& checked = outcome.findings;
    const std::vector<CFileCheck>& files = reader.Files();
    const unsigned end = reader.Error() ? reader.ErrorIndex() : static_cast<unsigned>(files.size());
    const CFileCheck* last = nullptr;
    for (unsigned i = 0; i < end && files[i].handedOut; ++i) {
        const CFileCheck& file = files[i];
        outcome.results.push_back(file.result);
        outcome.totalSize += file.result.size;
        outcome.fromMemory = outcome.fromMemory || file.fromMemory;
        checked.fileHeaders.emplace_back();
        if (file.result.missing) {
            continue;
        }
        last = &file;
        if (file.end == LoopEnd::Stopped) {
            continue;
        }
        checked.fileHeaders.back().read = true;
        std::memcpy(checked.fileHeaders.back().bytes, file.header, kTestHeaderSize);
        // Now known: whether the file is whole, and its header as read from the device.
        seen[i].selfConsistent = file.result.intact;
        std::memcpy(seen[i].header, file.header, kTestHeaderSize);
        if (i == 0) {
            checked.headerRead = true;
            std::memcpy(checked.header, file.header, kTestHeaderSize);
        }
    }
    return last;
}

// After a check that read its files to the end with a map that fits them: the losses the map
// shows, unless the files as read contradict it. Only ever explains the verdict.
void TakeLossMap(CSetReader& reader, const CMapRead& map, const std::string& mapSource,
                 const std::vector<CFileSeen>& seen, CCheckFindings& checked)
{
    CLossMap losses = reader.Losses(map.run);
    // The files as read may show what their headers did not: one that is whole but holds
    // a header the map does not know is of another run, and so is the map's every finding;
    // a map that finds damage in a file that is whole holds prints of other data.
    CMapRead fits;
    fits.run.files = map.run.files;
    CheckMapFitsFiles(fits, seen);
    CheckMapFindings(fits, losses, seen);
    if (fits.problem != MapProblem::None) {
        checked.mapReason = std::string(mapSource == "drive" ? kDriveMapText : kCacheMapText) +
                            ": " + fits.reason + ".";
        return;
    }
    checked.mapUsed = true;
    checked.mapSource = mapSource;
    checked.readSpeed = reader.SpeedAlongTheRun();
    checked.writeSpeed = map.run.writeSpeed;
    checked.summary = SummarizeLosses(losses);
    checked.map = std::move(losses);
}

void CheckTestSet(const CCheckJob& job, CCheckOutcome& outcome, CTestProgress& shown,
                  const CWorkerContext& context)
{
    const std::string& first = job.path;
    CCheckFindings& checked = outcome.findings;
    RequireTestFilePath(first);
    CheckFolderDevice(job.device, first);
    // What this computer knows of the drive's last Copy: files it left whole that are gone
    // or short now were lost by the drive, not left by a run that was cut off.
    const std::optional<CRunRecord> record = ReadRunRecord(job.identity);
    CFile hold;
    if (!TakeHold(job, record, hold, outcome)) {
        return;
    }
    uint64_t setBytes = 0;
    const std::vector<std::optional<std::string>> paths = SetPaths(first, setBytes);

    // The map of the run, if one fits the files, and the losses found with it as the files
    // are read. It only ever explains the verdict, which stays the digests'.
    std::vector<CFileSeen> seen = SeeFiles(job.device, hold, paths);
    std::string mapSource;
    const CMapRead map = FindMap(job.device, first, seen, &mapSource, &checked.mapReason);
    const bool mapped = map.problem == MapProblem::None;
    const CRunRecord* ended = record && RecordFitsFiles(*record, seen) ? &*record : nullptr;

    CSetProgress progress(shown, context.sink, setBytes, paths.size() == 1);
    CSetReader reader(context.stop, job.device, hold, paths, progress, mapped ? &map.run : nullptr,
                      ended);
    reader.Run();

    const CFileCheck* last = TakeResults(reader, seen, outcome);
    if (reader.Error()) {
        std::rethrow_exception(reader.Error());
    }
    if (!reader.Stopped()) {
        NoteFilesPastTheLast(outcome, reader.Files(), mapped ? &map.run : nullptr, ended);
    }
    // The last file in number order leaves its figures, whichever lane ended last.
    outcome.lastFileBytes = last->size;
    std::memcpy(outcome.storedDigest, last->header, kTestHeaderSize);
    std::memcpy(outcome.digest, last->digest, sizeof outcome.digest);
    outcome.strDigest = last->strDigest;
    outcome.stopped = reader.Stopped();
    checked.speed = reader.Speed();
    CheckRunStayedOnDrive(job.device, first, "read");

    if (!mapped) {
        return;
    }
    if (outcome.stopped) {
        checked.mapReason = "The check was stopped before its end.";
        return;
    }
    TakeLossMap(reader, map, mapSource, seen, checked);
}

}  // namespace

void TestVerifyWorker(const CCheckJob& job, CCheckOutcome& outcome, CTestProgress& progress,
                      const CWorkerContext& context)
{
    outcome = CCheckOutcome();
    outcome.ran = true;
    RunWorker(
        context, WM_TEST_VERIFIED,
        [&job, &outcome, &progress, &context] { CheckTestSet(job, outcome, progress, context); },
        {}, &outcome.error);
}
