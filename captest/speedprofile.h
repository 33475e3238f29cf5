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
    // `bytes` at run offset `start` took `seconds`. Pieces may cross stretches: their time is
    // shared out by bytes. A piece of no bytes (a flush after the last write) adds its time to
    // the stretch that ends at `start`, whose bytes it was spent on.
    void Add(uint64_t start, uint64_t bytes, double seconds);

    std::vector<CSpeedPoint> Points() const;
    bool Empty() const { return m_stretches.empty(); }

    // As a map stores it: per stretch its speed in tenths of MB/s and its bytes, whole numbers.
    struct CStored {
        uint32_t tenths = 0;
        uint32_t bytes = 0;
    };
    std::vector<CStored> Stored() const;
    // Back from what Stored gave. False, with the profile left empty, for what Stored never
    // gives (hostile input): a stretch of more bytes than kProfileStretchBytes, a speed past
    // kMostTenths, more than kMaxPoints stretches.
    bool Restore(const std::vector<CStored>& stored);

    static constexpr size_t kMaxPoints = 1u << 18;
    // 100 GB/s: far past any drive.
    static constexpr uint32_t kMostTenths = 1000000;

private:
    struct Stretch {
        uint64_t bytes = 0;
        double seconds = 0;
    };
    std::vector<Stretch> m_stretches;
};
