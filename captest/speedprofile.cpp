/*
 * Sums bytes and seconds per fixed stretch of the run and derives speeds from them only when
 * asked. Add fills the stretches, Points turns them into MB/s, and Stored rounds those to whole
 * numbers. Restore goes the other way, working out seconds from speed and bytes, so that Points
 * works on a restored profile too.
 */
#include "captest/speedprofile.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMiB = 1048576.0;

}  // namespace

void CSpeedProfile::Add(uint64_t start, uint64_t bytes, double seconds)
{
    // Written as a negation so that NaN is refused as well.
    if (!(seconds >= 0) || !std::isfinite(seconds)) {
        return;
    }
    if (bytes == 0) {
        // A flush at exactly 16 MiB belongs to stretch 0, hence start - 1. At start 0 this wraps,
        // and the test below discards it.
        const uint64_t index = (start - 1) / kProfileStretchBytes;
        if (start > 0 && index < m_stretches.size()) {
            m_stretches[index].seconds += seconds;
        }
        return;
    }
    uint64_t at = start;
    uint64_t left = bytes;
    while (left > 0) {
        const uint64_t index = at / kProfileStretchBytes;
        // Past 4 TiB (2^18 stretches of 16 MiB) the rest of the piece is dropped; shares already
        // added stay.
        if (index >= kMaxPoints) {
            return;
        }
        // Stretches skipped over stay at zero bytes and seconds until a piece reaches them.
        if (m_stretches.size() <= index) {
            m_stretches.resize(index + 1);
        }
        const uint64_t room = kProfileStretchBytes - at % kProfileStretchBytes;
        const uint64_t part = left < room ? left : room;
        m_stretches[index].bytes += part;
        // 8 MiB at offset 12 MiB in 2 s: 4 MiB and 1 s go to stretch 0, the same to stretch 1.
        m_stretches[index].seconds += seconds * static_cast<double>(part) / static_cast<double>(bytes);
        at += part;
        left -= part;
    }
}

std::vector<CSpeedPoint> CSpeedProfile::Points() const
{
    std::vector<CSpeedPoint> points;
    points.reserve(m_stretches.size());
    for (size_t i = 0; i < m_stretches.size(); ++i) {
        const Stretch& stretch = m_stretches[i];
        CSpeedPoint point;
        point.start = i * kProfileStretchBytes;
        point.bytes = stretch.bytes;
        point.mbps = stretch.seconds > 0 ? static_cast<double>(stretch.bytes) / kMiB / stretch.seconds : 0;
        points.push_back(point);
    }
    return points;
}

std::vector<CSpeedProfile::CStored> CSpeedProfile::Stored() const
{
    std::vector<CStored> stored;
    stored.reserve(m_stretches.size());
    for (const CSpeedPoint& point : Points()) {
        CStored entry;
        entry.bytes = static_cast<uint32_t>(point.bytes);
        // 23.46 MB/s is kept as 235. The cap holds the value within what Restore accepts.
        entry.tenths = static_cast<uint32_t>(std::min<double>(kMostTenths, std::llround(point.mbps * 10)));
        stored.push_back(entry);
    }
    return stored;
}

bool CSpeedProfile::Restore(const std::vector<CStored>& stored)
{
    // Cleared first and filled only at the end, so each refusal leaves the profile empty.
    m_stretches.clear();
    if (stored.size() > kMaxPoints) {
        return false;
    }
    std::vector<Stretch> stretches;
    stretches.reserve(stored.size());
    for (const CStored& entry : stored) {
        if (entry.bytes > kProfileStretchBytes || entry.tenths > kMostTenths) {
            return false;
        }
        Stretch stretch;
        stretch.bytes = entry.bytes;
        // 16 MiB at 200 tenths gives 16 / 20 = 0.8 s. A speed of 0 stands for no time measured and
        // must not be divided by.
        stretch.seconds = entry.tenths > 0 ? entry.bytes / kMiB / (entry.tenths / 10.0) : 0;
        stretches.push_back(stretch);
    }
    m_stretches = std::move(stretches);
    return true;
}
