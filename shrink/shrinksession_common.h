// What the shrink does the same way on every system: the refusal, the usable size taken from
// the quick probe's answer, and the one question asked before anything is written.
#pragma once

#include <atomic>
#include <string>

#include "shrink/shrinksession.h"

namespace shrinkcommon {

// `result` refused with `message`.
CShrinkResult Refused(CShrinkResult result, const std::string& message);

// The usable size from the quick probe of `drive` (as FindDisk takes it): false, with `result`
// refused or failed, when the probe gives none (no fake found, a failing drive, an error, a
// stop, blocks it could not put back).
bool ProbeUsableSize(const std::string& drive, const CShrinkJob& job, IProbeObserver* observer,
                     const std::atomic<bool>& stop, CShrinkResult& result);

// "Shrink /dev/sdb, 32 GB, SanDisk Ultra to one FAT32 partition of ...? Everything on the drive
// is erased: ..." with `label` as it is written.
std::string Question(const CShrinkResult& result, const std::string& label);

}  // namespace shrinkcommon
