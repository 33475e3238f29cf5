#include "util/stopwatch.h"

#include "platform/counter.h"

int64_t g_perfFrequency = 0;
int64_t g_stopwatchOverhead = 0;

CStopwatch::CStopwatch(bool startNow)
{
    // Not guarded: the first stopwatch must be built before a second thread builds one.
    if (g_perfFrequency == 0) {
        g_perfFrequency = platform::QueryPerformanceFrequency();
        if (g_perfFrequency == 0) {
            g_perfFrequency = 1;  // no divide by zero later
        }
        m_ticks = 0;
        g_stopwatchOverhead = 0;
        Start(false);
        Stop();
        g_stopwatchOverhead = m_ticks;
    }
    m_ticks = 0;
    if (startNow) {
        Start(false);
    }
}

CStopwatch::CStopwatch(const CStopwatch& other) : m_ticks(0)
{
    CopyFrom(other);
}

CStopwatch::~CStopwatch() = default;

void CStopwatch::Lock() const {}

void CStopwatch::Unlock() const {}

void CStopwatch::CopyFrom(const CStopwatch& other)
{
    if (&other == this) {
        return;
    }
    // The source is locked first and released last.
    other.Lock();
    Lock();
    m_ticks = other.m_ticks;
    Unlock();
    other.Unlock();
}

void CStopwatch::Start(bool restart)
{
    // Read before Lock here and after it in Stop: time spent waiting for a lock is measured.
    const int64_t now = platform::QueryPerformanceCounter();
    Lock();
    if (!restart && m_ticks < 0) {
        m_ticks += now;  // resume: the start moves back by the time already accumulated
    } else {
        m_ticks = now;
    }
    Unlock();
}

void CStopwatch::Stop()
{
    Lock();
    if (m_ticks <= 0) {
        Unlock();
        return;
    }
    const int64_t now = platform::QueryPerformanceCounter();
    m_ticks -= now;
    // Both sides are minus tick counts: >= means no longer than the calibration pair.
    if (m_ticks >= g_stopwatchOverhead) {
        m_ticks = 0;
    } else {
        m_ticks -= g_stopwatchOverhead;
    }
    Unlock();
}

double CStopwatch::ElapsedMicroseconds() const
{
    CStopwatch copy(*this);
    copy.Stop();
    const int64_t ticks = -copy.m_ticks;
    return static_cast<double>(ticks) * 1000000.0 / static_cast<double>(g_perfFrequency);
}

bool CStopwatch::IsHighResolution()
{
    return g_perfFrequency > 1;
}

double CStopwatch::SecondsPerTick()
{
    return 1.0 / static_cast<double>(g_perfFrequency);
}

double CStopwatch::MillisecondsPerTick()
{
    return 1000.0 / static_cast<double>(g_perfFrequency);
}

double CStopwatch::MicrosecondsPerTick()
{
    return 1000000.0 / static_cast<double>(g_perfFrequency);
}
