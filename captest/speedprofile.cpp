#include "captest/speedprofile.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kMiB = 1048576.0;

}  // namespace

void CSpeedProfile::Add(uint64_t start, uint64_t bytes, double seconds)
{
    if (bytes == 0 || !(seconds >= 0) || !std::isfinite(seconds)) {
        return;
    }
    uint64_t at = start;
    uint64_t left = bytes;
    while (left > 0) {
        const uint64_t index = at / kProfileStretchBytes;
        if (index >= kMaxPoints) {
            return;
        }
        if (m_stretches.size() <= index) {
            m_stretches.resize(index + 1);
        }
        const uint64_t room = kProfileStretchBytes - at % kProfileStretchBytes;
        const uint64_t part = left < room ? left : room;
        m_stretches[index].bytes += part;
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

std::string CSpeedProfile::Format() const
{
    std::string line = "speed " + std::to_string(kProfileStretchBytes) + " ";
    const std::vector<CSpeedPoint> points = Points();
    for (size_t i = 0; i < points.size(); ++i) {
        const auto tenths = static_cast<unsigned long long>(std::llround(points[i].mbps * 10));
        line += (i == 0 ? "" : ",") + std::to_string(tenths) + ":" + std::to_string(points[i].bytes);
    }
    return line;
}

namespace {

// A whole number at p, no sign, no more than `most`; p moves past it.
bool ReadWhole(const char*& p, unsigned long long most, unsigned long long& value)
{
    if (*p < '0' || *p > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(p, &end, 10);
    if (errno != 0 || value > most) {
        return false;
    }
    p = end;
    return true;
}

}  // namespace

bool CSpeedProfile::Parse(const std::string& line)
{
    m_stretches.clear();
    const std::string head = "speed " + std::to_string(kProfileStretchBytes) + " ";
    if (line.compare(0, head.size(), head) != 0) {
        return false;
    }
    // 100 GB/s in tenths: far past any drive, and no overflow in what is worked out of it.
    constexpr unsigned long long kMostTenths = 1000000;
    std::vector<Stretch> stretches;
    const char* p = line.c_str() + head.size();
    while (*p != '\0') {
        unsigned long long tenths = 0;
        unsigned long long bytes = 0;
        if (stretches.size() >= kMaxPoints || !ReadWhole(p, kMostTenths, tenths) || *p++ != ':' ||
            !ReadWhole(p, kProfileStretchBytes, bytes)) {
            return false;
        }
        Stretch stretch;
        stretch.bytes = bytes;
        stretch.seconds = tenths > 0 ? static_cast<double>(bytes) / kMiB / (tenths / 10.0) : 0;
        stretches.push_back(stretch);
        if (*p == ',' && p[1] != '\0') {
            ++p;
        } else if (*p != '\0') {
            return false;
        }
    }
    m_stretches = std::move(stretches);
    return true;
}
