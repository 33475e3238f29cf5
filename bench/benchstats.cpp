#include "bench/benchstats.h"

#include <cstdio>

namespace {

struct HoursMinutesSeconds {
    int hours;
    int minutes;
    int seconds;
};

HoursMinutesSeconds Split(uint32_t seconds)
{
    // At most 1,193,046 hours: an int holds them.
    return {static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60)};
}

}  // namespace

std::string FormatElapsed(uint32_t seconds)
{
    const HoursMinutesSeconds t = Split(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hours, t.minutes, t.seconds);
    return text;
}

std::string FormatElapsedWithMicros(uint32_t seconds, double us)
{
    const HoursMinutesSeconds t = Split(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d (%6ld us)", t.hours, t.minutes, t.seconds,
                  static_cast<long>(us));
    return text;
}

std::optional<int64_t> TransferRateKBps(uint64_t bytes, double us)
{
    if (us == 0.0) {
        return std::nullopt;
    }
    // us is the measured time of moving those bytes: a rate beyond 64 bits (about
    // 9.4e21 bytes a second) cannot come out of it.
    return static_cast<int64_t>(static_cast<double>(bytes) * 1000000.0 / us / 1024.0);
}
