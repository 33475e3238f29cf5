// The high-resolution performance counter. On Windows the system's own; on Linux a monotonic
// clock in nanoseconds, frequency 1,000,000,000 ticks per second. Either way it counts from
// boot, so its readings are large and positive, which the stopwatch relies on.
#pragma once

#include <cstdint>

namespace platform {

int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();

// Test seam: replaces both queries until called again with nullptrs.
using CounterFn = int64_t (*)();
void SetPerformanceCounterForTesting(CounterFn counter, CounterFn frequency);

}  // namespace platform
