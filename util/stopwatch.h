// Stopwatch on the performance counter. Each Stop takes off the cost of one Start/Stop pair,
// measured once per process by the first stopwatch constructed. It can be stopped and
// resumed to add up intervals, and read while it runs.
#pragma once

#include <cstdint>

// Set by the first stopwatch constructed; 0 until then. Tests set both back to 0 to make the
// next construction calibrate again.
extern int64_t g_perfFrequency;      // counter ticks per second; 1 where the platform says 0
extern int64_t g_stopwatchOverhead;  // 0, or minus the ticks of an immediate Start and Stop

class CStopwatch {
public:
    explicit CStopwatch(bool startNow);
    // Takes over the state of other; never calibrates.
    CStopwatch(const CStopwatch& other);
    CStopwatch& operator=(const CStopwatch&) = delete;
    virtual ~CStopwatch();

    // Around every access of m_ticks by Start, Stop and CopyFrom. Empty: a stopwatch used from
    // two threads at once needs a subclass that locks (with a mutable mutex, since copying
    // locks the source, which may be const).
    virtual void Lock() const;
    virtual void Unlock() const;

    void CopyFrom(const CStopwatch& other);
    // restart drops the accumulated time; otherwise a stopped stopwatch resumes.
    void Start(bool restart);
    void Stop();
    // Microseconds accumulated so far, less the calibration overhead; never changes the
    // stopwatch.
    double ElapsedMicroseconds() const;

    static bool IsHighResolution();
    static double SecondsPerTick();
    static double MillisecondsPerTick();
    static double MicrosecondsPerTick();

protected:
    // > 0: running, the counter at the start moved back by the ticks accumulated before a
    // resume. <= 0: stopped, minus the accumulated ticks (already less the overhead).
    int64_t m_ticks;
};
