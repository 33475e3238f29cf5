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

#include "captest/testrun.h"
#include "cli/driverun.h"
#include "cli/reportfile.h"
#include "cli/runreport.h"
#include "report/htmlreport.h"
#include "util/displaytext.h"
#include "worker/drivesize.h"

namespace {

using Clock = DriveClock;

constexpr double kMiB = 1048576.0;
// The JSON documents' layout: raised whenever a field changes meaning or goes.
constexpr int kJsonSchemaVersion = 1;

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

// What the disk behind the drive says it is, as the report shows it: {"vendor", "model",
// "serial", "bytes"} (a text the disk does not give is null), or null where no disk shows
// behind the drive (a folder, a drive gone, Wine).
std::string DeviceJson(const CDriveRun& run)
{
    CReportDrive drive;
    if (!run.m_named || !DescribeDevice(run.m_mountPoint, &drive)) {
        return "null";
    }
    const auto text = [](const std::string& value) {
        return value.empty() ? std::string("null") : JsonString(value);
    };
    return "{\"vendor\": " + text(drive.vendor) + ", \"model\": " + text(drive.model) +
           ", \"serial\": " + text(drive.serial) +
           ", \"bytes\": " + std::to_string(drive.claimedBytes) + "}";
}

// One document: the schema's version, the exit code, and one entry per DRIVE argument in
// their order, those that could not be checked included.
std::string JsonEntry(const CDriveRun& run)
{
    const uint64_t bytes = run.m_bytesWritten + run.m_bytesVerified;
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  "\"files\": %zu, \"bytes_written\": %llu, \"bytes_verified\": %llu, "
                  "\"seconds\": %.3f, \"mb_per_s\": %.2f",
                  run.m_files, static_cast<unsigned long long>(run.m_bytesWritten),
                  static_cast<unsigned long long>(run.m_bytesVerified), run.m_seconds,
                  run.m_seconds > 0 ? bytes / kMiB / run.m_seconds : 0.0);
    const std::string text =
        run.m_error.empty() ? (run.m_stoppedText.empty() ? run.m_verdictText : run.m_stoppedText)
                            : "";
    return "{\"argument\": " + JsonString(run.m_argument) +
           ", \"mount_point\": " + (run.m_named ? JsonString(run.m_mountPoint) : "null") +
           ", \"letter\": " + (run.m_named ? JsonString(Letter(run.m_drive)) : "null") +
           ", \"device\": " + DeviceJson(run) + ", " +
           figures + ", \"verdict\": " + JsonString(VerdictName(run.m_verdict)) +
           ", \"text\": " + JsonString(text) +
           ", \"error\": " + (run.m_error.empty() ? "null" : JsonString(run.m_error)) +
           FindingsJsonFields(run.m_written, run.m_checked, run.Outcome()) + "}";
}

// One document: the schema's version, the exit code, and one entry per DRIVE argument in
// their order, those that could not be checked included.
void PrintJson(const std::list<CDriveRun>& runs, int code, std::ostream& out)
{
    out << "{\"schema_version\": " << kJsonSchemaVersion << ", \"exit_code\": " << code
        << ", \"drives\": [";
    const char* separator = "\n";
    for (const CDriveRun& run : runs) {
        out << separator << "  " << JsonEntry(run);
        separator = ",\n";
    }
    out << "\n]}\n";
}

// How bad a drive's news is, lowest first; the command's exit code is that of the worst drive.
// A pass that may have come from memory is worse than a pass but better than a failure.
int Severity(DriveVerdict verdict)
{
    switch (verdict) {
    case DriveVerdict::FromMemory:
        return 1;
    case DriveVerdict::Failed:
        return 2;
    case DriveVerdict::Error:
        return 3;
    default:
        return 0;
    }
}

// A drive's share of the exit code.
int ExitCodeOf(DriveVerdict verdict)
{
    switch (verdict) {
    case DriveVerdict::FromMemory:
        return kExitFromMemory;
    case DriveVerdict::Failed:
        return kExitFailed;
    case DriveVerdict::Error:
        return kExitError;
    default:
        return kExitPassed;
    }
}

// The runs of the DRIVE arguments, in their order; a run that names no drive has its error.
// False, with nothing started, when a system drive is refused (said on `err`).
bool NameDrives(platform::IDriveSystem& drives, const CheckOptions& options, uint32_t logical,
                std::list<CDriveRun>& runs, std::ostream& err)
{
    const bool replug = options.replug.value_or(false) && options.mode == CheckMode::WriteAndVerify;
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
            return false;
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
    return true;
}

// Where the progress goes and how.
struct CProgressOut {
    std::ostream& stream;
    std::ostream& err;
    bool terminal;
    bool quiet;
    // The wait's prompt shows in the progress, unless no one sees that: then on its own line
    // on standard error. A line there would break the lines redrawn on a terminal.
    bool promptAlone;
};

// One look at every run: a replug wait polled, a phase whose worker has ended ended. True
// while some run has not ended.
bool PollRuns(std::list<CDriveRun>& runs, platform::IDriveSystem& drives,
              const CheckOptions& options, bool stopping, const CProgressOut& out)
{
    const bool waiting = std::any_of(runs.begin(), runs.end(), [](const CDriveRun& run) {
        return run.m_phase == Phase::Replug;
    });
    const uint32_t present = waiting ? drives.GetLogicalDrives() : 0;
    const bool lines = !out.quiet && !out.terminal;
    bool running = false;
    for (CDriveRun& run : runs) {
        if (run.m_phase == Phase::Replug) {
            PollReplug(run, present, stopping, options.replugTimeoutSeconds, drives);
            if (lines && !run.m_stoppedAt.empty()) {
                out.stream << ProgressText(run) << "\n";
            }
        } else if (run.m_phase != Phase::Done && run.m_worker.m_running == 0) {
            // A phase often ends between two looks: its last tenth is still shown, and
            // where a stopped run stopped.
            if (lines && !run.m_worker.StopRequested()) {
                PrintPlain(run, out.stream);
            }
            EndPhase(run, options, stopping, drives);
            if (lines && !run.m_stoppedAt.empty()) {
                out.stream << ProgressText(run) << "\n";
            }
            if (run.m_phase == Phase::Replug && out.promptAlone) {
                out.err << "tallyvane-check: " << run.Name() << ": " << kReplugText
                        << "; it is compared once it is back (Ctrl-C ends the wait).\n";
            }
        }
        running = running || run.m_phase != Phase::Done;
    }
    return running;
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
    // First: the other queries answer from the reading made here.
    const uint32_t logical = drives.GetLogicalDrives();
    // A list: each run's worker holds a reference to its run, which must never move.
    std::list<CDriveRun> runs;
    if (!NameDrives(drives, options, logical, runs, err)) {
        return kExitError;
    }
    for (CDriveRun& run : runs) {
        if (run.m_named) {
            StartPhase(run, options.mode == CheckMode::VerifyOnly ? Phase::Verify : Phase::Write,
                       drives);
        }
    }
    const CProgressOut shown{progress, err, terminal, options.quiet,
                             options.quiet || (!terminal && &progress != &err)};
    bool stopping = false;
    bool drawn = false;
    for (;;) {
        if (interrupted != 0 && !stopping) {
            stopping = true;
            for (CDriveRun& run : runs) {
                run.m_worker.RequestStop();
            }
        }
        const bool running = PollRuns(runs, drives, options, stopping, shown);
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

    DriveVerdict worst = DriveVerdict::Passed;
    for (const CDriveRun& run : runs) {
        if (Severity(run.m_verdict) > Severity(worst)) {
            worst = run.m_verdict;
        }
    }
    const int code = stopping ? kExitSignalBase + interrupted.load() : ExitCodeOf(worst);
    if (options.json) {
        PrintJson(runs, code, out);
    } else {
        PrintVerdicts(runs, options.map, out);
    }
    if (!options.reportPath.empty() && !stopping) {
        const CDriveRun& run = runs.front();
        std::string problem;
        if (!WriteReportFile(options.reportPath, DriveReport(run, drives, JsonEntry(run)), &problem)) {
            err << "tallyvane-check: the report could not be written to "
                << PlainText(options.reportPath) << ": " << problem << "\n";
            return kExitError;
        }
    }
    return code;
}
