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
// A run ended by a signal exits with 128 + the signal's number, as shells report it: 130 for
// Ctrl-C (SIGINT), 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM.
constexpr int kExitSignalBase = 128;

// One line per lettered drive, or a JSON document. Calls drives.GetLogicalDrives first.
int RunList(platform::IDriveSystem& drives, bool json, std::ostream& out);

// Copy and/or Compare on every drive of `options` at once. Progress goes to `out`, or to `err`
// with --json, so that `out` holds the JSON document alone; it is redrawn in place when
// `terminal` (that stream is a terminal). Then one verdict per drive on `out`. A DRIVE that
// names no drive is said on `err` (and has its entry in the JSON) while the others run on.
// A drive that holds the running system is refused unless options.allowSystemDisk, or the
// mode only reads; nothing starts then. With options.replug, each drive is compared only once
// it has been unplugged and plugged back in, wherever it is mounted then (the prompt on `err`
// where the progress does not show it). Once `interrupted` holds a signal's number (set by a
// signal handler) every worker is asked to stop at its next block boundary, every wait ends,
// and the run ends with kExitSignalBase + that number. Otherwise the exit code is the worst of
// the drives'.
int RunCheck(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
             std::ostream& err, bool terminal, const std::atomic<int>& interrupted);

// The exit code once the output is written: `code`, unless `out` failed (a full disk, a closed
// pipe) on a run that a signal did not end, which is an error said on `err`.
int EndOutput(std::ostream& out, std::ostream& err, int code);
