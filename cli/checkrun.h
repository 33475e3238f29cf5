// What tallyvane-check does once its options are read: the drive list, and the capacity test
// on several drives at once, each on its own worker, with the engine the window uses.
#pragma once

#include <atomic>
#include <ostream>

#include "cli/options.h"
#include "platform/drives.h"

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitError = 2;
// Every drive passed or failed as it should, but some passed with reads that may have come from
// the system's memory (a FUSE filesystem whose device cache could not be dropped). A failure
// (1) or an error (2) wins over it.
constexpr int kExitFromMemory = 3;
constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as shells report it

// One line per lettered drive, or a JSON array. Calls drives.GetLogicalDrives first.
int RunList(platform::IDriveSystem& drives, bool json, std::ostream& out);

// Copy and/or Compare on every drive of `options` at once. Progress goes to `out` (redrawn in
// place when `terminal`), then one verdict per drive; problems with the command line's drives
// go to `err`. A drive that holds the running system is refused unless
// options.allowSystemDisk, or the mode only reads; nothing starts then. Once `interrupted` is set (from a signal handler) every worker is asked to stop
// at its next block boundary and the run ends with kExitInterrupted.
int RunCheck(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
             std::ostream& err, bool terminal, const std::atomic<int>& interrupted);
