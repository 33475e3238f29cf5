// One drive of tallyvane-check: its write, the wait for its replug, its verify and what they
// found, each phase on the drive's own worker thread with the engine the window uses. The
// command's orchestration of several drives at once is cli/checkrun.cpp's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "captest/testjob.h"
#include "cli/options.h"
#include "cli/runreport.h"
#include "platform/drives.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

using DriveClock = std::chrono::steady_clock;

constexpr unsigned kFirstListed = 2;  // never A: or B:, as in the window
constexpr unsigned kLetters = 26;
constexpr const char* kReplugText = "Unplug the drive and plug it back in";
constexpr const char* kReplugBackText = "Unplugged: plug the drive back in";

// "E:" for drive 4.
std::string Letter(unsigned drive);

// What a drive's run came to. The JSON's "verdict" names them (VerdictName); the exit code
// comes from them (ExitCodeOf).
enum class DriveVerdict {
    None,        // not yet known
    Passed,      // every file came back intact
    FromMemory,  // intact, but the reads may have come from the system's memory
    Failed,      // the contents differ, or the write proved a loss
    Written,     // written, with no Compare asked for
    Stopped,     // stopped before a verdict
    Error,       // an error ended the run, or the drive could not be checked
};

// "ok", "unconfirmed", "different", "written", "stopped", "error"; "" for None.
const char* VerdictName(DriveVerdict verdict);

// What a worker posts that the command shows while it runs: the percent.
class CPercentSink : public IWorkerSink {
public:
    void Post(WorkerMessage message, int64_t lParam) override
    {
        if (message == WM_TEST_PERCENT) {
            m_percent = static_cast<int>(lParam);
        }
    }
    // An error reaches the command through the outcome, once the worker has been joined.
    void PostText(WorkerMessage /*message*/, const std::string& /*text*/) override {}

    std::atomic<int> m_percent{0};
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

    CRunOutcome Outcome() const { return {m_wrote, m_compared, m_bytesWritten}; }
    std::string Name() const;

    const std::string m_argument;  // as given
    bool m_named = false;          // m_drive and m_mountPoint name a drive
    // Where the drive is now: a drive plugged back in may come back under another letter and
    // mount point.
    unsigned m_drive = 0;
    std::string m_mountPoint;
    CPercentSink m_sink;
    bool m_replug = false;           // wait for a replug between the two phases
    uint64_t m_limitBytes = 0;       // --limit: the write's plan cut to this (0: none)
    uint64_t m_untestedBytes = 0;    // what --limit left out of the write's plan
    std::string m_identity;          // VolumeIdentity, read before the write
    uint32_t m_identityLetters = 0;  // the letters that showed it when the wait began
    bool m_gone = false;             // the drive has been seen unplugged during the wait
    DriveClock::time_point m_waitStart;
    Phase m_phase = Phase::Done;
    DriveClock::time_point m_phaseStart;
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
    DriveVerdict m_verdict = DriveVerdict::None;
    // Progress lines when the output is no terminal: the last tenth shown and when.
    int m_shownTenth = -1;
    DriveClock::time_point m_shownAt;

    CWriteJob m_writeJob;
    CWriteOutcome m_written;
    CCheckJob m_checkJob;
    CCheckOutcome m_checked;
    CTestProgress m_progress;
    CWorkerThread m_worker;
};

// The run cannot go on: `error` is its verdict's text.
void FailToStart(CDriveRun& run, const std::string& error);

// Plans the phase's job and launches its worker (a write's plan may fail to start instead).
void StartPhase(CDriveRun& run, Phase phase, platform::IDriveSystem& drives);

// One look at the drives for a run waiting for its drive (`logical`: GetLogicalDrives, just
// read): gone once its letter no longer shows its filesystem; back once a letter that did not
// show it when the wait began does, or its own letter again after it went. Back, it is
// compared wherever it is mounted now. A stop ends the wait; so does the time-out, with an
// error. Either way the files stay on the drive as written.
void PollReplug(CDriveRun& run, uint32_t logical, bool stopping, double timeoutSeconds,
                platform::IDriveSystem& drives);

// The worker of the drive's phase has ended: keep what it did, then go on to the next phase
// unless the run was interrupted or failed.
void EndPhase(CDriveRun& run, const CheckOptions& options, bool interrupted,
              platform::IDriveSystem& drives);

// The drive's progress line: "E: /media/stick  Writing  37% - 28.4 MB/s - 14 min left".
std::string ProgressText(const CDriveRun& run);

// Seconds since `since`.
double Seconds(DriveClock::time_point since);
