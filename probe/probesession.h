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
