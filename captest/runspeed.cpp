#include "captest/runspeed.h"

namespace {

constexpr double kMiB = 1048576.0;

double Rate(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0;
}

}  // namespace

void CSpeedMeter::Start(double seconds)
{
    if (!m_started) {
        m_started = true;
        m_start = m_last = m_windowStart = seconds;
    }
}

void CSpeedMeter::Moved(uint64_t bytes, double seconds)
{
    Start(seconds);
    m_bytes += bytes;
    m_last = seconds;
    m_windowBytes += bytes;
    // A window closes with the transfer that fills it: transfers are slots of 1 MiB, so a
    // window is 64 MiB give or take the last slot.
    if (m_windowBytes >= kSpeedWindowBytes) {
        const double rate = Rate(m_windowBytes, seconds - m_windowStart);
        if (m_slowest == 0 || rate < m_slowest) {
            m_slowest = rate;
        }
        m_windowStart = seconds;
        m_windowBytes = 0;
    }
}

CRunSpeed CSpeedMeter::Result() const
{
    CRunSpeed speed;
    speed.bytes = m_bytes;
    speed.seconds = m_last - m_start;
    speed.averageMBps = Rate(m_bytes, speed.seconds);
    // A run shorter than a window is its own slowest window.
    speed.slowestMBps = m_slowest != 0 ? m_slowest : speed.averageMBps;
    return speed;
}

double CSpeedMeter::Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
