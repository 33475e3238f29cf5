// A manual-reset event: set stays set until reset, and wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class CStopEvent {
public:
    enum class WaitResult { Signalled, TimedOut };

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until the event is set or timeoutMs milliseconds pass.
    WaitResult Wait(uint32_t timeoutMs);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
};

}  // namespace platform
