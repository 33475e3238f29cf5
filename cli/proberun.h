// tallyvane-check --probe DRIVE and --restore DRIVE: the block-level probe of a drive's whole
// disk, or the restore of what a probe cut off left in its journal, with progress, the verdict
// in the program's words or as JSON, and the check's exit codes.
#pragma once

#include <atomic>
#include <ostream>

#include "cli/options.h"
#include "platform/drives.h"

// Runs options.probeDrive's probe or options.restoreDrive's restore. DRIVE is a mount point, a
// letter from --list or a disk's device node. Progress goes to `out` (`err` with --json),
// redrawn in place when `terminal`. Exit codes: 0 no fake found (or the restore done), 1 a
// fake or failing drive, 2 an error or a refusal, 128 + the signal's number when `interrupted`
// stopped it (the blocks are put back all the same).
int RunProbeCommand(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
                    std::ostream& err, bool terminal, const std::atomic<int>& interrupted);
