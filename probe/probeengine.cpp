#include "probe/probeengine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "captest/lossmap.h"
#include "captest/testverdict.h"
#include "probe/probeblock.h"
#include "probe/probejournal.h"
#include "util/numbertext.h"

namespace {

// The flush region is written and saved in pieces of this size, four to a journal flush.
constexpr uint32_t kChunk = 1024 * 1024;
constexpr uint32_t kChunksPerCommit = 4;
// Scattered blocks are saved and written this many to a journal flush.
constexpr size_t kBatchBlocks = 64;
// The first blocks written, read again while the cache is pushed out: the moment they change
// tells how much the drive's cache holds.
constexpr size_t kCanaries = 16;
constexpr uint64_t kCanaryEvery = 4 * kProbeMiB;
// Smaller disks are no flash drives worth a probe (and leave no room for its regions).
constexpr uint64_t kSmallestDisk = 16 * kProbeMiB;

struct Canary {
    uint64_t offset = 0;
    bool good = false;  // held what was written before the cache was pushed out
    bool changed = false;
};

struct Place {
    uint64_t offset = 0;
    BlockClass kind = BlockClass::Good;
    int64_t period = 0;
};

bool IsBad(BlockClass kind)
{
    return kind == BlockClass::Wrapped || kind == BlockClass::Lost ||
           kind == BlockClass::Unreadable;
}

class CProbe {
public:
    CProbe(const CProbeJob& job, platform::CBlockDevice& device, IProbeObserver* observer,
           const std::atomic<bool>& stop)
        : m_job(job),
          m_device(device),
          m_observer(observer),
          m_stop(stop),
          m_buffer(kChunk * kChunksPerCommit)
    {}

    CProbeOutcome Run();

private:
    bool Stopped() const { return m_stop.load(); }
    void Progress(const char* phase, double from, double to, double fraction)
    {
        if (m_observer) m_observer->OnProbeProgress(phase, from + (to - from) * fraction);
    }
    bool WriteBlocks(std::vector<uint64_t> offsets, const char* phase, double from, double to);
    bool FlushCache(std::vector<Canary>* canaries, double from, double to);
    BlockClass ReadBlock(uint64_t offset, int64_t* period);
    void CheckCanaries(std::vector<Canary>& canaries, uint64_t previousCheck);
    uint64_t WriteTime(uint64_t offset) const;
    void Analyse(std::vector<Place>& places, CProbeOutcome& outcome);
    // The spread blocks in an order no cache can foresee, then the flush region.
    std::vector<Place> ReadBack(const std::vector<uint64_t>& samples, std::mt19937_64& random,
                                CProbeOutcome& outcome);
    void Refine(CProbeOutcome& outcome, uint64_t lo, uint64_t hi, uint64_t period);
    void Restore(CProbeOutcome& outcome);

    const CProbeJob& m_job;
    platform::CBlockDevice& m_device;
    IProbeObserver* m_observer;
    const std::atomic<bool>& m_stop;
    platform::CAlignedBuffer m_buffer;
    CJournalWriter m_journal;

    uint64_t m_id = 0;
    uint32_t m_block = 4096;
    uint64_t m_size = 0;
    uint64_t m_flush = 0;       // the flush region is [0, m_flush)
    uint64_t m_writes = 0;      // bytes written so far: the clock the cache is measured by
    uint64_t m_flushStart = 0;  // m_writes when the last flush began
    bool m_flushSaved = false;  // the flush region is in the journal
    std::unordered_set<uint64_t> m_saved;                // scattered blocks in the journal
    std::unordered_map<uint64_t, uint64_t> m_writeTime;  // scattered block -> m_writes then
    uint64_t m_blocksWritten = 0;
    uint64_t m_cache = 0;
    std::string m_error;
};

bool CProbe::WriteBlocks(std::vector<uint64_t> offsets, const char* phase, double from, double to)
{
    // Highest first: where the drive maps a high place onto a lower one, the lower place is
    // written last and keeps its own block, so every place below the real size reads back as
    // written and the good places form one stretch from the start.
    std::sort(offsets.begin(), offsets.end(), std::greater<>());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    uint8_t* data = m_buffer.data();
    for (size_t first = 0; first < offsets.size(); first += kBatchBlocks) {
        if (Stopped()) return false;
        const size_t end = std::min(offsets.size(), first + kBatchBlocks);
        bool added = false;
        for (size_t i = first; i < end; ++i) {
            const uint64_t offset = offsets[i];
            if ((offset < m_flush && m_flushSaved) || m_saved.count(offset) != 0) continue;
            std::string error;
            const bool readable = m_device.ReadAt(offset, data, m_block, &error);
            m_journal.Add(offset, data, m_block, readable);
            m_saved.insert(offset);
            added = true;
        }
        if (added && !m_journal.Commit(&m_error)) return false;
        for (size_t i = first; i < end; ++i) {
            FillProbeBlock(m_id, offsets[i], data, m_block);
            std::string error;
            if (!m_device.WriteAt(offsets[i], data, m_block, &error)) {
                m_error = "Could not write to the drive at byte " + GroupThousands(offsets[i]) +
                          ": " + error + ".";
                return false;
            }
            m_writeTime[offsets[i]] = m_writes;
            m_writes += m_block;
            ++m_blocksWritten;
        }
        Progress(phase, from, to, static_cast<double>(end) / offsets.size());
    }
    return true;
}

uint64_t CProbe::WriteTime(uint64_t offset) const
{
    const auto it = m_writeTime.find(offset);
    if (it != m_writeTime.end()) return it->second;
    if (offset < m_flush) {
        const uint64_t chunk = offset - offset % kChunk;
        return m_flushStart + (m_flush - chunk - kChunk);
    }
    return m_writes;
}

BlockClass CProbe::ReadBlock(uint64_t offset, int64_t* period)
{
    uint8_t* data = m_buffer.data();
    std::string error;
    if (!m_device.ReadAt(offset, data, m_block, &error)) return BlockClass::Unreadable;
    return ClassifyBlock(m_id, offset, data, m_block, period);
}

void CProbe::CheckCanaries(std::vector<Canary>& canaries, uint64_t previousCheck)
{
    for (Canary& canary : canaries) {
        if (!canary.good || canary.changed) continue;
        int64_t period = 0;
        const BlockClass kind = ReadBlock(canary.offset, &period);
        if (kind == BlockClass::Good || kind == BlockClass::Changed) continue;
        canary.changed = true;
        // What made it change: the block written over it (a wrap), or its own write, lost
        // once it left the cache. Until the last check it was still there: the cache held at
        // least what was written since.
        uint64_t cause = canary.offset;
        if (kind == BlockClass::Wrapped) {
            const uint64_t from = canary.offset - static_cast<uint64_t>(period);
            cause = from - from % m_block;
        }
        // A drive without a cache shows the change at the first check after the write that
        // caused it; one with a cache only once that write has left it.
        const uint64_t since = WriteTime(cause);
        if (previousCheck > std::max(since, m_flushStart) && m_cache == 0)
            m_cache = m_writes - since;
    }
}

bool CProbe::FlushCache(std::vector<Canary>* canaries, double from, double to)
{
    // Written from the top of the region down, for the reason WriteBlocks gives; each time with
    // this probe's blocks, so the region also serves as a dense stretch of probe blocks.
    m_flushStart = m_writes;
    uint64_t lastCheck = m_writes;
    const uint64_t groupBytes = static_cast<uint64_t>(kChunk) * kChunksPerCommit;
    uint64_t top = m_flush;
    while (top > 0) {
        if (Stopped()) return false;
        const uint64_t bottom = top > groupBytes ? top - groupBytes : 0;
        const uint32_t length = static_cast<uint32_t>(top - bottom);
        uint8_t* data = m_buffer.data();
        if (!m_flushSaved) {
            std::string error;
            for (uint64_t chunk = bottom; chunk < top; chunk += kChunk) {
                uint8_t* piece = data + (chunk - bottom);
                if (m_device.ReadAt(chunk, piece, kChunk, &error)) {
                    m_journal.Add(chunk, piece, kChunk, true);
                    continue;
                }
                // Part of it cannot be read (a drive whose reads fail past its real size):
                // block by block, what can be read is saved.
                for (uint64_t block = chunk; block < chunk + kChunk; block += m_block) {
                    const bool readable = m_device.ReadAt(block, piece, m_block, &error);
                    m_journal.Add(block, piece, m_block, readable);
                }
            }
            if (!m_journal.Commit(&m_error)) return false;
        }
        FillProbeBlock(m_id, bottom, data, length);
        // Within the group too the higher chunks go first.
        for (uint64_t chunk = top; chunk > bottom;) {
            chunk -= kChunk;
            std::string error;
            if (!m_device.WriteAt(chunk, data + (chunk - bottom), kChunk, &error)) {
                m_error = "Could not write to the drive at byte " + GroupThousands(chunk) + ": " +
                          error + ".";
                return false;
            }
            m_writes += kChunk;
            m_blocksWritten += kChunk / m_block;
        }
        top = bottom;
        if (canaries && m_writes - lastCheck >= kCanaryEvery) {
            CheckCanaries(*canaries, lastCheck);
            lastCheck = m_writes;
        }
        Progress("Pushing the drive's cache out", from, to,
                 static_cast<double>(m_flush - top) / m_flush);
    }
    m_flushSaved = true;
    std::string error;
    if (!m_device.Flush(&error)) {
        m_error = "Could not flush the drive: " + error + ".";
        return false;
    }
    return true;
}

uint64_t Gcd(uint64_t a, uint64_t b)
{
    while (b != 0) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void CProbe::Analyse(std::vector<Place>& places, CProbeOutcome& outcome)
{
    std::sort(places.begin(), places.end(),
              [](const Place& a, const Place& b) { return a.offset < b.offset; });
    uint64_t period = 0;
    size_t firstBad = places.size();
    bool wrapped = false;
    for (size_t i = 0; i < places.size(); ++i) {
        const Place& place = places[i];
        if (place.kind == BlockClass::Wrapped && place.period > 0) {
            // Every period seen is a multiple of the drive's: their greatest common divisor
            // is it, whatever it is (f3probe assumes a power of two).
            period = Gcd(period, static_cast<uint64_t>(place.period));
            wrapped = true;
        }
        if (IsBad(place.kind) && firstBad == places.size()) firstBad = i;
        if (place.kind == BlockClass::Changed) {
            if (outcome.changedBlocks == 0) outcome.changedFirst = place.offset;
            outcome.changedLast = place.offset;
            ++outcome.changedBlocks;
        }
    }
    if (firstBad == places.size()) {
        outcome.result = outcome.changedBlocks != 0 ? CProbeOutcome::Result::Failing
                                                    : CProbeOutcome::Result::NoFakeFound;
        outcome.kind = outcome.changedBlocks != 0 ? ProbeKind::Changed : ProbeKind::None;
        return;
    }
    if (!wrapped) {
        // A drive that loses everything past a point loses nearly every place past it; bad
        // places here and there between good ones are damage, not a fake's edge.
        size_t goodAbove = 0;
        size_t badAbove = 0;
        for (size_t i = firstBad; i < places.size(); ++i)
            (IsBad(places[i].kind) ? badAbove : goodAbove) += 1;
        if (goodAbove > badAbove) {
            for (size_t i = firstBad; i < places.size(); ++i) {
                if (!IsBad(places[i].kind)) continue;
                if (outcome.changedBlocks == 0 || places[i].offset < outcome.changedFirst)
                    outcome.changedFirst = places[i].offset;
                outcome.changedLast = std::max(outcome.changedLast, places[i].offset);
                ++outcome.changedBlocks;
            }
            outcome.result = CProbeOutcome::Result::Failing;
            outcome.kind = ProbeKind::Changed;
            return;
        }
    }
    outcome.result = CProbeOutcome::Result::Fake;
    outcome.kind = wrapped                                           ? ProbeKind::Wrap
                   : places[firstBad].kind == BlockClass::Unreadable ? ProbeKind::Fail
                                                                     : ProbeKind::Drop;
    outcome.wrapPeriodBytes = period;
    const uint64_t hi = places[firstBad].offset;
    uint64_t lo = firstBad > 0 ? places[firstBad - 1].offset + m_block : 0;
    // A wrap's good-looking places below the first bad one may lie past the real size (nothing
    // written later landed on them); but the real size is at least the period (the drive keeps
    // its first bytes out of the wrap, or none): the edge lies in [period, hi).
    if (wrapped && period < hi) lo = period;
    outcome.usableBytes = lo;
    outcome.usableUpperBytes = hi;
    if (hi - lo > m_block) Refine(outcome, lo, hi, wrapped ? period : 0);
}

void CProbe::Refine(CProbeOutcome& outcome, uint64_t lo, uint64_t hi, uint64_t period)
{
    // Blocks spread over [lo, hi). For a wrap each has a partner one period lower, written
    // after it: past the real size the partner lands on it and shows; below, nothing does.
    const uint64_t blocks = (hi - lo) / m_block;
    const uint64_t count = std::min<uint64_t>(m_job.refineBlocks, blocks);
    std::vector<uint64_t> candidates;
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t offset = lo + (j * blocks / count) * m_block;
        if (candidates.empty() || candidates.back() != offset) candidates.push_back(offset);
    }
    std::vector<uint64_t> writes = candidates;
    if (period != 0) {
        for (uint64_t candidate : candidates)
            if (candidate >= period) writes.push_back(candidate - period);
    }
    if (!WriteBlocks(writes, "Narrowing the edge down", 0.5, 0.55)) return;
    if (!FlushCache(nullptr, 0.55, 0.75)) return;
    size_t firstBad = candidates.size();
    for (size_t i = 0; i < candidates.size() && firstBad == candidates.size(); ++i) {
        int64_t seen = 0;
        if (IsBad(ReadBlock(candidates[i], &seen))) firstBad = i;
    }
    if (firstBad == candidates.size()) {
        outcome.usableBytes = candidates.back() + m_block;
    } else {
        outcome.usableUpperBytes = candidates[firstBad];
        outcome.usableBytes = firstBad > 0 ? candidates[firstBad - 1] + m_block : lo;
    }
}

void CProbe::Restore(CProbeOutcome& outcome)
{
    m_journal.Close();
    CJournal journal;
    std::string error;
    if (!ReadJournal(m_job.journalPath, &journal, &error)) {
        outcome.journalPath = m_job.journalPath;
        outcome.restoreProblem = error;
        return;
    }
    struct Context {
        CProbe* probe;
    } context{this};
    const CRestoreResult result = RestoreJournal(
        journal, m_device,
        [](void* c, double fraction) {
            static_cast<Context*>(c)->probe->Progress("Putting the blocks back", 0.8, 1.0,
                                                      fraction);
        },
        &context);
    if (result.Verified()) {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::u8path(m_job.journalPath), ec);
        outcome.restored = true;
        return;
    }
    outcome.journalPath = m_job.journalPath;
    outcome.restoreProblem =
        !result.error.empty()
            ? result.error
            : GroupThousands(result.blocksDifferent) + " of the " +
                  GroupThousands(result.blocksChecked) +
                  " blocks put back read back other than before the probe: the drive does not "
                  "keep what is written to it.";
}

std::vector<Place> CProbe::ReadBack(const std::vector<uint64_t>& samples, std::mt19937_64& random,
                                    CProbeOutcome& outcome)
{
    // In an order no read-ahead or read cache can foresee.
    std::vector<Place> places;
    std::vector<uint64_t> order = samples;
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i = 0; i < order.size() && !Stopped(); ++i) {
        Place place{order[i]};
        place.kind = ReadBlock(order[i], &place.period);
        if (place.kind == BlockClass::Good) ++outcome.blocksGood;
        ++outcome.blocksChecked;
        places.push_back(place);
        if (i % 64 == 0)
            Progress("Reading the blocks back", 0.4, 0.45, static_cast<double>(i) / order.size());
    }
    // The flush region read back too: a dense stretch of probe blocks at the start.
    uint8_t* data = m_buffer.data();
    for (uint64_t chunk = 0; chunk < m_flush && !Stopped(); chunk += kChunk) {
        std::string error;
        const bool read = m_device.ReadAt(chunk, data, kChunk, &error);
        for (uint64_t block = 0; block < kChunk; block += m_block) {
            Place place{chunk + block};
            place.kind = read ? ClassifyBlock(m_id, place.offset, data + block, m_block, &place.period)
                              : BlockClass::Unreadable;
            places.push_back(place);
        }
        Progress("Reading the blocks back", 0.45, 0.5, static_cast<double>(chunk) / m_flush);
    }
    return places;
}

CProbeOutcome CProbe::Run()
{
    const auto start = std::chrono::steady_clock::now();
    CProbeOutcome outcome;
    m_block = std::max<uint32_t>(4096, m_device.LogicalBlock());
    m_size = m_device.Size() - m_device.Size() % m_block;
    outcome.claimedBytes = m_device.Size();
    if (m_size < kSmallestDisk) {
        outcome.error = "The disk is too small to probe (" + SizeText(m_size) + ").";
        outcome.restored = true;
        return outcome;
    }
    m_flush = std::min(m_job.flushBytes, m_size / 2);
    m_flush -= m_flush % (static_cast<uint64_t>(kChunk) * kChunksPerCommit);
    m_id = m_job.probeId;
    std::random_device entropy;
    while (m_id == 0) m_id = (static_cast<uint64_t>(entropy()) << 32) ^ entropy();
    if (!m_journal.Create(m_job.journalPath,
                          CJournalHeader{m_job.identity, m_device.Size(), m_block, m_id},
                          &outcome.error)) {
        outcome.restored = true;  // nothing was written
        return outcome;
    }
    // The journal takes the flush region and every scattered block, with their heads: the
    // computer's disk must hold it, or the probe would stop half-way on a full disk.
    const uint64_t journalBytes =
        m_flush +
        (static_cast<uint64_t>(m_job.samples) + 2ull * m_job.refineBlocks) * (m_block + 64) +
        16 * kProbeMiB;
    const std::string folder = std::filesystem::u8path(m_job.journalPath).parent_path().string();
    const uint64_t free = platform::FreeBytesAt(folder);
    if (free != 0 && free < journalBytes) {
        m_journal.Close();
        std::error_code ec;
        std::filesystem::remove(std::filesystem::u8path(m_job.journalPath), ec);
        outcome.error = "The probe's journal needs " + SizeText(journalBytes) + " free in " +
                        folder + "; there are " + SizeText(free) + ". Nothing was written.";
        outcome.restored = true;
        return outcome;
    }

    // The spread blocks: one at a random place in each of `samples` equal stretches above the
    // flush region, so no period of the drive lines up with them.
    std::mt19937_64 random(m_id);
    const uint64_t spanBlocks = (m_size - m_flush) / m_block;
    const uint64_t count = std::min<uint64_t>(m_job.samples, spanBlocks);
    const uint64_t stride = spanBlocks / count;
    std::vector<uint64_t> samples;
    for (uint64_t i = 0; i < count; ++i)
        samples.push_back(m_flush + (i * stride + random() % stride) * m_block);

    bool ran = WriteBlocks(samples, "Writing probe blocks", 0.0, 0.05);
    std::vector<Canary> canaries;
    if (ran) {
        std::vector<uint64_t> top = samples;
        std::sort(top.begin(), top.end(), std::greater<>());
        top.resize(std::min(top.size(), kCanaries));
        for (uint64_t offset : top) {
            int64_t period = 0;
            canaries.push_back({offset, ReadBlock(offset, &period) == BlockClass::Good, false});
        }
        ran = FlushCache(&canaries, 0.05, 0.4);
    }
    if (ran) {
        std::vector<Place> places = ReadBack(samples, random, outcome);
        if (!Stopped()) Analyse(places, outcome);
        ran = m_error.empty() && !Stopped();
    }
    outcome.cacheBytes = m_cache;
    outcome.blocksWritten = m_blocksWritten;
    if (!m_error.empty()) {
        outcome.result = CProbeOutcome::Result::Error;
        outcome.error = m_error;
    } else if (Stopped()) {
        outcome.result = CProbeOutcome::Result::Stopped;
    }
    (void)ran;
    Restore(outcome);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

std::string Seconds(double seconds)
{
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.0f s", seconds);
    } else {
        std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(seconds) / 60,
                      static_cast<int>(seconds) % 60);
    }
    return text;
}

}  // namespace

const char* ProbeKindName(ProbeKind kind)
{
    switch (kind) {
    case ProbeKind::None:
        return "none";
    case ProbeKind::Wrap:
        return "wrap";
    case ProbeKind::Drop:
        return "drop";
    case ProbeKind::Fail:
        return "fail";
    case ProbeKind::Changed:
        return "changed";
    }
    return "none";
}

CProbeOutcome RunProbe(const CProbeJob& job, platform::CBlockDevice& device,
                       IProbeObserver* observer, const std::atomic<bool>& stop)
{
    return CProbe(job, device, observer, stop).Run();
}

std::vector<std::string> ProbeVerdictLines(const CProbeOutcome& outcome)
{
    std::vector<std::string> lines;
    const std::string claimed = ClaimedSizeText(outcome.claimedBytes);
    switch (outcome.result) {
    case CProbeOutcome::Result::NoFakeFound:
        lines.push_back("No fake capacity found by the probe: " +
                        GroupThousands(outcome.blocksGood) + " blocks over the whole " + claimed +
                        " came back as written. Run Copy and Compare for the full test.");
        break;
    case CProbeOutcome::Result::Fake: {
        const char* fate = outcome.kind == ProbeKind::Wrap ? "overwritten" : "lost";
        lines.push_back("The drive holds about " + SizeText(outcome.usableBytes) + ", not " +
                        claimed + ": data past it is " + fate + ".");
        if (outcome.kind == ProbeKind::Wrap && outcome.wrapPeriodBytes != 0)
            lines.push_back("Data written past it lands " + SizeText(outcome.wrapPeriodBytes) +
                            " lower, on what was written there.");
        if (outcome.kind == ProbeKind::Fail) lines.push_back("Reads past it fail.");
        break;
    }
    case CProbeOutcome::Result::Failing: {
        lines.push_back(GroupThousands(outcome.changedBlocks) + " blocks came back changed " +
                        (outcome.changedFirst == outcome.changedLast
                             ? "at " + SizeText(outcome.changedFirst)
                             : "between " + SizeText(outcome.changedFirst) + " and " +
                                   SizeText(outcome.changedLast)) +
                        ": the drive is failing.");
        break;
    }
    case CProbeOutcome::Result::Stopped:
        lines.push_back("The probe was stopped: no verdict.");
        break;
    case CProbeOutcome::Result::Error:
        lines.push_back(outcome.error);
        break;
    }
    if (outcome.cacheBytes != 0)
        lines.push_back("The drive keeps about " + SizeText(outcome.cacheBytes) +
                        " of the newest writes in its own cache.");
    if (outcome.result == CProbeOutcome::Result::Fake)
        lines.push_back(FormatNextStep(NextStep::Fake, outcome.usableBytes));
    if (outcome.result == CProbeOutcome::Result::Failing)
        lines.push_back(FormatNextStep(NextStep::Failing, 0));
    if (outcome.blocksWritten != 0 || !outcome.journalPath.empty()) {
        if (outcome.restored)
            lines.push_back("Every block the probe wrote was put back and read back as before.");
        else
            lines.push_back("Not every block the probe wrote could be put back: " +
                            outcome.restoreProblem + " Its journal is kept in " +
                            outcome.journalPath + ": tallyvane-check --restore DRIVE tries again.");
    }
    if (outcome.seconds > 0) lines.push_back("The probe took " + Seconds(outcome.seconds) + ".");
    return lines;
}
