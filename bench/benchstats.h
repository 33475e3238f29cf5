// The texts of the benchmark's statistics, kept apart from the dialog so they can be tested
// without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// "hh:mm:ss" of a count of seconds; hours are not limited to two digits.
std::string FormatElapsed(uint32_t seconds);

// The completion's text for a run that ended before the first tick, e.g.
// "00:00:00 (  1234 us)": us truncated toward zero, right-aligned in at least six characters.
std::string FormatElapsedWithMicros(uint32_t seconds, double us);

// kB/s for bytes moved in us microseconds: bytes × 1,000,000 ÷ us ÷ 1024 in floating point,
// truncated toward zero. No rate when us is exactly 0.0. bytes is what the run really moved
// (the last WM_BENCH_BYTES count), not the size it set out to move.
std::optional<int64_t> TransferRateKBps(uint64_t bytes, double us);
