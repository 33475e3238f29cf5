#include "report/runpicture.h"

#include <algorithm>
#include <array>

namespace {

constexpr uint64_t kMiB = 1048576;

// Cell size: whole MiB, so the scale reads in round numbers, and no more cells than asked.
uint64_t CellBytesFor(uint64_t testedBytes, unsigned maxCells)
{
    const uint64_t cells = std::max(1u, maxCells);
    const uint64_t perCell = (testedBytes + cells - 1) / cells;
    return std::max<uint64_t>(kMiB, (perCell + kMiB - 1) / kMiB * kMiB);
}

// Bytes of each class in [start, end), ranges sorted and not overlapping.
std::array<uint64_t, 4> ClassBytes(const std::vector<CLossRange>& ranges, size_t& first,
                                   uint64_t start, uint64_t end)
{
    std::array<uint64_t, 4> bytes{};
    while (first < ranges.size() && ranges[first].end <= start) {
        ++first;
    }
    for (size_t i = first; i < ranges.size() && ranges[i].start < end; ++i) {
        const uint64_t from = std::max(start, ranges[i].start);
        const uint64_t to = std::min(end, ranges[i].end);
        if (to > from) {
            bytes[static_cast<size_t>(ranges[i].kind)] += to - from;
        }
    }
    return bytes;
}

StretchClass CellClass(const std::array<uint64_t, 4>& bytes)
{
    StretchClass kind = StretchClass::Intact;
    uint64_t most = 0;
    for (StretchClass damaged :
         {StretchClass::Lost, StretchClass::Overwritten, StretchClass::Changed}) {
        const uint64_t count = bytes[static_cast<size_t>(damaged)];
        if (count > most) {
            most = count;
            kind = damaged;
        }
    }
    return kind;
}

}  // namespace

CRunPicture BuildRunPicture(const CLossMap& map, const CLossSummary& summary, uint64_t claimedBytes,
                            const CSpeedProfile* writeSpeed, const CSpeedProfile* readSpeed,
                            unsigned maxCells)
{
    CRunPicture picture;
    picture.claimedBytes = claimedBytes;
    picture.testedBytes = map.MappedBytes();
    picture.headline = SellerHeadline(summary, claimedBytes);
    if (picture.testedBytes > 0) {
        picture.cellBytes = CellBytesFor(picture.testedBytes, maxCells);
        size_t first = 0;
        for (uint64_t start = 0; start < picture.testedBytes; start += picture.cellBytes) {
            CPictureCell cell;
            cell.start = start;
            cell.end = std::min(picture.testedBytes, start + picture.cellBytes);
            cell.kind = CellClass(ClassBytes(map.Ranges(), first, cell.start, cell.end));
            picture.cells.push_back(cell);
        }
    }
    if (writeSpeed != nullptr && !writeSpeed->Empty()) {
        picture.writeSpeed = writeSpeed->Points();
    } else {
        picture.writeSpeedNote = "No write speed was recorded for this run.";
    }
    if (readSpeed != nullptr && !readSpeed->Empty()) {
        picture.readSpeed = readSpeed->Points();
    } else {
        picture.readSpeedNote = "No read speed was recorded for this run.";
    }
    return picture;
}

std::string SellerHeadline(const CLossSummary& summary, uint64_t claimedBytes)
{
    const std::string claims = "This drive claims " + ClaimedSizeText(claimedBytes) + ". ";
    switch (summary.kind) {
    case FailureKind::None:
        return claims + "All " + SizeText(summary.testedBytes) + " tested came back as written.";
    case FailureKind::Fake: {
        const bool overwrote = summary.wrapPeriod != 0;
        const char* what = summary.lostPastUsable && overwrote ? "was lost or overwrote data written before it"
                           : overwrote ? "overwrote data written before it"
                                       : "was lost";
        return claims + "Data written past " + SizeText(summary.usableBytes) + " " + what +
               ": it holds " + SizeText(summary.usableBytes) + ".";
    }
    case FailureKind::Failing:
        return claims + FormatDamageLine(summary);
    }
    return claims;
}
