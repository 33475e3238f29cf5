// The speed of a run along the drive: MB/s per stretch of the run, for the picture of the run.
// A run's average and slowest window (CRunSpeed) say how fast; this says where: a fake's write
// speed often falls off where its real flash ends, and a dying drive shows slow patches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes of the run each point of a profile covers: 64 of them to the GiB keeps a 4 TiB run's
// profile to 64 Ki points (1 MiB of memory at most), and is fine enough to show a cliff.
constexpr uint64_t kProfileStretchBytes = 16u << 20;

struct CSpeedPoint {
    uint64_t start = 0;  // run bytes
    uint64_t bytes = 0;  // of the stretch timed (the last may be short)
    double mbps = 0;     // MB/s (1,048,576 bytes a second); 0 where no time was measured
};

class CSpeedProfile {
public:
    // `bytes` at run offset `start` took `seconds`. Pieces come in run order and may cross
    // stretches: their time is shared out by bytes. A piece that starts before the end of
    // the last one (a second reader) counts where it starts.
    void Add(uint64_t start, uint64_t bytes, double seconds);

    std::vector<CSpeedPoint> Points() const;
    bool Empty() const { return m_stretches.empty(); }

    // "speed 16777216 T:B,T:B,..." one line: per stretch its speed in tenths of MB/s and its
    // bytes, whole numbers so that no locale changes the text; what Parse reads back.
    std::string Format() const;
    // False, with the profile left empty, for a line that is not Format's (hostile input: a
    // stretch size other than ours, a value that is no whole number, more points than kMaxPoints).
    bool Parse(const std::string& line);

    static constexpr size_t kMaxPoints = 1u << 18;

private:
    struct Stretch {
        uint64_t bytes = 0;
        double seconds = 0;
    };
    std::vector<Stretch> m_stretches;
};
