// The speed of a run's I/O stage, timed where the transfers happen: the figures of CRunSpeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "captest/runfindings.h"
#include "captest/speedprofile.h"

// Fed by one I/O stage (one thread at a time; read once the stage has ended). Each file's
// stage counts from the start of its first transfer to the end of its last, so the time
// between files (opening them, flushing and dropping caches) is no transfer's.
class CSpeedMeter {
public:
    using Clock = std::chrono::steady_clock;

    // Before a file's first transfer.
    void StartFile() { StartFile(Clock::now()); }
    void StartFile(Clock::time_point now) { m_lastEnd = now; }
    // Where the next transfer lies in the run, for the speed along it (0 at first).
    void SetPosition(uint64_t runOffset) { m_position = runOffset; }
    // A transfer of `bytes` has just ended (at `now`), at the position, which moves past it.
    void Transferred(uint64_t bytes) { Transferred(bytes, Clock::now()); }
    void Transferred(uint64_t bytes, Clock::time_point now);
    // The same at a place of the run given, the position left as it is: stages that read
    // files side by side each know their own place.
    void TransferredAt(uint64_t runOffset, uint64_t bytes, Clock::time_point now);
    // A piece of `bytes` that took `seconds` since the end of the one before (or since the
    // file's start): what Transferred adds, given directly.
    void Add(uint64_t bytes, double seconds);

    CRunSpeed Speed() const;
    // The speed along the run, per stretch of kProfileStretchBytes.
    const CSpeedProfile& Profile() const { return m_profile; }

private:
    struct Piece {
        uint64_t bytes;
        double seconds;
    };

    Clock::time_point m_lastEnd;
    uint64_t m_bytes = 0;
    double m_seconds = 0;
    // The latest pieces that make up at least kSpeedWindowBytes, and their sums.
    std::deque<Piece> m_window;
    uint64_t m_windowBytes = 0;
    double m_windowSeconds = 0;
    double m_slowestMBps = 0;  // 0 until a whole window has been seen
    uint64_t m_position = 0;
    CSpeedProfile m_profile;
};

// Fed by the I/O stages of files read at the same time, each on its own thread: the device
// moves what they move together, so the set's speed is the wall clock's. The time counted is
// that during which a stage is within a file (between files, while none is, nothing is timed,
// as for a single stage); each transfer is a piece from the end of the one before it, whichever
// stage's that was, so the slowest window is the slowest 64 MiB the device delivered to both.
class CSetSpeedMeter {
public:
    using Clock = CSpeedMeter::Clock;

    // A stage begins a file (before its first transfer) and ends it (after its last). The
    // times are read under the lock, so the pieces of both stages end in the order they are
    // added; tests give them.
    void StartFile();
    void StartFile(Clock::time_point now);
    void EndFile();
    void Transferred(uint64_t bytes);
    void Transferred(uint64_t bytes, Clock::time_point now);
    // A transfer that ended now at a place of the run (CSpeedMeter::TransferredAt).
    void TransferredAt(uint64_t runOffset, uint64_t bytes);

    CRunSpeed Speed() const;
    CSpeedProfile Profile() const;

private:
    mutable std::mutex m_mutex;
    CSpeedMeter m_meter;
    unsigned m_inFile = 0;  // stages within a file
};
