// A probe or a restore of the disk a DRIVE names, done the way the system wants it: the disk
// found behind a mount point or device node, refused when the running system uses it or
// another run holds it, its filesystems unmounted, the disk opened exclusively, a journal an
// earlier probe left put back first, and the filesystems mounted back where they were at the
// end, also after an error.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "probe/probeengine.h"

struct CProbeSession {
    enum class Status {
        Done,     // the probe ran (outcome holds its answer), or the restore did
        Refused,  // nothing was written: `message` says why
        Error,    // a failure on the way: `message` says what
    };
    Status status = Status::Error;
    std::string message;
    std::string device;   // the whole disk
    bool probed = false;  // outcome holds a probe's answer
    CProbeOutcome outcome;
    // A journal of an earlier probe was there and put back ("restored", with its count), or
    // could not be (then status is Error).
    bool earlierJournal = false;
    uint64_t earlierRecords = 0;
    uint64_t earlierBlocks = 0;  // the blocks of the probe's size it had changed (JournalBlocks)
    std::vector<std::string> notes;  // filesystems that could not be mounted back, and the like
};

// Why nothing may write to `disk`: it holds the running system ("... `who` never writes to the
// disk of the running system"), or a capacity test runs on one of its filesystems. Empty when
// neither.
std::string DiskRefusal(const platform::DiskInfo& disk, const std::string& who);

// restoreOnly: put back what the journal of an earlier probe of the disk saved, and nothing
// else (no journal: nothing to do, said in `message`). Otherwise a journal there is put back
// first, then the probe runs with `job`'s figures (identity and journal path are filled here).
CProbeSession RunProbeSession(const std::string& drive, bool restoreOnly, CProbeJob job,
                              IProbeObserver* observer, const std::atomic<bool>& stop);

// The session in the program's words, as every front end gives it: before a probe, the
// journal of an earlier one put back first ("A probe of this drive was cut off: 133,120 saved
// blocks put back first."), the session's message, the probe's verdict (ProbeVerdictLines),
// the notes.
std::vector<std::string> ProbeSessionLines(const CProbeSession& session);

// A journal a probe that was cut off left in the user's probe journal folder, of a disk that
// is present now.
struct CLeftJournal {
    std::string path;
    std::string device;   // the disk's node now ("/dev/sdb"; on Windows the letter of a volume)
    uint64_t blocks = 0;  // JournalBlocks: what it has to put back
};

// The journals in the folder ProbeJournalPath puts them in whose header names a disk that is
// present now (its identity and size), each under the name ProbeJournalPath gives that
// identity, so that a restore of `device` finds it. A journal of a disk not present is left
// alone; so is one another probe holds, and anything that is no journal. Reads each candidate
// whole (its records are checked).
std::vector<CLeftJournal> FindLeftJournals();
