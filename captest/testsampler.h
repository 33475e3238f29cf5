// Samples the writer reads back while it writes, so a fake drive is found long before the run
// has filled the claimed size: whole stretches of what is already on the device, checked
// against the prints (CStretchChecker). The first proven loss stops the write.
//
// A round every kSampleIntervalBytes of the run reaching the device reads up to three
// stretches, each one that is already on the device and is neither the open file's first
// stretch (its header is not final yet) nor a short last one:
//   - the start of the run (TESTDATA.XXX's first stretch once its header is final, its second
//     before): a drive that wraps overwrites the start first;
//   - the stretch ending kSampleLagBytes behind the newest byte on the device: a drive that
//     drops loses everything past its real size, and that far back the data has left any RAM
//     the drive keeps of the last writes;
//   - a pseudo-random stretch in between.
// On a loss other than data written elsewhere, a few more stretches between the last intact
// sample and the lost one place where the loss begins (bisection), to the stretch.
#pragma once

#include <cstdint>
#include <vector>

#include "captest/stretchprints.h"
#include "captest/testset.h"
#include "captest/testwriter.h"

constexpr uint64_t kSampleIntervalBytes = 128u << 20;
constexpr uint64_t kSampleLagBytes = 128u << 20;
// Bisection reads at most: 2^20 stretches, the most a run has, narrow to one.
constexpr unsigned kMaxBisectionReads = 20;

// What a wrapping or dropping drive lets the run write past its real size at most. Its loss
// starts at most at its real size L (the run's bytes lie on the device behind the filesystem's
// own). A dropped stretch at L is on the device once the newest byte on the device passes
// L + kSampleLagBytes + the stretch (4 MiB at most, StretchBytesFor); the round that reads it
// comes within kSampleIntervalBytes more. The newest byte on the device trails the newest byte
// written by less than two kSyncIntervalBytes (the range being flushed and the one after it),
// and once the loss is found the writes still take what the ring holds (kRingSlots), the slot
// being filled and the block being filled, so the file ends at a block boundary; where the
// worker had moved on to the next file already, what the ring of the file before still held
// goes out first (kRingSlots more). A wrap overwrites the start as the run passes L, and is
// found sooner.
constexpr uint64_t kEarlyStopBoundBytes = kSampleLagBytes + 4 * kStretchBytes +
                                          kSampleIntervalBytes + 2 * uint64_t{kSyncIntervalBytes} +
                                          (2 * kRingSlots + 1) * uint64_t{kSlotBytes} + kBlockSize;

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

private:
    void Round(uint64_t onDevice);
    // Whether stretch s may be read now: printed whole, on the device, not the open file's
    // first stretch.
    bool Readable(uint64_t stretch, uint64_t onDevice) const;
    uint64_t RunOffsetOf(uint64_t stretch) const;
    // Reads and checks stretch s.
    CStretchFinding Sample(uint64_t stretch, uint64_t onDevice);
    // The first lost stretch between the highest intact sample below `lost` and `lost`.
    uint64_t Bisect(uint64_t lost, uint64_t onDevice);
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
    std::vector<uint64_t> m_intact;  // the stretches sampled and found intact
    uint64_t m_samplesRead = 0;
    bool m_lossFound = false;
    CEarlyLoss m_loss;
};
