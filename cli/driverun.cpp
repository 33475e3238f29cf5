#include "cli/driverun.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "util/displaytext.h"

namespace {

constexpr double kMiB = 1048576.0;

std::string MB(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", bytes / kMiB);
    return text;
}

// The letters of `logical` whose filesystem is the one `identity` names.
uint32_t LettersShowing(platform::IDriveSystem& drives, uint32_t logical,
                        const std::string& identity)
{
    uint32_t letters = 0;
    for (unsigned i = kFirstListed; i < kLetters; ++i) {
        if ((logical & (1u << i)) != 0 &&
            drives.VolumeIdentity(platform::DriveRoot(i)) == identity) {
            letters |= 1u << i;
        }
    }
    return letters;
}

void StartReplug(CDriveRun& run, platform::IDriveSystem& drives)
{
    run.m_phase = Phase::Replug;
    run.m_gone = false;
    run.m_waitStart = DriveClock::now();
    run.m_shownTenth = -1;
    // Another drive of this look already there (a clone of the stick, under the same UUID) is
    // not this one coming back.
    run.m_identityLetters = LettersShowing(drives, drives.GetLogicalDrives(), run.m_identity);
}

// How far the phase got, from its bytes: after a stop the worker's last percent reads 100 (a
// stopped file still ends with its tail step) although the run stopped short.
std::string PercentDone(const CDriveRun& run)
{
    const uint64_t total = run.m_progress.setBytes;
    const uint64_t percent =
        total == 0 ? 0 : std::min<uint64_t>(run.m_progress.bytesDone * 100 / total, 100);
    return std::to_string(percent) + "%";
}

// Plans the write: false, with the run failed, when it cannot start.
bool PlanWrite(CDriveRun& run, platform::IDriveSystem& drives)
{
    if (run.m_replug) {
        // Read while the drive is surely the one named: it is how the drive is known again.
        run.m_identity = drives.VolumeIdentity(platform::DriveRoot(run.m_drive));
        if (run.m_identity.empty()) {
            FailToStart(run,
                        "The drive could not be told apart from others, so it could "
                        "not be recognised when plugged back in; nothing was written. "
                        "Run with --no-replug, then unplug the drive, plug it back in "
                        "and run --verify-only.");
            return false;
        }
    }
    TestPlanError error;
    if (!PlanWriteJob(drives, run.m_drive, run.m_limitBytes, &run.m_writeJob, &error)) {
        FailToStart(run, error.text);
        return false;
    }
    run.m_untestedBytes = run.m_writeJob.untestedBytes;
    return true;
}

// The write's worker has ended: its verdict, where it has one, else the next phase.
void EndWrite(CDriveRun& run, const CheckOptions& options, bool interrupted,
              platform::IDriveSystem& drives)
{
    const bool stopped = run.m_worker.StopRequested();
    const std::string& error = run.m_written.error;
    const bool failed = !error.empty();
    run.m_bytesWritten = run.m_progress.bytesDone;
    run.m_files = run.m_writeJob.plan.size();
    // A loss the samples proved is the drive's verdict, whatever ended the write after it
    // (a stop, or an error: a drive that wraps overwrites its filesystem's tables too).
    const std::optional<TestVerdict> early = MakeWriteVerdict(run.m_written);
    run.m_wrote = early || (!failed && !stopped);
    if (early) {
        run.m_verdict = DriveVerdict::Failed;
        run.m_verdictText = early->text;
        // Stopped at the loss, short of the set: its line must not read as a whole write.
        run.m_stoppedAt = "Writing stopped early at " + PercentDone(run);
        if (failed) {
            run.m_verdictText += "\n" + error;
        }
    } else if (failed) {
        run.m_error = error;
    } else if (stopped) {
        run.m_stoppedText = "Stopped while writing, after " + MB(run.m_bytesWritten) + " of " +
                            MB(run.m_progress.setBytes) +
                            "; the files written so far are complete.";
        run.m_stoppedAt = "Writing stopped at " + PercentDone(run);
    } else if (interrupted) {
        run.m_stoppedText =
            "Stopped after writing " + MB(run.m_bytesWritten) + ", before comparing.";
        run.m_stoppedAt = "stopped before comparing";
    } else if (options.mode == CheckMode::WriteAndVerify && run.m_replug) {
        StartReplug(run, drives);
    } else if (options.mode == CheckMode::WriteAndVerify) {
        StartPhase(run, Phase::Verify, drives);
    } else {
        run.m_verdict = DriveVerdict::Written;
        run.m_verdictText = "Written (" + MB(run.m_bytesWritten) + ")";
    }
}

// The check's worker has ended: its verdict, or why there is none.
void EndVerify(CDriveRun& run)
{
    const std::string& error = run.m_checked.error;
    run.m_bytesVerified = run.m_progress.bytesDone;
    run.m_files = run.m_checked.results.size();
    if (!error.empty()) {
        run.m_error = error;
    } else if (run.m_checked.stopped) {
        run.m_stoppedText = "Stopped while comparing, after " + MB(run.m_bytesVerified) + " of " +
                            MB(run.m_progress.setBytes) + "; no verdict.";
        run.m_stoppedAt = "Comparing stopped at " + PercentDone(run);
    } else if (run.m_replug && AreOtherRunsFiles(run.m_checked, run.m_written)) {
        // Files this run did not write, whole or damaged: another drive that looks the same
        // (a clone of the stick, or one of the same make and label) was plugged in.
        run.m_error =
            "The drive plugged back in holds other test files than this run "
            "wrote: it is another drive. Plug in the one that was written and run "
            "--verify-only.";
    } else {
        const TestVerdict verdict = MakeTestVerdict(run.m_checked, run.m_written);
        run.m_verdict = !verdict.intact      ? DriveVerdict::Failed
                        : verdict.fromMemory ? DriveVerdict::FromMemory
                                             : DriveVerdict::Passed;
        run.m_verdictText = verdict.text;
        if (verdict.intact && run.m_untestedBytes != 0) {
            // A pass of part of the drive says nothing of the rest.
            run.m_verdictText +=
                "\nOnly that part of the drive was tested: without --limit "
                "the test would have covered " +
                MB(run.m_untestedBytes) + " more.";
        }
        run.m_compared = true;
    }
}

}  // namespace

std::string Letter(unsigned drive)
{
    return std::string(1, static_cast<char>('A' + drive)) + ":";
}

const char* VerdictName(DriveVerdict verdict)
{
    switch (verdict) {
    case DriveVerdict::None:
        break;
    case DriveVerdict::Passed:
        return "ok";
    case DriveVerdict::FromMemory:
        return "unconfirmed";
    case DriveVerdict::Failed:
        return "different";
    case DriveVerdict::Written:
        return "written";
    case DriveVerdict::Stopped:
        return "stopped";
    case DriveVerdict::Error:
        return "error";
    }
    return "";
}

std::string CDriveRun::Name() const
{
    return m_named ? Letter(m_drive) + " " + PlainText(m_mountPoint) : PlainText(m_argument);
}

double Seconds(DriveClock::time_point since)
{
    return std::chrono::duration<double>(DriveClock::now() - since).count();
}

void FailToStart(CDriveRun& run, const std::string& error)
{
    run.m_error = error;
    run.m_verdict = DriveVerdict::Error;
    run.m_phase = Phase::Done;
}

void StartPhase(CDriveRun& run, Phase phase, platform::IDriveSystem& drives)
{
    run.m_phase = phase;
    if (phase == Phase::Write) {
        if (!PlanWrite(run, drives)) {
            return;
        }
    } else {
        run.m_checkJob = AimCheckJob(drives, run.m_drive);
    }
    run.m_sink.m_percent = 0;
    run.m_shownTenth = -1;
    run.m_phaseStart = DriveClock::now();
    run.m_shownAt = run.m_phaseStart;
    run.m_worker.ClearStopRequest();
    try {
        if (phase == Phase::Write) {
            run.m_worker.Launch([&run] {
                TestWriteWorker(run.m_writeJob, run.m_written, run.m_progress,
                                run.m_worker.Context(run.m_sink));
            });
        } else {
            run.m_worker.Launch([&run] {
                TestVerifyWorker(run.m_checkJob, run.m_checked, run.m_progress,
                                 run.m_worker.Context(run.m_sink));
            });
        }
    } catch (const std::system_error& e) {
        FailToStart(run, std::string("Cannot start the operation: ") + e.what());
    }
}

void PollReplug(CDriveRun& run, uint32_t logical, bool stopping, double timeoutSeconds,
                platform::IDriveSystem& drives)
{
    const uint32_t showing = LettersShowing(drives, logical, run.m_identity);
    const uint32_t own = 1u << run.m_drive;
    if ((showing & own) == 0) {
        run.m_gone = true;
    }
    const uint32_t back = (showing & ~run.m_identityLetters) | (run.m_gone ? showing & own : 0);
    if (stopping) {
        run.m_stoppedText = "Stopped after writing " + MB(run.m_bytesWritten) +
                            ", while waiting for the drive to be plugged back in; no verdict. "
                            "Compare it with --verify-only once it is back.";
        run.m_stoppedAt = "stopped before comparing";
        run.m_verdict = DriveVerdict::Stopped;
        run.m_phase = Phase::Done;
    } else if (back != 0) {
        unsigned letter = kFirstListed;
        while ((back & (1u << letter)) == 0) {
            ++letter;
        }
        run.m_drive = letter;
        run.m_mountPoint = drives.MountPoint(platform::DriveRoot(letter));
        StartPhase(run, Phase::Verify, drives);
    } else if (Seconds(run.m_waitStart) >= timeoutSeconds) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
        run.m_error = std::string("The drive was not plugged back in within ") + seconds +
                      " seconds; nothing was compared. Its test files are on it: compare them "
                      "with --verify-only once it is back.";
        run.m_verdict = DriveVerdict::Error;
        run.m_phase = Phase::Done;
    }
}

void EndPhase(CDriveRun& run, const CheckOptions& options, bool interrupted,
              platform::IDriveSystem& drives)
{
    run.m_worker.Join();
    run.m_seconds += Seconds(run.m_phaseStart);
    const Phase ended = run.m_phase;
    if (ended == Phase::Write) {
        EndWrite(run, options, interrupted, drives);
        if (run.m_phase != ended) {
            return;  // on to the replug wait or the verify
        }
    } else {
        EndVerify(run);
    }
    if (!run.m_error.empty()) {
        run.m_verdict = DriveVerdict::Error;
    } else if (run.m_verdict == DriveVerdict::None) {
        run.m_verdict = DriveVerdict::Stopped;
    }
    run.m_phase = Phase::Done;
}

std::string ProgressText(const CDriveRun& run)
{
    if (run.m_phase == Phase::Done) {
        // A stopped run never reads "done": its line says where it stopped.
        return run.Name() + "  " + (run.m_stoppedAt.empty() ? "done" : run.m_stoppedAt);
    }
    if (run.m_phase == Phase::Replug) {
        return run.Name() + "  " + (run.m_gone ? kReplugBackText : kReplugText);
    }
    const char* phase = run.m_phase == Phase::Write ? "Writing" : "Comparing";
    if (run.m_worker.StopRequested()) {
        // The worker is finishing its file: no time left to show.
        return run.Name() + "  " + phase + "  stopping at " + PercentDone(run);
    }
    return run.Name() + "  " + phase + "  " +
           FormatRunProgress(run.m_sink.m_percent, run.m_progress.bytesDone,
                             run.m_progress.setBytes, Seconds(run.m_phaseStart));
}
