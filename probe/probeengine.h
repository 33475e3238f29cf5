// The probe of a whole disk, as a job that runs to an outcome: it writes self-describing blocks
// (probeblock.h) spread over the claimed capacity, saving what each held in a journal first
// (probejournal.h), pushes the drive's own cache out, reads them back, narrows the edge of what
// the drive really holds down, and ends by writing every saved block back and checking it.
// Runs on the caller's thread; a stop token ends it early (the blocks are put back all the
// same). No windowing code here: the front ends watch through IProbeObserver.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/blockdevice.h"

constexpr uint64_t kProbeMiB = 1024 * 1024;

struct CProbeJob {
    std::string identity;     // the disk's (DiskInfo::identity), kept in the journal
    std::string journalPath;  // ProbeJournalPath(identity), or another place (tests)
    // Blocks spread over the claimed capacity in the first pass. 2,048 give the first bracket
    // of the edge a width of 1/2,048 of the claim (16 MB of 32 GB) for 8 MB written.
    uint32_t samples = 2048;
    // Blocks written inside that bracket in the second pass: the edge to 1/256 of it.
    uint32_t refineBlocks = 256;
    // How much the probe writes after its blocks so that the drive's own cache no longer
    // holds them when they are read back: fakes keep up to a few hundred MiB of the newest
    // writes in their controller's RAM and serve reads from there, so 512 MiB outlasts a cache
    // of 256 MiB twice over. It is written at the start of the disk (at most half of it),
    // where it also catches a wrap: a block written past the real size lands on the start, and
    // the start, written after it, overwrites it there.
    uint64_t flushBytes = 512 * kProbeMiB;
    uint64_t probeId = 0;  // 0: a random one
};

enum class ProbeKind {
    None,     // every block came back as written
    Wrap,     // blocks past the usable size land on earlier ones
    Drop,     // blocks past the usable size are lost (zeros, old data)
    Fail,     // reads past the usable size fail
    Changed,  // blocks came back altered here and there: a failing drive
};
const char* ProbeKindName(ProbeKind kind);  // "none", "wrap", "drop", "fail", "changed"

struct CProbeOutcome {
    enum class Result { NoFakeFound, Fake, Failing, Stopped, Error };
    Result result = Result::Error;
    ProbeKind kind = ProbeKind::None;
    uint64_t claimedBytes = 0;
    uint64_t usableBytes = 0;       // for a fake: what holds what was written (a lower bound)
    uint64_t usableUpperBytes = 0;  // ... and where the loss was first seen
    uint64_t wrapPeriodBytes = 0;   // a wrap: how far apart two places on one block are
    uint64_t cacheBytes = 0;        // the drive's cache, where its effect was seen
    uint64_t blocksChecked = 0;     // spread blocks read back
    uint64_t blocksGood = 0;        // ... that held what was written there
    uint64_t blocksWritten = 0;     // every block written, the cache flush included
    uint64_t changedBlocks = 0;
    uint64_t changedFirst = 0;
    uint64_t changedLast = 0;
    double seconds = 0;
    // The blocks were all written back and the disk read back as before the probe: the journal
    // is gone. Else journalPath names the journal kept, restoreProblem says why.
    bool restored = false;
    std::string journalPath;
    std::string restoreProblem;
    std::string error;  // why the probe did not come to an answer (Result::Error)
};

class IProbeObserver {
public:
    virtual ~IProbeObserver() = default;
    // `phase` in words ("Writing probe blocks"), fraction of the whole probe in [0, 1].
    virtual void OnProbeProgress(const std::string& phase, double fraction) = 0;
};

// Runs the probe on `device`, opened and exclusive. Creates the journal at job.journalPath
// (failing when one is there), and removes it only after a checked restore.
CProbeOutcome RunProbe(const CProbeJob& job, platform::CBlockDevice& device,
                       IProbeObserver* observer, const std::atomic<bool>& stop);

// The outcome in the program's words: the headline first ("The drive holds about 6.0 GB, not
// 32 GB: data past it is overwritten.", "No fake capacity found by the probe: ..."), then the
// lines that go under it (period, cache, what to do, the restore, the time).
std::vector<std::string> ProbeVerdictLines(const CProbeOutcome& outcome);
