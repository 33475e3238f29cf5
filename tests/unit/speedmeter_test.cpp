#include "captest/speedmeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;

struct CPiece {
    uint64_t bytes;
    double seconds;
};

std::vector<CPiece> Pieces(size_t count, uint64_t bytes, double seconds)
{
    return std::vector<CPiece>(count, {bytes, seconds});
}

}  // namespace

// The average over all the transfers, and the slowest stretch of 64 MiB of them wherever it
// starts (a run shorter than that is its own slowest stretch).
TEST(SpeedMeter, AverageAndSlowestWindow)
{
    std::vector<CPiece> slowMiddle = Pieces(128, kMiB, 0.01);
    for (size_t i = 40; i < 56; ++i) {
        slowMiddle[i].seconds = 0.04;
    }
    struct Case {
        const char* what;
        std::vector<CPiece> pieces;
        double average;
        double slowest;
    };
    const Case cases[] = {
        {"nothing timed", {}, 0, 0},
        {"steady", Pieces(128, kMiB, 0.01), 100, 100},
        // 16 pieces at 25 MB/s: every window holds them all, the best-placed 48 fast ones too.
        {"slow in the middle", slowMiddle, 128 / 1.76, 64 / 1.12},
        {"shorter than a window", Pieces(10, kMiB, 0.1), 10, 10},
        // Pieces larger than a window's share: a window is the fewest latest ones that fill it.
        {"large pieces", {{40 * kMiB, 1}, {40 * kMiB, 4}, {40 * kMiB, 1}}, 20, 16},
    };
    for (const Case& c : cases) {
        CSpeedMeter meter;
        uint64_t bytes = 0;
        for (const CPiece& piece : c.pieces) {
            meter.Add(piece.bytes, piece.seconds);
            bytes += piece.bytes;
        }
        const CRunSpeed speed = meter.Speed();
        EXPECT_EQ(speed.bytes, bytes) << c.what;
        EXPECT_NEAR(speed.averageMBps, c.average, 1e-9) << c.what;
        EXPECT_NEAR(speed.slowestMBps, c.slowest, 1e-9) << c.what;
    }
}
