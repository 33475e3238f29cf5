/*
 * A flag guarded by a mutex, with a condition variable that Set notifies and Wait sleeps on.
 */
#include "platform/stopevent.h"

#include <chrono>

namespace platform {

void CStopEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_cond.notify_all();
}

void CStopEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool CStopEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
}

CStopEvent::WaitResult CStopEvent::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is tested before sleeping and after each wake-up, so an event already set returns
    // at once.
    const bool set =
        m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; });
    return set ? WaitResult::Signalled : WaitResult::TimedOut;
}

}  // namespace platform
