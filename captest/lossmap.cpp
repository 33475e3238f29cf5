#include "captest/lossmap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/numbertext.h"

void CLossMap::Add(uint64_t runOffset, uint64_t length, const CStretchFinding& finding)
{
    CLossRange range;
    range.kind = finding.kind;
    range.start = runOffset;
    range.end = runOffset + length;
    range.stretches = 1;
    range.fill = finding.kind == StretchClass::Lost ? finding.fill : 0;
    range.shift = finding.kind == StretchClass::Overwritten ? finding.shift : 0;
    Extend(range);
}

void CLossMap::Append(const CLossMap& later)
{
    for (const CLossRange& range : later.m_ranges) {
        Extend(range);
    }
}

void CLossMap::Extend(const CLossRange& range)
{
    if (!m_ranges.empty()) {
        CLossRange& last = m_ranges.back();
        // fill and shift are 0 for the classes they do not describe.
        if (last.kind == range.kind && last.end == range.start && last.fill == range.fill &&
            last.shift == range.shift) {
            last.end = range.end;
            last.stretches += range.stretches;
            return;
        }
    }
    m_ranges.push_back(range);
}

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

std::string WholeMb(uint64_t mb)
{
    return GroupThousands(std::to_string(mb));
}

std::string TenthsGb(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / kGiB);
    return GroupThousands(text);
}

// A drive's size in GB: whole from 10 GB on ("32"), to a tenth below ("7.5").
std::string SizeGb(uint64_t bytes)
{
    if (bytes >= 10 * kGiB) {
        return GroupThousands(std::to_string((bytes + kGiB / 2) / kGiB));
    }
    return TenthsGb(bytes);
}

// A place in the run for people: "620 MB" below 1 GB, "1.2 GB" from there on.
std::string PlaceText(uint64_t bytes)
{
    return bytes < kGiB ? WholeMb(bytes / kMiB) + " MB" : TenthsGb(bytes) + " GB";
}

// Below 1 GB a size in MB: "0.2 GB" tells too little.
std::string SmallInMb(uint64_t bytes, const std::string& gb)
{
    return bytes < kGiB ? WholeMb(bytes / kMiB) + " MB" : gb + " GB";
}

}  // namespace

std::string SizeText(uint64_t bytes)
{
    return SmallInMb(bytes, TenthsGb(bytes));
}

std::string ClaimedSizeText(uint64_t bytes)
{
    return SmallInMb(bytes, SizeGb(bytes));
}

namespace {

// Changed stretches that hold the edge of a fake's loss, some of each side: not damage of
// their own. A single one where the drop begins, or next to data from elsewhere; and up to two
// between data from elsewhere on both sides (a file's short last stretch, with no whole block
// to tell where its data came from, and the next file's first, whose own header stayed in
// place over data from elsewhere).
bool IsBoundary(const std::vector<CLossRange>& ranges, size_t i, size_t tail)
{
    if (ranges[i].kind != StretchClass::Changed) {
        return false;
    }
    const bool before = i > 0 && ranges[i - 1].kind == StretchClass::Overwritten;
    const bool after = i + 1 < ranges.size() && ranges[i + 1].kind == StretchClass::Overwritten;
    if (ranges[i].stretches == 1) {
        return before || after || (tail < ranges.size() && i + 1 == tail);
    }
    return ranges[i].stretches == 2 && before && after;
}

}  // namespace

CLossSummary SummarizeLosses(const CLossMap& map)
{
    const std::vector<CLossRange>& ranges = map.Ranges();
    CLossSummary summary;
    summary.testedBytes = map.MappedBytes();
    for (const CLossRange& range : ranges) {
        const uint64_t bytes = range.end - range.start;
        switch (range.kind) {
        case StretchClass::Intact:
            summary.intactBytes += bytes;
            break;
        case StretchClass::Lost:
            summary.lostBytes += bytes;
            break;
        case StretchClass::Overwritten: {
            summary.overwrittenBytes += bytes;
            const uint64_t distance = static_cast<uint64_t>(std::llabs(range.shift));
            if (summary.wrapPeriod == 0 || distance < summary.wrapPeriod) {
                summary.wrapPeriod = distance;
            }
            break;
        }
        case StretchClass::Changed:
            summary.changedBytes += bytes;
            break;
        }
    }

    // Where a fake that drops data begins to lose it: the first lost range after which at most
    // one stretch in eight came back intact. A few intact ones past it (a file the filesystem
    // placed low) do not hide the fake; a lost stretch among intact ones does not make one.
    std::vector<uint64_t> intactAfter(ranges.size() + 1, 0);
    std::vector<uint64_t> allAfter(ranges.size() + 1, 0);
    for (size_t i = ranges.size(); i-- > 0;) {
        intactAfter[i] =
            intactAfter[i + 1] + (ranges[i].kind == StretchClass::Intact ? ranges[i].stretches : 0);
        allAfter[i] = allAfter[i + 1] + ranges[i].stretches;
    }
    size_t tail = ranges.size();
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].kind == StretchClass::Lost && intactAfter[i] * 8 <= allAfter[i]) {
            tail = i;
            break;
        }
    }
    summary.lostPastUsable = tail < ranges.size();

    for (size_t i = 0; i < tail; ++i) {
        const CLossRange& range = ranges[i];
        if ((range.kind != StretchClass::Lost && range.kind != StretchClass::Changed) ||
            IsBoundary(ranges, i, tail)) {
            continue;
        }
        if (summary.damagedStretches == 0) {
            summary.damageStart = range.start;
        }
        summary.damagedStretches += range.stretches;
        summary.damageEnd = range.end;
        summary.damageLost |= range.kind == StretchClass::Lost;
        summary.damageChanged |= range.kind == StretchClass::Changed;
    }

    if (summary.wrapPeriod != 0) {
        // What a wrapping drive does to the data below its period is the wrap's work too: the
        // filesystem's own writes past the real size land on the test data there. No second
        // diagnosis of a dying drive for it.
        summary.damagedStretches = 0;
        summary.damageLost = summary.damageChanged = false;
        summary.damageStart = summary.damageEnd = 0;
    }
    if (summary.lostPastUsable || summary.wrapPeriod != 0) {
        summary.kind = FailureKind::Fake;
        uint64_t usable = summary.testedBytes;
        if (summary.lostPastUsable) {
            // The stretch holding the edge of the loss counts as lost.
            usable = ranges[tail].start;
            if (tail > 0 && IsBoundary(ranges, tail - 1, tail)) {
                usable = ranges[tail - 1].start;
            }
        }
        if (summary.wrapPeriod != 0) {
            usable = std::min(usable, summary.wrapPeriod);
        }
        summary.usableBytes = usable / kMiB * kMiB;
    } else if (summary.damagedStretches > 0) {
        summary.kind = FailureKind::Failing;
        summary.usableBytes = summary.damageStart / kMiB * kMiB;
    } else {
        summary.usableBytes = summary.testedBytes;
    }
    return summary;
}

std::string FormatUsableLine(const CLossSummary& summary)
{
    if (summary.kind != FailureKind::Fake) {
        return {};
    }
    const bool overwritten = summary.wrapPeriod != 0;
    const char* what = summary.lostPastUsable && overwritten ? "is lost or wrapped onto the start"
                       : overwritten                         ? "wrapped onto the start"
                                                             : "is lost";
    return "The first " + WholeMb(summary.usableBytes / kMiB) + " MB of the " +
           WholeMb((summary.testedBytes + kMiB / 2) / kMiB) +
           " MB tested hold what was written; data written past them " + what + ": a fake drive.";
}

std::string FormatDamageLine(const CLossSummary& summary)
{
    if (summary.damagedStretches == 0) {
        return {};
    }
    const char* what = summary.damageLost && summary.damageChanged ? "lost or changed"
                       : summary.damageLost                        ? "lost"
                                                                   : "changed";
    const std::string data = std::string(" of ") + what + " data ";
    if (summary.damagedStretches == 1) {
        return "1 stretch" + data + "at " + PlaceText(summary.damageStart) +
               ": the drive is failing.";
    }
    std::string from = PlaceText(summary.damageStart);
    std::string to = PlaceText(summary.damageEnd);
    if (from == to || (summary.damageStart < kGiB) != (summary.damageEnd < kGiB)) {
        // Both in MB where tenths of a GB would not tell them apart, or would mix the units.
        from = WholeMb(summary.damageStart / kMiB) + " MB";
        to = WholeMb((summary.damageEnd + kMiB - 1) / kMiB) + " MB";
    }
    return std::to_string(summary.damagedStretches) + " stretches" + data + "between " + from +
           " and " + to + ": the drive is failing.";
}

std::string FormatLossLines(const CLossSummary& summary)
{
    std::string lines = FormatUsableLine(summary);
    const std::string damage = FormatDamageLine(summary);
    if (!damage.empty()) {
        if (!lines.empty()) {
            lines += '\n';
        }
        lines += damage;
    }
    return lines;
}

std::string FormatEarlyFailure(uint64_t readAt, const CStretchFinding& finding, uint64_t holdsBytes,
                               uint64_t claimedBytes)
{
    const std::string where = "Data written at " + WholeMb(readAt / kMiB) + " MB ";
    const std::string holds =
        " It holds about " + SizeText(holdsBytes) + ", not " + ClaimedSizeText(claimedBytes) + ".";
    switch (finding.kind) {
    case StretchClass::Intact:
        return {};
    case StretchClass::Overwritten:
        return where + "came back as data written " + (finding.shift > 0 ? "later" : "earlier") +
               ": the drive wraps." + holds;
    case StretchClass::Lost: {
        if (finding.fill == kNothingRead) {
            return where + "is gone: the drive drops data." + holds;
        }
        char fill[32];
        std::snprintf(fill, sizeof fill, "0x%02X bytes", static_cast<unsigned>(finding.fill));
        return where + "came back as " + (finding.fill == 0 ? std::string("zeros") : fill) +
               ": the drive drops data." + holds;
    }
    case StretchClass::Changed:
        return where + "came back changed: the drive is failing.";
    }
    return {};
}
