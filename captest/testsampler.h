// Samples the writer reads back while it writes, so a fake drive is found long before the run
// has filled the claimed size: whole stretches of what is already on the device, checked
// against the prints (CStretchChecker). The first proven loss stops the write.
//
// A round every kSampleIntervalBytes of the run reaching the device reads stretches that are
// already on the device and are neither the open file's first stretch (its header is not final
// yet) nor a short last one:
//   - the start of the run (TESTDATA.XXX's first stretch once its header is final, its second
//     before), and the stretches at 32 MiB, 64 MiB, 128 MiB ... 1 GiB of the run: a drive that
//     wraps overwrites its first flash first, but where the writes past its real size land
//     the filesystem may have left a gap, or the drive keeps its first megabytes out of the
//     wrap: the run's data overwritten first then begin some way in, and the stretch of the
//     next of these points above shows it;
//   - the stretches ending 128 MiB, 256 MiB, 512 MiB ... 4 GiB behind the newest byte on the
//     device: a drive that drops loses everything past its real size, but one that keeps its
//     latest writes in RAM serves them intact until they leave it; the first of these lags
//     at least as long as that cache reads where the loss shows;
//   - a pseudo-random stretch between the start and 128 MiB behind the newest byte.
// At most 14 stretches of 1 MiB (larger on very large runs) per 128 MiB written: 14 MiB read
// per 128 MiB written, 11 %, fewer while the run is short. On a fake that reads as fast as it
// writes, that slows the write by about a tenth; most flash reads several times faster.
// On a loss other than data written elsewhere, fresh reads between the run's start and the lost
// stretch place where the loss begins (bisection), to the stretch: a stretch read intact in an
// earlier round may have come from the drive's cache, which the newer writes have since pushed
// out.
#pragma once

#include <cstdint>
#include <vector>

#include "captest/stretchprints.h"
#include "captest/testset.h"

constexpr uint64_t kSampleIntervalBytes = 128u << 20;
// The shortest and longest distance behind the newest byte on the device a round reads at, and
// the nearest and farthest point of the run's early part; each next one twice the one before.
constexpr uint64_t kSampleLagBytes = 128u << 20;
constexpr uint64_t kLongestSampleLagBytes = uint64_t{4} << 30;
constexpr uint64_t kFirstEarlyPointBytes = 32u << 20;
constexpr uint64_t kLastEarlyPointBytes = 1u << 30;
// The stretches a round reads at most: the start, 6 early points, 6 lags, the random one.
constexpr unsigned kMaxRoundReads = 14;
// Bisection reads at most: 2^20 stretches, the most a run has, narrow to one.
constexpr unsigned kMaxBisectionReads = 20;

// What a wrapping or dropping drive without a write cache lets the run write past its real
// size at most.
// A drop: its loss starts at most at its real size L (the run's bytes lie on the device behind
// the filesystem's own). A dropped stretch at L is on the device once the newest byte on the
// device passes L + kSampleLagBytes + the stretch (4 MiB at most, StretchBytesFor); the round
// that reads it comes within kSampleIntervalBytes more.
// A wrap: the writes past L land on the flash's start, or past the first K bytes it keeps out
// of the wrap, and the first of the run's data they overwrite lie at a run offset a <= K + G,
// G being what the filesystem left unwritten at L. The overwritten stretches reach the next
// early point above a once the run is past L by G plus at most that point minus a: less than
// kSampleLagBytes while K + G <= 128 MiB. Such a wrap is found no later than a drop.
// Either way the newest byte on the device trails the newest byte written by less than two
// kSyncIntervalBytes (the range being flushed and the one after it), and once the loss is found
// the writes still take what the ring holds (kRingSlots), the slot being filled and the block
// being filled, so the file ends at a block boundary; where the worker had moved on to the next
// file already, what the ring of the file before still held goes out first (kRingSlots more).
// A drive with a write cache of C shows no loss before C more bytes have pushed it out of the
// cache: a wrap is found within C plus this bound; a drop by the first lag of at least C, so
// within C plus this bound when C is 128 MiB times a power of two up to 4 GiB (RAM comes in
// such sizes), and within twice C plus it otherwise.
constexpr uint64_t kEarlyStopBoundBytes = kSampleLagBytes + 4 * kStretchBytes +
                                          kSampleIntervalBytes + 2 * uint64_t{kSyncIntervalBytes} +
                                          (2 * kRingSlots + 1) * uint64_t{kSlotBytes} + kBlockSize;

// The same for a drive that keeps its latest cacheBytes of writes in RAM: a wrap is found once
// they have pushed the writes past its real size out of the cache, a drop once the first lag of
// at least cacheBytes reads past them.
constexpr uint64_t EarlyStopBoundBytes(uint64_t cacheBytes, bool wraps)
{
    uint64_t lag = kSampleLagBytes;
    while (lag < cacheBytes) {
        lag *= 2;
    }
    return kEarlyStopBoundBytes + (cacheBytes == 0 ? 0 : wraps ? cacheBytes : lag);
}

// Where the samples come from: the test files as the device holds them, past every cache.
class ISampleReader {
public:
    virtual ~ISampleReader() = default;
    // Before the reads of a round: caches beneath the files are emptied (a FUSE filesystem's
    // block device).
    virtual void BeginRound() = 0;
    // Bytes [offset, offset + count) of test file `number` (0: TESTDATA.XXX); fewer only
    // where the file ends. `buffer` is aligned for direct I/O, as are offset and count.
    // Throws CFileException: an unreadable sample ends the write as any I/O error does.
    virtual uint32_t Read(unsigned number, uint64_t offset, uint8_t* buffer, uint32_t count) = 0;
};

struct CEarlyLoss {
    uint64_t at = 0;  // run bytes: where the sample that proved it lies
    CStretchFinding finding;
    // What the drive holds as far as the samples show: the distance data were moved by for
    // data written elsewhere, else where the loss begins (run bytes).
    uint64_t holdsBytes = 0;
};

class CWriteSampler {
public:
    // printer: the run's, fed by the writer up to at least the bytes said to be on the device.
    CWriteSampler(const CStretchPrinter& printer, ISampleReader& reader, uint64_t seed);

    // The first `onDevice` bytes of the run are on the device. Reads a round when one is due;
    // true once a loss is proven (no more rounds then).
    bool Advance(uint64_t onDevice);

    bool LossFound() const { return m_lossFound; }
    const CEarlyLoss& Loss() const { return m_loss; }
    uint64_t SamplesRead() const { return m_samplesRead; }
    // Per stretch, what its last sample found: 0 for none read, else 1 + its StretchClass
    // (as CWriteFindings::sampled). At most one byte per stretch of the run.
    const std::vector<uint8_t>& Sampled() const { return m_sampled; }

private:
    void Round(uint64_t onDevice);
    // Whether stretch s may be read now: printed whole, on the device, not the open file's
    // first stretch.
    bool Readable(uint64_t stretch, uint64_t onDevice) const;
    uint64_t RunOffsetOf(uint64_t stretch) const;
    // Reads and checks stretch s.
    CStretchFinding Sample(uint64_t stretch, uint64_t onDevice);
    // The first lost stretch at or below `lost`, by fresh reads: stretches found intact in
    // earlier rounds may have come from the drive's cache then.
    uint64_t Bisect(uint64_t lost, uint64_t onDevice);
    // The stretches a round at onDevice reads, in that order, each once.
    std::vector<uint64_t> Picks(uint64_t onDevice);
    // The stretch holding run byte `at` (< the bytes printed).
    uint64_t StretchAt(uint64_t at) const;
    uint64_t NextRandom();

    const CRunPrints& m_run;
    ISampleReader& m_reader;
    CStretchChecker m_checker;
    std::vector<uint8_t> m_memory;
    uint8_t* m_buffer = nullptr;  // one stretch and a block, aligned in m_memory
    uint64_t m_randomState;
    uint64_t m_nextRound = kSampleIntervalBytes;
    uint64_t m_samplesRead = 0;
    std::vector<uint8_t> m_sampled;
    bool m_lossFound = false;
    CEarlyLoss m_loss;
};
