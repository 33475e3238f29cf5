// The speed of a run's I/O stage, timed where the transfers happen: the figures of CRunSpeed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "captest/runfindings.h"

// Fed by one I/O stage (one thread at a time; read once the stage has ended). Each file's
// stage counts from the start of its first transfer to the end of its last, so the time
// between files (opening them, flushing and dropping caches) is no transfer's.
class CSpeedMeter {
public:
    // Before a file's first transfer.
    void StartFile() { m_lastEnd = std::chrono::steady_clock::now(); }
    // A transfer of `bytes` has just ended.
    void Transferred(uint64_t bytes);
    // A piece of `bytes` that took `seconds` since the end of the one before (or since the
    // file's start): what Transferred adds, given directly.
    void Add(uint64_t bytes, double seconds);

    CRunSpeed Speed() const;

private:
    struct Piece {
        uint64_t bytes;
        double seconds;
    };

    std::chrono::steady_clock::time_point m_lastEnd;
    uint64_t m_bytes = 0;
    double m_seconds = 0;
    // The latest pieces that make up at least kSpeedWindowBytes, and their sums.
    std::deque<Piece> m_window;
    uint64_t m_windowBytes = 0;
    double m_windowSeconds = 0;
    double m_slowestMBps = 0;  // 0 until a whole window has been seen
};
