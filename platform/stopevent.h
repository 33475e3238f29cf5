// A manual-reset event: set stays set until reset, and wakes every waiter. On Windows the
// system's own (CreateEvent); on Linux a flag under a mutex and a condition variable.
#pragma once

#include <cstdint>
#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace platform {

class CStopEvent {
public:
    enum class WaitResult { Signalled, TimedOut };

#if defined(_WIN32)
    // Throws std::system_error when the system has no event to give.
    CStopEvent();
    ~CStopEvent();
    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;
#endif

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until the event is set or timeoutMs milliseconds pass.
    WaitResult Wait(uint32_t timeoutMs);

private:
#if defined(_WIN32)
    void* m_event;  // HANDLE
#else
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
#endif
};

}  // namespace platform
