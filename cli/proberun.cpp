/*
 * Runs a block-level probe of one whole disk, or puts back what a cut-off probe saved, and reports
 * it as text or JSON. RunProbeCommand turns the argument into a drive, then lets RunStoppable run
 * the session on a worker thread while the calling thread watches for a signal. The session is
 * read once that thread has been joined. The exit code is worked out first, because the JSON
 * carries it too.
 */
#include "cli/proberun.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/checkrun.h"
#include "cli/runreport.h"
#include "probe/probesession.h"

namespace {

// null keeps "not known" apart from a measured 0.
std::string JsonNumberOrNull(bool known, uint64_t value)
{
    return known ? std::to_string(value) : "null";
}

}  // namespace

namespace {

// 0 when no fake was found (and every block went back), 1 for a fake or a failing drive, 2 for
// an error or a refusal, 128 + the signal for a probe a signal stopped.
int ProbeExitCode(const CProbeSession& session, const std::atomic<int>& interrupted)
{
    // A session that was refused or ended in an error has no outcome to judge.
    if (session.status != CProbeSession::Status::Done) {
        return kExitError;
    }
    // Done without a probe is a finished restore, which ProbeJson calls "restored".
    if (!session.probed) {
        return kExitPassed;
    }
    const CProbeOutcome& outcome = session.outcome;
    switch (outcome.result) {
    case CProbeOutcome::Result::NoFakeFound:
        // No fake found is still an error when blocks the probe wrote did not go back: the drive's
        // contents are then not what they were.
        return outcome.restored ? kExitPassed : kExitError;
    case CProbeOutcome::Result::Fake:
    case CProbeOutcome::Result::Failing:
        return kExitFailed;
    case CProbeOutcome::Result::Stopped:
        // Signal 2 gives 130, as the help says. A signal that comes too late to stop the probe
        // does not change the code.
        return interrupted.load() != 0 ? kExitSignalBase + interrupted.load() : kExitError;
    case CProbeOutcome::Result::Error:
        return kExitError;
    }
    return kExitError;
}

// Writes the object by hand, with the caller's texts passed through JsonString. Every key is
// present whatever happened; a figure that was not found is null, so a reader need not test for
// missing keys.
std::string ProbeJson(const CProbeSession& session, const std::string& arg, bool restoreOnly,
                      int code, const std::vector<std::string>& text)
{
    const CProbeOutcome& outcome = session.outcome;
    const bool fake = session.probed && outcome.result == CProbeOutcome::Result::Fake;
    std::ostringstream json;
    json << "{\"schema_version\": 1, \"exit_code\": " << code << ", \"probe\": {"
         << "\"drive\": " << JsonString(arg)
         << ", \"device\": " << (session.device.empty() ? "null" : JsonString(session.device))
         << ", \"mode\": " << (restoreOnly ? "\"restore\"" : "\"probe\"") << ", \"result\": ";
    if (!session.probed) {
        json << (session.status == CProbeSession::Status::Done      ? "\"restored\""
                 : session.status == CProbeSession::Status::Refused ? "\"refused\""
                                                                    : "\"error\"");
    } else {
        // Indexed by the enum's number, so the order here must follow that of
        // CProbeOutcome::Result, and a result added there needs a name here.
        static const char* const kResults[] = {"no_fake_found", "fake", "failing", "stopped",
                                               "error"};
        json << "\"" << kResults[static_cast<int>(outcome.result)] << "\"";
    }
    // The usable size and the place of the loss are given for a fake alone. A wrap period or cache
    // of 0 counts as not found and becomes null.
    json << ", \"kind\": "
         << (session.probed ? JsonString(ProbeKindName(outcome.kind)) : "null")
         << ", \"claimed_bytes\": " << JsonNumberOrNull(session.probed, outcome.claimedBytes)
         << ", \"usable_bytes\": " << JsonNumberOrNull(fake, outcome.usableBytes)
         << ", \"loss_seen_at_bytes\": " << JsonNumberOrNull(fake, outcome.usableUpperBytes)
         << ", \"wrap_period_bytes\": "
         << JsonNumberOrNull(fake && outcome.wrapPeriodBytes != 0, outcome.wrapPeriodBytes)
         << ", \"cache_bytes\": "
         << JsonNumberOrNull(outcome.cacheBytes != 0, outcome.cacheBytes)
         << ", \"blocks_checked\": " << JsonNumberOrNull(session.probed, outcome.blocksChecked)
         << ", \"blocks_good\": " << JsonNumberOrNull(session.probed, outcome.blocksGood)
         << ", \"changed_blocks\": " << JsonNumberOrNull(session.probed, outcome.changedBlocks)
         << ", \"seconds\": ";
    if (session.probed) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", outcome.seconds);
        json << seconds;
    } else {
        json << "null";
    }
    // Without a probe, blocks count as restored when the session got to Done.
    json << ", \"restored\": "
         << (session.probed ? (outcome.restored ? "true" : "false")
             : session.status == CProbeSession::Status::Done ? "true"
                                                             : "false")
         << ", \"journal\": "
         << (outcome.journalPath.empty() ? "null" : JsonString(outcome.journalPath))
         << ", \"earlier_journal_restored\": " << (session.earlierJournal ? "true" : "false")
         << ", \"text\": ";
    std::string joined;
    for (const std::string& line : text) joined += (joined.empty() ? "" : "\n") + line;
    json << JsonString(joined) << "}}\n";
    return json.str();
}

}  // namespace

std::string DiskDriveArgument(platform::IDriveSystem& drives, const std::string& arg)
{
    // "E" and "E:" are letters; a longer text is a path. The size tests come first, so an empty
    // argument never has its first character read.
    const bool letter = (arg.size() == 1 || (arg.size() == 2 && arg[1] == ':')) &&
                        std::isalpha(static_cast<unsigned char>(arg[0]));
#if defined(_WIN32)
    (void)drives;
    return letter ? arg.substr(0, 1) + ":" : arg;
#else
    if (!letter) return arg;
    const uint32_t logical = drives.GetLogicalDrives();
    const unsigned index =
        static_cast<unsigned>(std::toupper(static_cast<unsigned char>(arg[0])) - 'A');
    // "e" gives index 4, so bit 4 must be set. A letter that no drive has is passed on as typed.
    if ((logical & (1u << index)) == 0) return arg;
    return drives.MountPoint(platform::DriveRoot(index));
#endif
}

void CProbeProgressLines::OnProbeProgress(const std::string& phase, double fraction)
{
    if (m_quiet) return;
    const int percent = static_cast<int>(fraction * 100);
    if (m_terminal) {
        if (percent == m_lastPercent && phase == m_lastPhase) return;
        // The escape sequence clears the rest of the line, where a longer phase name would
        // otherwise leave its end standing.
        m_out << "\r" << percent << "% " << phase << "\x1b[K" << std::flush;
        m_drawn = true;
    } else if (percent / 10 != m_lastPercent / 10 || m_lastPercent < 0) {
        // One line per tenth: 39 to 40 prints, 40 to 41 does not. The test for a negative
        // m_lastPercent is needed for the first line, as -1 / 10 is 0 in C++ and would look like
        // the same tenth as 0%.
        m_out << percent << "% " << phase << "\n" << std::flush;
    }
    m_lastPercent = percent;
    m_lastPhase = phase;
}

void CProbeProgressLines::End()
{
    // Nothing drawn, nothing to clear: the escape sequence stays out of a file or pipe.
    if (m_drawn) m_out << "\r\x1b[K" << std::flush;
}

// Blocks until `work` returns. The stop flag is a request, so `work` has to look at it, and it
// must not let an exception out: on a std::thread that ends the program.
void RunStoppable(const std::function<void(const std::atomic<bool>& stop)>& work,
                  CProbeProgressLines& lines, const std::atomic<int>& interrupted)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work(stop);
        finished = true;
    });
    while (!finished.load()) {
        // The signal handler can do no more than store a number; this loop turns it into the stop
        // flag, within about 50 ms.
        if (interrupted.load() != 0) stop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Joined before returning because the thread uses this function's locals, and so that the
    // caller sees all that `work` wrote. The progress line is cleared after it, when `work` can no
    // longer draw.
    worker.join();
    lines.End();
}

int RunProbeCommand(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
                    std::ostream& err, bool terminal, const std::atomic<int>& interrupted)
{
    const bool restoreOnly = options.probeDrive.empty();
    const std::string arg = restoreOnly ? options.restoreDrive : options.probeDrive;
    const std::string drive = DiskDriveArgument(drives, arg);
    // With --json, `out` carries the JSON document and nothing else.
    std::ostream& progress = options.json ? err : out;
    CProbeProgressLines lines(progress, terminal, options.quiet);

    CProbeSession session;
    RunStoppable(
        [&](const std::atomic<bool>& stop) {
            session = RunProbeSession(drive, restoreOnly, CProbeJob(), &lines, stop);
        },
        lines, interrupted);

    const int code = ProbeExitCode(session, interrupted);
    const std::vector<std::string> text = ProbeSessionLines(session);
    // The device comes first when it is not what was typed, as in "/dev/sdb (E)".
    const std::string name =
        session.device.empty() || session.device == arg ? arg : session.device + " (" + arg + ")";
    if (options.json) {
        out << ProbeJson(session, arg, restoreOnly, code, text);
    } else {
        out << PlainText(name) << ":";
        if (!text.empty()) out << " " << PlainText(text.front());
        out << "\n";
        for (size_t i = 1; i < text.size(); ++i) out << "  " << PlainText(text[i]) << "\n";
    }
    return code;
}
