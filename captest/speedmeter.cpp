/*
 * Turns the end times of transfers into a run's totals, its slowest window and its speed profile.
 * CSpeedMeter times each piece from the end of the one before, so StartFile has to set the clock
 * before a file's first transfer. CSetSpeedMeter shares one such meter between threads under a
 * mutex and counts the stages that are within a file.
 */
#include "captest/speedmeter.h"

namespace {

constexpr double kBytesPerMB = 1048576.0;

}  // namespace

void CSpeedMeter::Transferred(uint64_t bytes, Clock::time_point now)
{
    TransferredAt(m_position, bytes, now);
    m_position += bytes;
}

void CSpeedMeter::TransferredAt(uint64_t runOffset, uint64_t bytes, Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - m_lastEnd).count();
    Add(bytes, seconds);
    m_profile.Add(runOffset, bytes, seconds);
    m_lastEnd = now;
}

// The window slides piece by piece, so windows overlap and a slow patch is found wherever it
// starts.
void CSpeedMeter::Add(uint64_t bytes, double seconds)
{
    m_bytes += bytes;
    m_seconds += seconds;
    m_window.push_back({bytes, seconds});
    m_windowBytes += bytes;
    m_windowSeconds += seconds;
    // Keep the shortest run of latest pieces that still fills a window.
    while (m_windowBytes - m_window.front().bytes >= kSpeedWindowBytes) {
        // Pieces of 40, 40 and 30 MiB make 110: without the first, 70 still fill the window, so it
        // goes; without the second only 30 would, so it stays. The newest piece never goes, so the
        // deque is not emptied.
        m_windowBytes -= m_window.front().bytes;
        m_windowSeconds -= m_window.front().seconds;
        m_window.pop_front();
    }
    if (m_windowBytes >= kSpeedWindowBytes && m_windowSeconds > 0) {
        const double mbps = m_windowBytes / kBytesPerMB / m_windowSeconds;
        if (m_slowestMBps == 0 || mbps < m_slowestMBps) {
            m_slowestMBps = mbps;
        }
    }
}

CRunSpeed CSpeedMeter::Speed() const
{
    CRunSpeed speed;
    speed.bytes = m_bytes;
    speed.seconds = m_seconds;
    if (m_seconds > 0) {
        speed.averageMBps = m_bytes / kBytesPerMB / m_seconds;
    }
    // A run shorter than a window is its own slowest stretch.
    speed.slowestMBps = m_slowestMBps != 0 ? m_slowestMBps : speed.averageMBps;
    return speed;
}

void CSetSpeedMeter::StartFile()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // With another stage within its file the clock runs already.
    if (m_inFile++ == 0) {
        // Restarting the clock while another stage is within a file would lose the time since the
        // last transfer.
        m_meter.StartFile(Clock::now());
    }
}

void CSetSpeedMeter::StartFile(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inFile++ == 0) {
        m_meter.StartFile(now);
    }
}

void CSetSpeedMeter::EndFile()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Must pair with a StartFile. Once the count is back at 0, the next StartFile resets the
    // clock, which leaves the gap between files out.
    --m_inFile;
}

void CSetSpeedMeter::Transferred(uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_meter.Transferred(bytes, Clock::now());
}

void CSetSpeedMeter::Transferred(uint64_t bytes, Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_meter.Transferred(bytes, now);
}

void CSetSpeedMeter::TransferredAt(uint64_t runOffset, uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_meter.TransferredAt(runOffset, bytes, Clock::now());
}

CSpeedProfile CSetSpeedMeter::Profile() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Copied while the lock is held, as the meter itself hands out a reference.
    return m_meter.Profile();
}

CRunSpeed CSetSpeedMeter::Speed() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_meter.Speed();
}
