// tallyvane-check --probe DRIVE and --restore DRIVE: the block-level probe of a drive's whole
// disk, or the restore of what a probe cut off left in its journal, with progress, the verdict
// in the program's words or as JSON, and the check's exit codes.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "cli/options.h"
#include "platform/drives.h"
#include "probe/probeengine.h"

// Prints the probe's progress: one line redrawn in place on a terminal, else a line every
// tenth. Called from the probe's thread only.
class CProbeProgressLines : public IProbeObserver {
public:
    CProbeProgressLines(std::ostream& out, bool terminal, bool quiet)
        : m_out(out), m_terminal(terminal), m_quiet(quiet)
    {}
    void OnProbeProgress(const std::string& phase, double fraction) override;
    // Clears a line drawn in place.
    void End();

private:
    std::ostream& m_out;
    const bool m_terminal;
    const bool m_quiet;
    int m_lastPercent = -1;
    std::string m_lastPhase;
    bool m_drawn = false;
};

// Runs `work` on a thread of its own, so that a signal the command caught (`interrupted`) turns
// into the stop flag `work` is given; then clears the progress `lines` drew.
void RunStoppable(const std::function<void(const std::atomic<bool>& stop)>& work,
                  CProbeProgressLines& lines, const std::atomic<int>& interrupted);

// A letter (E or E:) names the drive --list shows under it; anything else is passed on as a
// path (a mount point or a device node). On Windows a letter is the drive itself.
std::string DiskDriveArgument(platform::IDriveSystem& drives, const std::string& arg);

// Runs options.probeDrive's probe or options.restoreDrive's restore. DRIVE is a mount point, a
// letter from --list or a disk's device node. Progress goes to `out` (`err` with --json),
// redrawn in place when `terminal`. Exit codes: 0 no fake found (or the restore done), 1 a
// fake or failing drive, 2 an error or a refusal, 128 + the signal's number when `interrupted`
// stopped it (the blocks are put back all the same).
int RunProbeCommand(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
                    std::ostream& err, bool terminal, const std::atomic<int>& interrupted);
