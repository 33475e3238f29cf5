// The command line of tallyvane-check, parsed with CLI11.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shrink/shrinkplan.h"

enum class CheckMode { WriteAndVerify, WriteOnly, VerifyOnly };

struct CheckOptions {
    bool list = false;
    bool json = false;
    bool quiet = false;
    CheckMode mode = CheckMode::WriteAndVerify;
    bool allowSystemDisk = false;     // write to a drive that holds the running system
    std::vector<std::string> drives;  // mount points or letters, as given
    // Between Copy and Compare, wait for each drive to be unplugged and plugged back in: some
    // fakes keep the latest writes in their own RAM. Unset unless --replug or --no-replug was
    // given; main then decides by whether someone is at a terminal.
    std::optional<bool> replug;
    double replugTimeoutSeconds = 600;  // how long a drive may stay away
    // --limit: a write tests at most this many bytes, the first of the free space (0: nine
    // tenths of it, as the window does).
    uint64_t limitBytes = 0;
    // --map: after a Compare, the run drawn as characters, one per stretch.
    bool map = false;
    // --report: the run of the one DRIVE as a self-contained HTML file at this path.
    std::string reportPath;
    // --probe DRIVE: the block-level probe of the drive's whole disk (cli/proberun.h);
    // --restore DRIVE: put back what a probe cut off left in its journal. Empty when not given.
    std::string probeDrive;
    std::string restoreDrive;
    // --shrink DRIVE: one partition as large as the drive really holds, formatted and checked
    // (cli/shrinkrun.h); --size gives the usable size by hand (0: the probe finds it), --label
    // names the new filesystem, --filesystem chooses it (Auto: by size), --yes asks nothing.
    std::string shrinkDrive;
    uint64_t shrinkSizeBytes = 0;
    std::string shrinkLabel;
    ShrinkFilesystem shrinkFilesystem = ShrinkFilesystem::Auto;
    bool yes = false;
};

// Exit code 2: a command line that cannot run.
constexpr int kExitUsage = 2;

// Parses argv into `options`. Returns -1 when the command should run; otherwise the exit code
// the program ends with: 0 after --help (written to `out`, its lines broken to fit `columns`
// characters, at least 40) or --version, kExitUsage after a bad command line (what is wrong
// and a pointer to --help written to `err`).
int ParseCheckOptions(int argc, const char* const* argv, CheckOptions& options, std::ostream& out,
                      std::ostream& err, unsigned columns = 80);
