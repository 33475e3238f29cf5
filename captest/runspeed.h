// The speed of a run's transfers as the I/O stage sees them: CRunSpeed's figures from the
// bytes moved and the times they were moved at.
#pragma once

#include <chrono>
#include <cstdint>

#include "captest/runfindings.h"

class CSpeedMeter {
public:
    // The clock starts with the first transfer (Start), so nothing done before the first byte
    // moves (opening, removing old files) counts.
    void Start(double seconds);
    // `bytes` more were moved, the last of them at `seconds` (on the same clock as Start).
    void Moved(uint64_t bytes, double seconds);
    CRunSpeed Result() const;

    // Seconds on a steady clock, for Start and Moved.
    static double Now();

private:
    bool m_started = false;
    double m_start = 0;
    double m_last = 0;
    uint64_t m_bytes = 0;
    double m_windowStart = 0;  // when the current window's first byte started moving
    uint64_t m_windowBytes = 0;
    double m_slowest = 0;  // MB/s of the slowest whole window so far; 0 for none
};
