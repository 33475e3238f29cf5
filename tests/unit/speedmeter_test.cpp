#include "captest/speedmeter.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Two files read at once: the device moved what both stages moved, in the wall-clock time
// during which either was within a file; the time while neither was is no one's.
TEST(SpeedMeter, StagesReadingAtOnceGiveTheSetsWallClockRate)
{
    const CSetSpeedMeter::Clock::time_point t0{};
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<CSetSpeedMeter::Clock::duration>(
                        std::chrono::duration<double>(seconds));
    };
    CSetSpeedMeter meter;
    meter.StartFile(at(0));                 // A
    meter.StartFile(at(0.5));               // B, while A runs: the clock runs on
    meter.Transferred(32 * kMiB, at(1));    // A
    meter.Transferred(32 * kMiB, at(1.5));  // B
    meter.Transferred(32 * kMiB, at(2));    // A, its last
    meter.EndFile();
    meter.Transferred(32 * kMiB, at(3));  // B, its last
    meter.EndFile();
    // Seven seconds with no stage in a file, then A's next file alone.
    meter.StartFile(at(10));
    meter.Transferred(32 * kMiB, at(11));
    meter.EndFile();

    const CRunSpeed speed = meter.Speed();
    EXPECT_EQ(speed.bytes, 160 * kMiB);
    EXPECT_NEAR(speed.seconds, 4, 1e-6);  // 0 to 3, and 10 to 11
    EXPECT_NEAR(speed.averageMBps, 40, 1e-6);
    // Windows of two pieces: the slowest, B's last and A's next file, 64 MiB in 2 s.
    EXPECT_NEAR(speed.slowestMBps, 32, 1e-6);
}
