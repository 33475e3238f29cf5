#include "cli/checkrun.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "captest/captest.h"
#include "captest/testrun.h"
#include "util/displaytext.h"
#include "worker/drivesize.h"
#include "worker/messages.h"
#include "worker/workerstate.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFirstListed = 2;  // never A: or B:, as in the window
constexpr unsigned kLetters = 26;
constexpr double kMiB = 1048576.0;

std::string Letter(unsigned drive)
{
    return std::string(1, static_cast<char>('A' + drive)) + ":";
}

// A name from a stick may hold any byte, and JSON strings are Unicode: each byte that is not
// part of well-formed UTF-8 becomes the lone surrogate U+DC00 + byte (\udc80 to \udcff), as
// Python's surrogateescape does, so that os.fsencode(json.loads(...)) gives the bytes back.
std::string JsonString(const std::string& bytes)
{
    std::string json = "\"";
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const size_t length = Utf8SequenceLength(rest);
        const char c = rest[0];
        char escaped[8] = {};
        if (length == 0) {
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned char>(c));
            json += escaped;
        } else if (length > 1) {
            json.append(rest.substr(0, length));
        } else if (c == '"') {
            json += "\\\"";
        } else if (c == '\\') {
            json += "\\\\";
        } else if (c == '\n') {
            json += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += c;
        }
        rest.remove_prefix(length == 0 ? 1 : length);
    }
    return json + "\"";
}

// Bytes the system or a stick supplied, for a line of plain output: what is not UTF-8 as \xNN
// (EscapeInvalidUtf8), and so is every control character, which would split the line (a
// newline in a mount point) or drive the terminal.
std::string PlainText(const std::string& bytes)
{
    std::string text;
    for (const char c : EscapeInvalidUtf8(bytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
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

enum class Phase { Write, Verify, Done };

// One drive of the command: its own worker state, sink and thread, as the window's one.
class CDriveRun : public CWorkerState {
public:
    CDriveRun(unsigned drive, std::string mountPoint)
        : m_drive(drive), m_mountPoint(std::move(mountPoint)) {}
    // The worker posts to m_sink, a member of this class: it must end before m_sink does.
    ~CDriveRun() override { StopAndJoinWorker(); }

    const unsigned m_drive;
    const std::string m_mountPoint;
    CRecordingSink m_sink;
    Phase m_phase = Phase::Done;
    Clock::time_point m_phaseStart;
    double m_seconds = 0;  // both phases
    size_t m_files = 0;
    uint64_t m_bytesWritten = 0;
    uint64_t m_bytesVerified = 0;
    std::string m_error;
    std::string m_stoppedText;  // where an interrupted run stopped
    std::string m_stoppedAt;  // the same for its progress line: "Writing stopped at 37%"
    std::string m_verdictText;
    // ok, unconfirmed (intact, but perhaps read from memory), different, written, stopped, error
    std::string m_verdict;
    // Progress lines when the output is no terminal: the last tenth shown and when.
    int m_shownTenth = -1;
    Clock::time_point m_shownAt;

    std::string Name() const { return Letter(m_drive) + " " + PlainText(m_mountPoint); }
};

// Which drive a DRIVE argument names: "E", "E:", or the drive's mount point. Empty error
// text on success.
std::string ResolveDrive(platform::IDriveSystem& drives, uint32_t logical, const std::string& arg,
                         unsigned& drive)
{
    if ((arg.size() == 1 || (arg.size() == 2 && arg[1] == ':')) && std::isalpha(static_cast<unsigned char>(arg[0]))) {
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
    const std::string path = std::filesystem::canonical(arg, error).string();
    if (error) {
        return PlainText(arg) + ": " + error.message() + ".";
    }
    for (unsigned i = kFirstListed; i < kLetters; ++i) {
        if ((logical & (1u << i)) != 0 && drives.MountPoint(platform::DriveRoot(i)) == path) {
            drive = i;
            return "";
        }
    }
    return PlainText(arg) + " is not the mount point of a drive (tallyvane-check --list "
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
        uint64_t freeToCaller = 0;
        std::string reason;
        if (!drives.GetDiskFreeSpaceEx(root, &freeToCaller, nullptr, nullptr, &reason)) {
            FailToStart(run, FreeSpaceErrorText(drives, run.m_drive, reason));
            return;
        }
        run.m_freeToCaller = freeToCaller;
        if (!PlanTestWrite(run, drives, run.m_drive)) {
            FailToStart(run, kTooLittleSpaceText);
            return;
        }
        AimTestRun(run, drives, run.m_drive, run.m_dstPath);
    } else {
        AimTestRun(run, drives, run.m_drive, run.m_srcPath);
    }
    run.m_sink.m_percent = 0;
    run.m_shownTenth = -1;
    run.m_phaseStart = Clock::now();
    run.m_shownAt = run.m_phaseStart;
    run.ClearStopRequest();
    try {
        if (phase == Phase::Write) {
            run.LaunchWorker([&run] { TestWriteWorker(run, run.m_sink); });
        } else {
            run.LaunchWorker([&run] { TestVerifyWorker(run, run.m_sink); });
        }
    } catch (const std::system_error& e) {
        FailToStart(run, std::string("Cannot start the operation: ") + e.what());
    }
}

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string MB(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", bytes / kMiB);
    return text;
}

// How far the phase got, from its bytes: after a stop the worker's last percent reads 100 (a
// stopped file still ends with its tail step) although the run stopped short.
std::string PercentDone(const CDriveRun& run)
{
    const uint64_t total = run.m_testSetBytes;
    const uint64_t percent = total == 0 ? 0 : std::min<uint64_t>(run.m_testBytesDone * 100 / total, 100);
    return std::to_string(percent) + "%";
}

// The worker of the drive's phase has ended: keep what it did, then go on to the next phase
// unless the run was interrupted or failed.
void EndPhase(CDriveRun& run, const CheckOptions& options, bool interrupted,
              platform::IDriveSystem& drives)
{
    run.JoinWorker();
    run.m_seconds += Seconds(run.m_phaseStart);
    const bool stopped = run.m_stopRequested != 0;
    if (run.m_phase == Phase::Write) {
        run.m_bytesWritten = run.m_testBytesDone;
        run.m_files = run.m_testPlan.size();
        if (run.m_sink.m_failed) {
            run.m_error = run.m_sink.m_error;
        } else if (stopped) {
            run.m_stoppedText = "Stopped while writing, after " + MB(run.m_bytesWritten) +
                                " of " + MB(run.m_testSetBytes) +
                                "; the files written so far are complete.";
            run.m_stoppedAt = "Writing stopped at " + PercentDone(run);
        } else if (interrupted) {
            run.m_stoppedText = "Stopped after writing " + MB(run.m_bytesWritten) +
                                ", before comparing.";
            run.m_stoppedAt = "stopped before comparing";
        } else if (options.mode == CheckMode::WriteAndVerify) {
            StartPhase(run, Phase::Verify, drives);
            return;
        } else {
            run.m_verdict = "written";
            run.m_verdictText = "Written (" + MB(run.m_bytesWritten) + ")";
        }
    } else {
        run.m_bytesVerified = run.m_testBytesDone;
        run.m_files = run.m_testResults.size();
        if (run.m_sink.m_failed) {
            run.m_error = run.m_sink.m_error;
        } else if (run.m_testStopped) {
            run.m_stoppedText = "Stopped while comparing, after " + MB(run.m_bytesVerified) +
                                " of " + MB(run.m_testSetBytes) + "; no verdict.";
            run.m_stoppedAt = "Comparing stopped at " + PercentDone(run);
        } else {
            const TestVerdict verdict = MakeTestVerdict(run);
            run.m_verdict =
                !verdict.intact ? "different" : verdict.fromMemory ? "unconfirmed" : "ok";
            run.m_verdictText = verdict.text;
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
    const char* phase = run.m_phase == Phase::Write ? "Writing" : "Comparing";
    if (run.m_stopRequested != 0) {
        // The worker is finishing its file: no time left to show.
        return run.Name() + "  " + phase + "  stopping at " + PercentDone(run);
    }
    return run.Name() + "  " + phase + "  " +
           FormatRunProgress(run.m_sink.m_percent, run.m_testBytesDone, run.m_testSetBytes,
                             Seconds(run.m_phaseStart));
}

// On a terminal: one line per drive, redrawn in place. `drawn`: whether the lines are on
// screen already (the cursor is then below them).
void DrawTerminal(const std::list<CDriveRun>& runs, std::ostream& out, bool& drawn)
{
    if (drawn) {
        out << "\x1b[" << runs.size() << "A";
    }
    for (const CDriveRun& run : runs) {
        out << "\r" << ProgressText(run) << "\x1b[K\n";
    }
    out.flush();
    drawn = true;
}

// Elsewhere (a log, a pipe): a plain line at each new tenth, or after a minute without one.
void PrintPlain(CDriveRun& run, std::ostream& out)
{
    if (run.m_phase == Phase::Done) {
        return;
    }
    const int tenth = run.m_sink.m_percent / 10;
    if (tenth > run.m_shownTenth || Seconds(run.m_shownAt) >= 60) {
        run.m_shownTenth = tenth;
        run.m_shownAt = Clock::now();
        out << ProgressText(run) << "\n";
        out.flush();
    }
}

void PrintVerdicts(const std::list<CDriveRun>& runs, std::ostream& out)
{
    for (const CDriveRun& run : runs) {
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
            for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
                lines += PlainText(text.substr(start, end - start)) + "\n  ";
                start = end + 1;
            }
            lines += PlainText(text.substr(start));
        }
        out << run.Name() << ": " << lines << "\n";
    }
}

void PrintJson(const std::list<CDriveRun>& runs, std::ostream& out)
{
    out << "[";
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
        const std::string text = run.m_error.empty() ? (run.m_stoppedText.empty()
                                                            ? run.m_verdictText
                                                            : run.m_stoppedText)
                                                     : "";
        out << separator << "  {\"mount_point\": " << JsonString(run.m_mountPoint)
            << ", \"letter\": " << JsonString(Letter(run.m_drive)) << ", " << figures
            << ", \"verdict\": " << JsonString(run.m_verdict) << ", \"text\": " << JsonString(text)
            << ", \"error\": " << (run.m_error.empty() ? "null" : JsonString(run.m_error)) << "}";
        separator = ",\n";
    }
    out << "\n]\n";
}

}  // namespace

int RunList(platform::IDriveSystem& drives, bool json, std::ostream& out)
{
    const uint32_t logical = drives.GetLogicalDrives();
    if (json) {
        out << "[";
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
        out << "\n]\n";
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
    // First: the other queries answer from the reading made here.
    const uint32_t logical = drives.GetLogicalDrives();
    // A list: each run's worker holds a reference to its run, which must never move.
    std::list<CDriveRun> runs;
    for (const std::string& arg : options.drives) {
        unsigned drive = 0;
        const std::string problem = ResolveDrive(drives, logical, arg, drive);
        if (!problem.empty()) {
            err << "tallyvane-check: " << problem << "\n";
            return kExitError;
        }
        for (const CDriveRun& run : runs) {
            if (run.m_drive == drive) {
                // Two workers on one set of files would write over each other.
                err << "tallyvane-check: " << Letter(drive) << " is named twice.\n";
                return kExitError;
            }
        }
        // Checked before any drive starts: nothing is written anywhere when one is refused.
        if (options.mode != CheckMode::VerifyOnly && !options.allowSystemDisk &&
            drives.IsSystemDrive(platform::DriveRoot(drive))) {
            err << "tallyvane-check: "
                << EscapeInvalidUtf8(SystemDiskText(drives, drive, PlanForDrive(drives, drive)))
                << " Nothing was written; give --allow-system-disk to test it anyway.\n";
            return kExitError;
        }
        runs.emplace_back(drive, drives.MountPoint(platform::DriveRoot(drive)));
    }

    for (CDriveRun& run : runs) {
        StartPhase(run, options.mode == CheckMode::VerifyOnly ? Phase::Verify : Phase::Write,
                   drives);
    }
    bool stopping = false;
    bool drawn = false;
    for (;;) {
        if (interrupted != 0 && !stopping) {
            stopping = true;
            for (CDriveRun& run : runs) {
                run.RequestStop();
            }
        }
        bool running = false;
        for (CDriveRun& run : runs) {
            if (run.m_phase != Phase::Done && run.m_running == 0) {
                // A phase often ends between two looks: its last tenth is still shown, and
                // where a stopped run stopped.
                if (!options.quiet && !terminal && run.m_stopRequested == 0) {
                    PrintPlain(run, out);
                }
                EndPhase(run, options, stopping, drives);
                if (!options.quiet && !terminal && !run.m_stoppedAt.empty()) {
                    out << ProgressText(run) << "\n";
                }
            }
            running = running || run.m_phase != Phase::Done;
        }
        if (!options.quiet) {
            if (terminal) {
                DrawTerminal(runs, out, drawn);
            } else {
                for (CDriveRun& run : runs) {
                    PrintPlain(run, out);
                }
            }
        }
        if (!running) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (options.json) {
        PrintJson(runs, out);
    } else {
        PrintVerdicts(runs, out);
    }
    if (stopping) {
        return kExitSignalBase + interrupted.load();
    }
    int code = kExitPassed;
    for (const CDriveRun& run : runs) {
        if (run.m_verdict == "error") {
            return kExitError;
        }
        if (run.m_verdict == "different") {
            code = kExitFailed;
        } else if (run.m_verdict == "unconfirmed" && code == kExitPassed) {
            code = kExitFromMemory;
        }
    }
    return code;
}
