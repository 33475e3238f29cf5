#include "platform/counter.h"

#include <atomic>
#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace platform {

namespace {

// Test replacements; nullptr means the real clock. Atomic because a test may swap them while
// another thread reads the counter.
std::atomic<CounterFn> g_counterOverride{nullptr};
std::atomic<CounterFn> g_frequencyOverride{nullptr};

#if !defined(_WIN32)
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
#endif

}  // namespace

int64_t QueryPerformanceCounter()
{
    if (const CounterFn counter = g_counterOverride.load()) {
        return counter();
    }
#if defined(_WIN32)
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
#else
    // CLOCK_MONOTONIC: never steps back when the wall clock is set. It counts from boot, so
    // its readings are large and positive, which the stopwatch relies on (0 or less means
    // stopped).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
#endif
}

int64_t QueryPerformanceFrequency()
{
    if (const CounterFn frequency = g_frequencyOverride.load()) {
        return frequency();
    }
#if defined(_WIN32)
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
#else
    return kNanosecondsPerSecond;
#endif
}

void SetPerformanceCounterForTesting(CounterFn counter, CounterFn frequency)
{
    g_counterOverride.store(counter);
    g_frequencyOverride.store(frequency);
}

}  // namespace platform
