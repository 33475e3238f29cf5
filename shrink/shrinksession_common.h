// What the shrink does the same way on every system: the refusal, the usable size taken from
// the quick probe's answer, the plan and the one question asked before anything is written, and
// how the write ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "shrink/shrinksession.h"

namespace shrinkcommon {

// The first look, the checks that need no probe, and the usable size: the label, the disk
// behind job.drive (`describe` names it in the question), the disk a verdict was about, the
// system's refusal, `rightsProblem` (why this process may not write disks, or empty), a size
// given by hand; else the probe of `probeDrive`, as FindDisk takes it (empty: the disk's own
// node). False with `result` refused or failed.
bool FindUsableSize(const CShrinkJob& job, IProbeObserver* observer, const std::atomic<bool>& stop,
                    const std::function<std::string(const platform::DiskInfo&)>& describe,
                    const std::string& rightsProblem, const std::string& probeDrive,
                    platform::DiskInfo* disk, CShrinkResult& result);

// `result` refused with `message`.
CShrinkResult Refused(CShrinkResult result, const std::string& message);

// The usable size from the quick probe of `drive` (as FindDisk takes it): false, with `result`
// refused or failed, when the probe gives none (no fake found, a failing drive, an error, a
// stop, blocks it could not put back).
bool ProbeUsableSize(const std::string& drive, const CShrinkJob& job, IProbeObserver* observer,
                     const std::atomic<bool>& stop, CShrinkResult& result);

// After the usable size: the plan for a disk of `claimedBytes`, the label on the filesystem
// chosen, the formatting tool (`missingTool`: why the plan's is missing, or empty), a stop,
// and the one question. False with `result` refused; nothing is written by then.
bool PlanAndConfirm(const CShrinkJob& job, uint64_t claimedBytes,
                    const std::function<std::string(const CShrinkPlan&)>& missingTool,
                    const std::atomic<bool>& stop, CShrinkResult& result);

// The write's end: Done when `problem` is empty; else refused while nothing was written, and
// failed after the table, saying that the old contents are gone.
void EndWrite(CShrinkResult& result, const std::string& problem);

}  // namespace shrinkcommon
