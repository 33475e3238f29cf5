/*
 * Turns the findings of a run into the values and sentences of a CRunPicture and leaves the
 * drawing to others. Both builders take the same path: a cell size from CellBytesFor, the bytes of
 * each class summed per cell, CellClass to pick the class shown, then the scale line, the
 * headline, and the speed curves or the notes in their place. A run read back gets its cells from
 * the sorted ranges of the loss map. A write that stopped early gets them from its sampled
 * stretches, and EarlyStopSummary puts its finding into the form SellerHeadline reads.
 */
#include "report/runpicture.h"

#include <algorithm>
#include <array>

#include "util/numbertext.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Whole MB, as the headline counts them (down), with thousands grouped: "1,800".
std::string WholeMbText(uint64_t bytes)
{
    // Integer division drops the remainder: 1,887,436,800 bytes give "1,800", and one byte less
    // gives "1,799".
    return GroupThousands(std::to_string(bytes / kMiB));
}

// Cell size: whole MiB, so the scale reads in round numbers, and no more cells than asked.
uint64_t CellBytesFor(uint64_t testedBytes, unsigned maxCells)
{
    // At least one cell, so that a maxCells of 0 does not divide by zero below.
    const uint64_t cells = std::max(1u, maxCells);
    const uint64_t perCell = (testedBytes + cells - 1) / cells;
    // Both divisions round up, which keeps the count within maxCells: 5,000 MiB in 2,048 cells is
    // about 2.4 MiB each, rounded to 3 MiB, which makes 1,667 cells. A small run stays at the 1
    // MiB floor and gets fewer cells.
    return std::max<uint64_t>(kMiB, (perCell + kMiB - 1) / kMiB * kMiB);
}

// Bytes of each class in [start, end), ranges sorted and not overlapping.
std::array<uint64_t, 4> ClassBytes(const std::vector<CLossRange>& ranges, size_t& first,
                                   uint64_t start, uint64_t end)
{
    // One slot per StretchClass, indexed by the enum's value, so those values must stay within 0
    // to 3.
    std::array<uint64_t, 4> bytes{};
    // The caller keeps first from cell to cell and must ask for rising starts, because a range
    // skipped here is not looked at again. A range that reaches into the next cell is kept, since
    // only those ending at or before start are passed.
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

// Intact bytes are not weighed at all: 15 MiB intact with 64 KiB changed gives Changed. The strict
// comparison lets the first in the list win a tie, so Lost goes before Overwritten and Overwritten
// before Changed.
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

// The run bytes of stretch s of a run: within its file, which may end it short.
void StretchRange(const CRunPrints& run, uint64_t stretch, uint64_t* start, uint64_t* end)
{
    // Picks the last file whose firstStretch is not past the stretch, which needs a list that is
    // not empty and is sorted by firstStretch. With stretches of 1 MiB, a file of 2.5 MiB that
    // begins at stretch 3 gives stretch 5 the local bytes from 2 MiB to 2.5 MiB.
    const CPrintedFile* file = &run.files.front();
    for (const CPrintedFile& candidate : run.files) {
        if (candidate.firstStretch > stretch) break;
        file = &candidate;
    }
    const uint64_t local = (stretch - file->firstStretch) * run.stretchBytes;
    *start = file->runOffset + local;
    *end = file->runOffset + std::min<uint64_t>(file->size, local + run.stretchBytes);
}

// The cells of the bytes written, from the stretches read back as samples: a cell of no sample
// is not read; one of samples takes their class as a map's cell does.
std::vector<CPictureCell> SampledCells(const CWriteFindings& written, uint64_t cellBytes)
{
    const CRunPrints& run = written.prints;
    const uint64_t total = run.RunBytes();
    std::vector<CPictureCell> cells;
    // cellBytes must not be zero, or this loop would not end; CellBytesFor gives 1 MiB or more.
    for (uint64_t start = 0; start < total; start += cellBytes) {
        CPictureCell cell;
        cell.start = start;
        cell.end = std::min(total, start + cellBytes);
        cell.read = false;
        cells.push_back(cell);
    }
    std::vector<std::array<uint64_t, 4>> bytes(cells.size());
    const auto add = [&](uint64_t from, uint64_t to, StretchClass kind) {
        // Splits the span at cell borders, so a stretch across two cells adds its share to each.
        // Stopping at total keeps the index within cells when a span reaches past the bytes
        // written.
        for (uint64_t at = from; at < std::min(to, total);) {
            const size_t i = static_cast<size_t>(at / cellBytes);
            const uint64_t next = std::min(to, (i + 1) * cellBytes);
            bytes[i][static_cast<size_t>(kind)] += next - at;
            cells[i].read = true;
            at = next;
        }
    };
    for (size_t s = 0; s < written.sampled.size() && !run.files.empty(); ++s) {
        // A sampled entry is 0 for no sample, otherwise the class value plus one; anything above 4
        // has no slot in the class array and is skipped.
        if (written.sampled[s] == 0 || written.sampled[s] > 4) continue;
        uint64_t from = 0;
        uint64_t to = 0;
        StretchRange(run, s, &from, &to);
        add(from, to, static_cast<StretchClass>(written.sampled[s] - 1));
    }
    // The sample that proved the loss shows whatever else was kept.
    if (written.earlyFinding.kind != StretchClass::Intact) {
        add(written.earlyAt, written.earlyAt + run.stretchBytes, written.earlyFinding.kind);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i].kind = CellClass(bytes[i]);
    }
    return cells;
}

std::string ScaleLine(const CRunPicture& picture, const char* what)
{
    if (picture.cells.empty()) {
        return "Nothing was read back.";
    }
    const auto mb = [](uint64_t bytes) { return WholeMbText(bytes) + " MB"; };
    return "One cell per " + mb(picture.cellBytes) + " of the " + mb(picture.testedBytes) + " " +
           what + ".";
}

}  // namespace

// The sizes a person reads are rounded down to whole MiB, so the text does not promise more than
// the samples showed. For an Intact finding the kind keeps its default.
CLossSummary EarlyStopSummary(const CWriteFindings& written)
{
    CLossSummary summary;
    summary.testedBytes = written.prints.RunBytes();
    const uint64_t holds = written.holdsBytes / kMiB * kMiB;
    switch (written.earlyFinding.kind) {
    case StretchClass::Intact:
        summary.usableBytes = summary.testedBytes;
        break;
    case StretchClass::Overwritten:
        summary.kind = FailureKind::Fake;
        // Left unrounded; a value other than zero is also what makes SellerHeadline say that data
        // was overwritten.
        summary.wrapPeriod = written.holdsBytes;
        summary.usableBytes = holds;
        break;
    case StretchClass::Lost:
        summary.kind = FailureKind::Fake;
        summary.lostPastUsable = true;
        summary.usableBytes = holds;
        break;
    case StretchClass::Changed:
        summary.kind = FailureKind::Failing;
        summary.damagedStretches = 1;
        summary.damageStart = written.earlyAt;
        summary.damageEnd = written.earlyAt + written.prints.stretchBytes;
        summary.damageChanged = true;
        // What lies before the changed sample counts as usable: damage at 10.5 MiB leaves 10 MiB.
        summary.usableBytes = written.earlyAt / kMiB * kMiB;
        break;
    }
    return summary;
}

CRunPicture BuildEarlyStopPicture(const CWriteFindings& written, uint64_t claimedBytes,
                                  unsigned maxCells)
{
    CRunPicture picture;
    picture.claimedBytes = claimedBytes;
    picture.testedBytes = written.prints.RunBytes();
    picture.headline = SellerHeadline(EarlyStopSummary(written), claimedBytes);
    picture.note = "Copy stopped early, after " + SizeText(picture.testedBytes) +
                   " written: a sample read back proved the loss. Only samples were read "
                   "back: grey cells were not read.";
    // With nothing written, cells stays empty and ScaleLine says that nothing was read back.
    if (picture.testedBytes > 0) {
        picture.cellBytes = CellBytesFor(picture.testedBytes, maxCells);
        picture.cells = SampledCells(written, picture.cellBytes);
    }
    picture.scale = ScaleLine(picture, "written");
    if (!written.prints.writeSpeed.Empty()) {
        picture.writeSpeed = written.prints.writeSpeed.Points();
    } else {
        picture.writeSpeedNote = "No write speed was recorded for this run.";
    }
    picture.readSpeedNote = "Copy read back only samples: there is no read speed.";
    return picture;
}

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
        // Shared by all the ClassBytes calls below, so the ranges are walked once along with the
        // cells instead of from the beginning for each cell.
        size_t first = 0;
        for (uint64_t start = 0; start < picture.testedBytes; start += picture.cellBytes) {
            CPictureCell cell;
            cell.start = start;
            cell.end = std::min(picture.testedBytes, start + picture.cellBytes);
            cell.kind = CellClass(ClassBytes(map.Ranges(), first, cell.start, cell.end));
            picture.cells.push_back(cell);
        }
    }
    picture.scale = ScaleLine(picture, "tested");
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
        // A wrap period of 0 means no overwriting was found. Both kinds of loss can be set
        // together, and then the sentence names both.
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
    // Reached only by a kind that no case above names; the claim then stands alone.
    return claims;
}
