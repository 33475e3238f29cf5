// tallyvane-check --shrink DRIVE: the drive cut down to what it really holds (shrink/), then
// the full check run on the new filesystem, with the check's exit codes.
#pragma once

#include <atomic>
#include <ostream>

#include "cli/options.h"
#include "platform/drives.h"

// Runs options.shrinkDrive's shrink. The question goes to `err` and its answer is read from
// standard input, where `askable` (both are a terminal); without it and without options.yes the
// shrink is refused. The probe's and the check's progress go to `out` (`err` with --json),
// redrawn in place when `terminal`. Exit codes: the check's (0 the new filesystem works, 1 it
// failed the check, 3 its reads may have come from memory), 2 an error or a refusal, 128 + the
// signal's number when `interrupted` stopped it.
int RunShrinkCommand(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
                     std::ostream& err, bool terminal, bool askable,
                     const std::atomic<int>& interrupted);
