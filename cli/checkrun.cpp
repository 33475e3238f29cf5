#include "cli/checkrun.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "captest/testplan.h"
#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "cli/runreport.h"
#include "util/displaytext.h"
#include "worker/drivesize.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFirstListed = 2;  // never A: or B:, as in the window
constexpr unsigned kLetters = 26;
constexpr double kMiB = 1048576.0;
// The JSON documents' layout: raised whenever a field changes meaning or goes.
constexpr int kJsonSchemaVersion = 1;
constexpr const char* kReplugText = "Unplug the drive and plug it back in";
constexpr const char* kReplugBackText = "Unplugged: plug the drive back in";

std::string Letter(unsigned drive)
{
    return std::string(1, static_cast<char>('A' + drive)) + ":";
}

// What a worker posts, kept for the main loop. The percent is read while the worker runs;
// the error text only after the worker has been joined, which orders it after the write.
class CRecordingSink : public IWorkerSink {
public:
    void Post(WorkerMessage message, int64_t lParam) override
    {
        if (message == WM_TEST_PERCENT) {
            m_percent = static_cast<int>(lParam);
        }
    }
    void PostText(WorkerMessage message, const std::string& text) override
    {
        if (message == WM_WORKER_ERROR) {
            m_error = text;
            m_failed = true;
        }
    }

    std::atomic<int> m_percent{0};
    std::string m_error;
    bool m_failed = false;
};

// Replug: between Copy and Compare, waiting for the drive to be unplugged and plugged back in.
enum class Phase { Write, Replug, Verify, Done };

// One DRIVE argument of the command: its own worker thread, sink, jobs and outcomes, as the
// window's. An argument that names no drive keeps only its error.
class CDriveRun {
public:
    explicit CDriveRun(std::string argument) : m_argument(std::move(argument)) {}
    CDriveRun(const CDriveRun&) = delete;
    CDriveRun& operator=(const CDriveRun&) = delete;
    // The worker posts to m_sink and fills the outcomes: it must end before they go.
    ~CDriveRun() { m_worker.StopAndJoin(); }

    const std::string m_argument;  // as given
    bool m_named = false;          // m_drive and m_mountPoint name a drive
    // Where the drive is now: a drive plugged back in may come back under another letter and
    // mount point.
    unsigned m_drive = 0;
    std::string m_mountPoint;
    CRecordingSink m_sink;
    bool m_replug = false;             // wait for a replug between the two phases
    uint64_t m_limitBytes = 0;         // --limit: the write's plan cut to this (0: none)
    uint64_t m_untestedBytes = 0;      // what --limit left out of the write's plan
    std::string m_identity;            // VolumeIdentity, read before the write
    uint32_t m_identityLetters = 0;    // the letters that showed it when the wait began
    bool m_gone = false;               // the drive has been seen unplugged during the wait
    Clock::time_point m_waitStart;
    Phase m_phase = Phase::Done;
    Clock::time_point m_phaseStart;
    double m_seconds = 0;  // both phases
    size_t m_files = 0;
    uint64_t m_bytesWritten = 0;
    uint64_t m_bytesVerified = 0;
    std::string m_error;
    std::string m_stoppedText;  // where an interrupted run stopped
    std::string m_stoppedAt;    // the same for its progress line: "Writing stopped at 37%"
    std::string m_verdictText;
    bool m_wrote = false;     // the write ran to its end, or to an early stop at a loss
    bool m_compared = false;  // a Compare gave its verdict
    // ok, unconfirmed (intact, but perhaps read from memory), different, written, stopped, error
    std::string m_verdict;
    // Progress lines when the output is no terminal: the last tenth shown and when.
    int m_shownTenth = -1;
    Clock::time_point m_shownAt;

    CWriteJob m_writeJob;
    CWriteOutcome m_written;
    CCheckJob m_checkJob;
    CCheckOutcome m_checked;
    CTestProgress m_progress;
    CWorkerThread m_worker;

    CRunOutcome Outcome() const { return {m_wrote, m_compared, m_bytesWritten}; }

    std::string Name() const
    {
        return m_named ? Letter(m_drive) + " " + PlainText(m_mountPoint) : PlainText(m_argument);
    }
};

// Which drive a DRIVE argument names: "E", "E:", or the drive's mount point. Empty error
// text on success.
std::string ResolveDrive(platform::IDriveSystem& drives, uint32_t logical, const std::string& arg,
                         unsigned& drive)
{
    if ((arg.size() == 1 || (arg.size() == 2 && arg[1] == ':')) &&
        std::isalpha(static_cast<unsigned char>(arg[0]))) {
        drive = static_cast<unsigned>(std::toupper(static_cast<unsigned char>(arg[0])) - 'A');
        if (drive < kFirstListed || (logical & (1u << drive)) == 0) {
            return Letter(drive) + " is not a drive here (tallyvane-check --list shows them).";
        }
        return "";
    }
    if (arg.empty()) {
        return "an empty DRIVE argument (\"\"): give a mount point or a letter (tallyvane-check "
               "--list shows them).";
    }
    std::error_code error;
    // As UTF-8 both ways: on Windows a path's plain string is in the ANSI code page.
    const std::u8string canonical =
        std::filesystem::canonical(std::u8string(arg.begin(), arg.end()), error).u8string();
    const std::string path(canonical.begin(), canonical.end());
    if (error) {
        return PlainText(arg) + ": " + error.message() + ".";
    }
    for (unsigned i = kFirstListed; i < kLetters; ++i) {
        if ((logical & (1u << i)) != 0 && drives.MountPoint(platform::DriveRoot(i)) == path) {
            drive = i;
            return "";
        }
    }
    return PlainText(arg) +
           " is not the mount point of a drive (tallyvane-check --list "
           "shows them).";
}

void FailToStart(CDriveRun& run, const std::string& error)
{
    run.m_error = error;
    run.m_verdict = "error";
    run.m_phase = Phase::Done;
}

void StartPhase(CDriveRun& run, Phase phase, platform::IDriveSystem& drives)
{
    run.m_phase = phase;
    if (phase == Phase::Write) {
        const std::string root = platform::DriveRoot(run.m_drive);
        if (run.m_replug) {
            // Read while the drive is surely the one named: it is how the drive is known again.
            run.m_identity = drives.VolumeIdentity(root);
            if (run.m_identity.empty()) {
                FailToStart(run,
                            "The drive could not be told apart from others, so it could "
                            "not be recognised when plugged back in; nothing was written. "
                            "Run with --no-replug, then unplug the drive, plug it back in "
                            "and run --verify-only.");
                return;
            }
        }
        TestPlanError error;
        if (!PlanWriteJob(drives, run.m_drive, run.m_limitBytes, &run.m_writeJob, &error)) {
            FailToStart(run, error.text);
            return;
        }
        run.m_untestedBytes = run.m_writeJob.untestedBytes;
    } else {
        run.m_checkJob = AimCheckJob(drives, run.m_drive);
    }
    run.m_sink.m_percent = 0;
    run.m_shownTenth = -1;
    run.m_phaseStart = Clock::now();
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

std::string MB(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", bytes / kMiB);
    return text;
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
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
    run.m_waitStart = Clock::now();
    run.m_shownTenth = -1;
    // Another drive of this look already there (a clone of the stick, under the same UUID) is
    // not this one coming back.
    run.m_identityLetters = LettersShowing(drives, drives.GetLogicalDrives(), run.m_identity);
}

// One look at the drives for a run waiting for its drive (`logical`: GetLogicalDrives, just
// read): gone once its letter no longer shows its filesystem; back once a letter that did not
// show it when the wait began does, or its own letter again after it went. Back, it is
// compared wherever it is mounted now. A stop ends the wait; so does the time-out, with an
// error. Either way the files stay on the drive as written.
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
        run.m_verdict = "stopped";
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
        run.m_verdict = "error";
        run.m_phase = Phase::Done;
    }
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

// The worker of the drive's phase has ended: keep what it did, then go on to the next phase
// unless the run was interrupted or failed.
void EndPhase(CDriveRun& run, const CheckOptions& options, bool interrupted,
              platform::IDriveSystem& drives)
{
    run.m_worker.Join();
    run.m_seconds += Seconds(run.m_phaseStart);
    const bool stopped = run.m_worker.StopRequested();
    if (run.m_phase == Phase::Write) {
        run.m_bytesWritten = run.m_progress.bytesDone;
        run.m_files = run.m_writeJob.plan.size();
        // A loss the samples proved is the drive's verdict, whatever ended the write after it
        // (a stop, or an error: a drive that wraps overwrites its filesystem's tables too).
        const std::optional<TestVerdict> early = MakeWriteVerdict(run.m_written);
        run.m_wrote = early || (!run.m_sink.m_failed && !stopped);
        if (early) {
            run.m_verdict = "different";
            run.m_verdictText = early->text;
            // Stopped at the loss, short of the set: its line must not read as a whole write.
            run.m_stoppedAt = "Writing stopped early at " + PercentDone(run);
            if (run.m_sink.m_failed) {
                run.m_verdictText += "\n" + run.m_sink.m_error;
            }
        } else if (run.m_sink.m_failed) {
            run.m_error = run.m_sink.m_error;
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
            return;
        } else if (options.mode == CheckMode::WriteAndVerify) {
            StartPhase(run, Phase::Verify, drives);
            return;
        } else {
            run.m_verdict = "written";
            run.m_verdictText = "Written (" + MB(run.m_bytesWritten) + ")";
        }
    } else {
        run.m_bytesVerified = run.m_progress.bytesDone;
        run.m_files = run.m_checked.results.size();
        if (run.m_sink.m_failed) {
            run.m_error = run.m_sink.m_error;
        } else if (run.m_checked.stopped) {
            run.m_stoppedText = "Stopped while comparing, after " + MB(run.m_bytesVerified) +
                                " of " + MB(run.m_progress.setBytes) + "; no verdict.";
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
            run.m_verdict = !verdict.intact      ? "different"
                            : verdict.fromMemory ? "unconfirmed"
                                                 : "ok";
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
    if (!run.m_error.empty()) {
        run.m_verdict = "error";
    } else if (run.m_verdict.empty()) {
        run.m_verdict = "stopped";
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

// On a terminal: one line per drive, redrawn in place. `drawn`: whether the lines are on
// screen already (the cursor is then below them).
void DrawTerminal(const std::list<CDriveRun>& runs, std::ostream& out, bool& drawn)
{
    const auto named =
        std::count_if(runs.begin(), runs.end(), [](const CDriveRun& run) { return run.m_named; });
    if (drawn && named > 0) {
        out << "\x1b[" << named << "A";
    }
    for (const CDriveRun& run : runs) {
        if (run.m_named) {
            out << "\r" << ProgressText(run) << "\x1b[K\n";
        }
    }
    out.flush();
    drawn = true;
}

// Elsewhere (a log, a pipe): a plain line at each new tenth, or after a minute without one;
// while waiting for a replug, at each step of the wait.
void PrintPlain(CDriveRun& run, std::ostream& out)
{
    if (run.m_phase == Phase::Done) {
        return;
    }
    const int tenth =
        run.m_phase == Phase::Replug ? (run.m_gone ? 1 : 0) : run.m_sink.m_percent / 10;
    if (tenth > run.m_shownTenth || Seconds(run.m_shownAt) >= 60) {
        run.m_shownTenth = tenth;
        run.m_shownAt = Clock::now();
        out << ProgressText(run) << "\n";
        out.flush();
    }
}

// The drives that could not be named were reported on standard error as they were read.
// With --map, the map of each drive's run (or why there is none) below its verdict.
void PrintVerdicts(const std::list<CDriveRun>& runs, bool map, std::ostream& out)
{
    for (const CDriveRun& run : runs) {
        if (!run.m_named) {
            continue;
        }
        std::string text = run.m_error.empty() ? run.m_stoppedText : "Error: " + run.m_error;
        if (text.empty()) {
            text = run.m_verdictText;
        }
        // An error may hold a path, with any byte in it: one line. The verdict's second line
        // (the intact line) goes below, indented.
        std::string lines;
        if (!run.m_error.empty()) {
            lines = PlainText(text);
        } else {
            size_t start = 0;
            for (size_t end = text.find('\n'); end != std::string::npos;
                 end = text.find('\n', start)) {
                lines += PlainText(text.substr(start, end - start)) + "\n  ";
                start = end + 1;
            }
            lines += PlainText(text.substr(start));
        }
        out << run.Name() << ": " << lines << "\n";
        const std::string drawing =
            map ? MapLines(run.m_written, run.m_checked, run.Outcome()) : "";
        if (!drawing.empty()) {
            out << "  ";
            for (const char c : drawing) {
                out << c << (c == '\n' ? "  " : "");
            }
            out << "\n";
        }
    }
}

// One document: the schema's version, the exit code, and one entry per DRIVE argument in
// their order, those that could not be checked included.
void PrintJson(const std::list<CDriveRun>& runs, int code, std::ostream& out)
{
    out << "{\"schema_version\": " << kJsonSchemaVersion << ", \"exit_code\": " << code
        << ", \"drives\": [";
    const char* separator = "\n";
    for (const CDriveRun& run : runs) {
        const uint64_t bytes = run.m_bytesWritten + run.m_bytesVerified;
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      "\"files\": %zu, \"bytes_written\": %llu, \"bytes_verified\": %llu, "
                      "\"seconds\": %.3f, \"mb_per_s\": %.2f",
                      run.m_files, static_cast<unsigned long long>(run.m_bytesWritten),
                      static_cast<unsigned long long>(run.m_bytesVerified), run.m_seconds,
                      run.m_seconds > 0 ? bytes / kMiB / run.m_seconds : 0.0);
        const std::string text =
            run.m_error.empty()
                ? (run.m_stoppedText.empty() ? run.m_verdictText : run.m_stoppedText)
                : "";
        out << separator << "  {\"argument\": " << JsonString(run.m_argument)
            << ", \"mount_point\": " << (run.m_named ? JsonString(run.m_mountPoint) : "null")
            << ", \"letter\": " << (run.m_named ? JsonString(Letter(run.m_drive)) : "null") << ", "
            << figures << ", \"verdict\": " << JsonString(run.m_verdict)
            << ", \"text\": " << JsonString(text)
            << ", \"error\": " << (run.m_error.empty() ? "null" : JsonString(run.m_error))
            << FindingsJsonFields(run.m_written, run.m_checked, run.Outcome()) << "}";
        separator = ",\n";
    }
    out << "\n]}\n";
}

// How bad a drive's news is, lowest first; the command's exit code is that of the worst drive.
// A pass that may have come from memory is worse than a pass but better than a failure.
int Severity(int exitCode)
{
    switch (exitCode) {
    case kExitPassed:
        return 0;
    case kExitFromMemory:
        return 1;
    case kExitFailed:
        return 2;
    default:
        return 3;  // kExitError
    }
}

// A drive's share of the exit code.
int ExitCodeOf(const CDriveRun& run)
{
    if (run.m_verdict == "error") {
        return kExitError;
    }
    if (run.m_verdict == "unconfirmed") {
        return kExitFromMemory;
    }
    return run.m_verdict == "different" ? kExitFailed : kExitPassed;
}

}  // namespace

int RunList(platform::IDriveSystem& drives, bool json, std::ostream& out)
{
    const uint32_t logical = drives.GetLogicalDrives();
    if (json) {
        out << "{\"schema_version\": " << kJsonSchemaVersion << ", \"drives\": [";
    }
    const char* separator = "\n";
    for (unsigned i = kFirstListed; i < kLetters; ++i) {
        if ((logical & (1u << i)) == 0) {
            continue;
        }
        const std::string root = platform::DriveRoot(i);
        const std::string mountPoint = drives.MountPoint(root);
        const bool removable = drives.GetDriveType(root) == platform::DRIVE_REMOVABLE;
        uint64_t freeToCaller = 0;
        uint64_t total = 0;
        const bool sized = drives.GetDiskFreeSpaceEx(root, &freeToCaller, &total, nullptr, nullptr);
        const std::string type = drives.FileSystemType(root);
        if (json) {
            out << separator << "  {\"letter\": " << JsonString(Letter(i))
                << ", \"mount_point\": " << JsonString(mountPoint)
                << ", \"removable\": " << (removable ? "true" : "false")
                << ", \"filesystem\": " << JsonString(type);
            if (sized) {
                out << ", \"capacity_bytes\": " << total << ", \"free_bytes\": " << freeToCaller;
            } else {
                out << ", \"capacity_bytes\": null, \"free_bytes\": null";
            }
            out << "}";
            separator = ",\n";
        } else {
            out << Letter(i) << " " << PlainText(mountPoint) << "  "
                << (removable ? "removable" : "fixed") << "  " << (type.empty() ? "?" : type)
                << "  ";
            if (sized) {
                out << "capacity " << FormatDriveSize(DriveSizeMB(total)) << "  free "
                    << FormatDriveSize(DriveSizeMB(freeToCaller)) << "\n";
            } else {
                out << "size unknown\n";
            }
        }
    }
    if (json) {
        out << "\n]}\n";
    }
    return kExitPassed;
}

int EndOutput(std::ostream& out, std::ostream& err, int code)
{
    out.flush();
    if (out || code >= kExitSignalBase) {
        return code;
    }
    // The verdict did not reach its reader (a full disk, a closed pipe): a script must not take
    // the run for a pass.
    err << "tallyvane-check: could not write to standard output; the results are lost.\n";
    return kExitError;
}

int RunCheck(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
             std::ostream& err, bool terminal, const std::atomic<int>& interrupted)
{
    // With --json standard output holds the document alone.
    std::ostream& progress = options.json ? err : out;
    const bool replug = options.replug.value_or(false) && options.mode == CheckMode::WriteAndVerify;
    // First: the other queries answer from the reading made here.
    const uint32_t logical = drives.GetLogicalDrives();
    // A list: each run's worker holds a reference to its run, which must never move.
    std::list<CDriveRun> runs;
    for (const std::string& arg : options.drives) {
        CDriveRun& run = runs.emplace_back(arg);
        unsigned drive = 0;
        std::string problem = ResolveDrive(drives, logical, arg, drive);
        for (const CDriveRun& other : runs) {
            if (problem.empty() && other.m_named && other.m_drive == drive) {
                // Two workers on one set of files would write over each other.
                problem = Letter(drive) + " is named twice.";
            }
        }
        // Checked before any drive starts: nothing is written anywhere when one is refused.
        if (problem.empty() && options.mode != CheckMode::VerifyOnly && !options.allowSystemDisk &&
            drives.IsSystemDrive(platform::DriveRoot(drive))) {
            err << "tallyvane-check: "
                << EscapeInvalidUtf8(SystemDiskText(drives, drive, PlanForDrive(drives, drive)))
                << " Nothing was written; give --allow-system-disk to test it anyway.\n";
            return kExitError;
        }
        if (!problem.empty()) {
            // The others run on; this one has its error, and the exit code says it.
            err << "tallyvane-check: " << problem << "\n";
            FailToStart(run, problem);
            continue;
        }
        run.m_named = true;
        run.m_drive = drive;
        run.m_mountPoint = drives.MountPoint(platform::DriveRoot(drive));
        run.m_replug = replug;
        run.m_limitBytes = options.limitBytes;
    }

    for (CDriveRun& run : runs) {
        if (run.m_named) {
            StartPhase(run, options.mode == CheckMode::VerifyOnly ? Phase::Verify : Phase::Write,
                       drives);
        }
    }
    // The wait's prompt shows in the progress, unless no one sees that: then on its own line
    // on standard error. A line there would break the lines redrawn on a terminal.
    const bool promptAlone = options.quiet || (!terminal && &progress != &err);
    bool stopping = false;
    bool drawn = false;
    for (;;) {
        if (interrupted != 0 && !stopping) {
            stopping = true;
            for (CDriveRun& run : runs) {
                run.m_worker.RequestStop();
            }
        }
        const bool waiting = std::any_of(runs.begin(), runs.end(), [](const CDriveRun& run) {
            return run.m_phase == Phase::Replug;
        });
        const uint32_t present = waiting ? drives.GetLogicalDrives() : 0;
        bool running = false;
        for (CDriveRun& run : runs) {
            if (run.m_phase == Phase::Replug) {
                PollReplug(run, present, stopping, options.replugTimeoutSeconds, drives);
                if (!options.quiet && !terminal && !run.m_stoppedAt.empty()) {
                    progress << ProgressText(run) << "\n";
                }
            } else if (run.m_phase != Phase::Done && run.m_worker.m_running == 0) {
                // A phase often ends between two looks: its last tenth is still shown, and
                // where a stopped run stopped.
                if (!options.quiet && !terminal && !run.m_worker.StopRequested()) {
                    PrintPlain(run, progress);
                }
                EndPhase(run, options, stopping, drives);
                if (!options.quiet && !terminal && !run.m_stoppedAt.empty()) {
                    progress << ProgressText(run) << "\n";
                }
                if (run.m_phase == Phase::Replug && promptAlone) {
                    err << "tallyvane-check: " << run.Name() << ": " << kReplugText
                        << "; it is compared once it is back (Ctrl-C ends the wait).\n";
                }
            }
            running = running || run.m_phase != Phase::Done;
        }
        if (!options.quiet) {
            if (terminal) {
                DrawTerminal(runs, progress, drawn);
            } else {
                for (CDriveRun& run : runs) {
                    PrintPlain(run, progress);
                }
            }
        }
        if (!running) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    int code = kExitPassed;
    for (const CDriveRun& run : runs) {
        const int drive = ExitCodeOf(run);
        if (Severity(drive) > Severity(code)) {
            code = drive;
        }
    }
    if (stopping) {
        code = kExitSignalBase + interrupted.load();
    }
    if (options.json) {
        PrintJson(runs, code, out);
    } else {
        PrintVerdicts(runs, options.map, out);
    }
    return code;
}
