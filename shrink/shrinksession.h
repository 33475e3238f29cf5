// Shrinking a drive to what it really holds, the way the system wants it: the disk found behind
// a DRIVE and refused when the running system uses it or another run holds it; its usable size
// from the quick probe (or given); asked once; its identity checked again just before anything
// is written; a new MBR table with one partition a margin below the usable size; the partition
// formatted and then mounted, for the front end's full check of it. Every refusal writes
// nothing. Linux writes the table with libfdisk and formats with mkfs; Windows with its own
// disk IOCTLs and format.com.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/blockdevice.h"
#include "probe/probeengine.h"
#include "shrink/shrinkplan.h"

struct CShrinkJob {
    std::string drive;       // a mount point or a disk's device node
    uint64_t sizeBytes = 0;  // the usable size given by hand; 0: the probe finds it
    std::string label;       // empty: the formatting tool's own
    ShrinkFilesystem filesystem = ShrinkFilesystem::Auto;
    std::string diskIdentity;  // the disk the verdict was about; empty: any
    CProbeJob probe;  // the probe's figures (its journal's place, for tests)
    // Asked once, with the whole question, before anything is written; false: nothing is.
    // Unset: nothing is ever written.
    std::function<bool(const std::string& question)> confirm;
    // For tests: alters what the second look at the disk, just before the write, found.
    std::function<void(platform::DiskInfo*)> secondLook;
};

struct CShrinkResult {
    enum class Status {
        Done,     // the partition is written and formatted
        Refused,  // nothing was written: `message` says why
        Error,    // a failure on the way: `message` says what, and whether anything was written
    };
    Status status = Status::Error;
    std::string message;
    std::string device;    // the whole disk
    std::string describe;  // "/dev/sdb, 32 GB, SanDisk Ultra"
    bool probed = false;   // `probe` holds the probe's answer
    CProbeOutcome probe;
    std::vector<std::string> probeNotes;  // the probe session's own (filesystems not mounted back)
    CUsableSize usable;
    CShrinkPlan plan;
    bool written = false;   // the table was written: the old contents are gone
    std::string partition;  // the new partition's node ("/dev/sdb1"; on Windows its letter, "F:")
};

// What the shrink itself came to, line by line: the probe's verdict where it ran and the
// shrink was done, then what was done or why not, then the probe's own notes.
std::vector<std::string> ShrinkResultLines(const CShrinkResult& result);
// Of a shrink that was done: "Wrote a new partition table with one exFAT partition, /dev/sdb1,
// of 5.8 GB: it ends 96 MB below the usable 5.9 GB."
std::string ShrinkDoneLine(const CShrinkResult& result);

// Runs everything up to the formatted partition. `observer` sees the probe's progress.
CShrinkResult RunShrink(const CShrinkJob& job, IProbeObserver* observer,
                        const std::atomic<bool>& stop);

// The new filesystem mounted: udisks2 where it runs (where the desktop mounts drives), else in
// a fresh private folder under /run (or /tmp), for the full check. On Windows the letter the
// volume was formatted under.
struct CShrinkMount {
    std::string mountPoint;      // empty when it could not be mounted: `error` says why
    bool privateFolder = false;  // mounted here in a folder made for it: ReleaseShrinkMount
    uint64_t filesystemBytes = 0;
    std::string error;
};
CShrinkMount MountShrunk(const CShrinkResult& shrunk);
// Unmounts a private mount and removes its folder; nothing for a mount of udisks2, which the
// desktop shows. Empty when done, else why not.
std::string ReleaseShrinkMount(const CShrinkMount& mount);
