#include "captest/testverifier.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/speedmeter.h"
#include "captest/stretchprints.h"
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
// Its reads are timed here, on the stage's thread, from the start of the first to the end of
// the last: the device sets that pace, unless the digests are slower than the drive (a ring
// that stays full makes the stage wait for them).
void ReadSlots(CBlockRing& ring, CFile& file, uint32_t size, CSpeedMeter& meter)
{
    uint64_t done = 0;
    meter.StartFile();
    while (done < size) {
        uint8_t* slot = ring.AcquireFree();
        if (slot == nullptr) {
            return;  // the worker has all it wants
        }
        const uint32_t got = file.Read(slot, ring.SlotBytes());
        meter.Transferred(got);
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
                  const CIoStage& stage, CStretchChecker* checker)
        : m_state(state), m_progress(progress), m_ring(ring), m_stage(stage), m_checker(checker)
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
        if (m_checker != nullptr) {
            m_checker->Feed(bytes, count);  // header included: it is the first stretch's
        }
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
    CStretchChecker* m_checker;  // null without a map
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
// `checker`: the map's checker, fed every byte read (null without a map); `meter` times the
// reads.
CTestFileResult VerifyTestFile(CWorkerState& state, CFile& file, CSetProgress& progress,
                               CStretchChecker* checker, CSpeedMeter& meter, LoopEnd* end,
                               uint64_t* bytesRead)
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
    CIoStage stage(ring, [&ring, &file, size, &meter] { ReadSlots(ring, file, size, meter); });
    CTestVerifier verifier(state, progress, ring, stage, checker);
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
std::vector<CFileSeen> SeeFiles(const CWorkerState& state, CFile& hold,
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
        if (file.OpenPlain(*paths[i], CFile::modeRead, state.m_capacityTest.m_testDevice, &error)) {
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
        std::vector<uint8_t> bytes(
            static_cast<size_t>(std::min<uint64_t>(file.GetLength(), kMaxMapBytes + 1)));
        size_t got = 0;
        while (got < bytes.size()) {
            const uint32_t n =
                file.Read(bytes.data() + got,
                          static_cast<uint32_t>(std::min<size_t>(bytes.size() - got, kSlotBytes)));
            if (n == 0) {
                break;  // it shrank meanwhile: what was read is all there is
            }
            got += n;
        }
        return ReadMap(bytes.data(), got);
    } catch (const CFileException& e) {
        return MissingMap("it could not be read: " + e.ReasonText());
    }
}

constexpr const char* kDriveMapText = "TESTDATA.MAP on the drive";
constexpr const char* kCacheMapText = "its copy in the cache folder";

// The map of the files seen: TESTDATA.MAP beside them, else the copy the writer left in the
// user's cache folder, under the name TESTDATA.XXX's header gives. Sets `source` to the one
// used; `reason` to why neither fits when none does.
CMapRead FindMap(const CWorkerState& state, const std::string& first,
                 const std::vector<CFileSeen>& seen, std::string* source, std::string* reason)
{
    CMapRead onDrive = ReadMapFile(MapFilePath(first), state.m_capacityTest.m_testDevice);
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

}  // namespace

void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink)
{
    CCapacityTestState& test = state.m_capacityTest;
    test.m_testResults.clear();
    test.m_testFileSize = 0;
    test.m_testStopped = false;
    test.m_testFromMemory = false;
    test.m_checked = std::make_shared<CCheckFindings>();
    CCheckFindings& checked = *test.m_checked;
    RunWorker(state, sink, WM_TEST_VERIFIED, [&state, &sink, &test, &checked] {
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

        // The map of the run, if one fits the files, and the losses found with it as the files
        // are read. It only ever explains the verdict, which stays the digests'.
        std::vector<CFileSeen> seen = SeeFiles(state, hold, paths);
        std::string mapSource;
        const CMapRead map = FindMap(state, first, seen, &mapSource, &checked.mapReason);
        CLossMap losses;
        std::unique_ptr<CStretchChecker> checker;
        if (map.problem == MapProblem::None) {
            checker = std::make_unique<CStretchChecker>(map.run);
            checker->SetSink([&losses](uint64_t, uint64_t runOffset, uint64_t length,
                                       const CStretchFinding& finding) {
                losses.Add(runOffset, length, finding);
            });
        }

        CSetProgress progress(state, sink, setBytes, paths.size() == 1);
        CSpeedMeter meter;
        for (unsigned i = 0; i < paths.size(); ++i) {
            if (!paths[i]) {
                CTestFileResult missing;
                missing.name = TestFileName(i);
                missing.missing = true;
                test.m_testResults.push_back(missing);
                if (checker) {
                    checker->MissingFile(i);
                }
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
            if (checker) {
                checker->BeginFile(i);
            }
            LoopEnd end = LoopEnd::Completed;
            uint64_t bytesRead = 0;
            test.m_testResults.push_back(
                VerifyTestFile(state, file, progress, checker.get(), meter, &end, &bytesRead));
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
            if (checker) {
                checker->EndFile();  // a file cut short: the rest of it is lost
            }
            // Now known: whether the file is whole, and its header as read from the device.
            seen[i].selfConsistent = test.m_testResults.back().intact;
            std::memcpy(seen[i].header, test.m_storedDigest, kTestHeaderSize);
            if (i == 0) {
                checked.headerRead = true;
                std::memcpy(checked.header, test.m_storedDigest, kTestHeaderSize);
            }
        }
        checked.speed = meter.Speed();
        CheckRunStayedOnDrive(state, first, "read");

        if (!checker) {
            return;
        }
        if (test.m_testStopped) {
            checked.mapReason = "The check was stopped before its end.";
            return;
        }
        // Files of the map past the highest one present are gone as well.
        for (const CPrintedFile& file : map.run.files) {
            if (file.number >= paths.size()) {
                checker->MissingFile(file.number);
            }
        }
        // The files as read may show what their headers did not: one that is whole but holds
        // a header the map does not know is of another run, and so is the map's every finding.
        CMapRead fits;
        fits.run.files = map.run.files;
        CheckMapFitsFiles(fits, seen);
        if (fits.problem != MapProblem::None) {
            checked.mapReason = std::string(mapSource == "drive" ? kDriveMapText : kCacheMapText) +
                                ": " + fits.reason + ".";
            return;
        }
        checked.mapUsed = true;
        checked.mapSource = mapSource;
        checked.summary = SummarizeLosses(losses);
        checked.map = std::move(losses);
    });
}
