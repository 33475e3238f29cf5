// The map of a whole run read back: which stretches came back as written and which did not,
// sorted the way people know the failures of flash drives, and the lines a person can act on.
//
// Places are bytes of the run: the test files one after another (TESTDATA.XXX, then .001...),
// headers included. MB and GB are 1,048,576 and 1,073,741,824 bytes, as everywhere in the
// program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captest/stretchprints.h"

// Neighbouring stretches of one class (and, lost, one fill; overwritten, one shift).
struct CLossRange {
    StretchClass kind = StretchClass::Intact;
    uint64_t start = 0;  // run bytes
    uint64_t end = 0;    // run bytes, past the last
    uint64_t stretches = 0;
    int fill = 0;       // Lost: as CStretchFinding::fill
    int64_t shift = 0;  // Overwritten: as CStretchFinding::shift
};

class CLossMap {
public:
    // Each stretch's finding, in run order (as CStretchChecker reports files fed in order).
    void Add(uint64_t runOffset, uint64_t length, const CStretchFinding& finding);
    // The map of the stretches that follow this map's, as Add would have made it: a range that
    // goes on where the last one ends joins it. Files read at the same time each map their own
    // stretches; the run's map is theirs appended in file order.
    void Append(const CLossMap& later);

    const std::vector<CLossRange>& Ranges() const { return m_ranges; }
    uint64_t MappedBytes() const { return m_ranges.empty() ? 0 : m_ranges.back().end; }

private:
    void Extend(const CLossRange& range);

    std::vector<CLossRange> m_ranges;
};

enum class FailureKind {
    None,     // every stretch came back as written
    Fake,     // data past a point lost, or overwritten by data written later: it holds less
    Failing,  // scattered stretches lost or changed: the drive is dying
};

struct CLossSummary {
    FailureKind kind = FailureKind::None;
    uint64_t testedBytes = 0;
    uint64_t intactBytes = 0;
    // What can be trusted from the start of the run, rounded down to the MiB: up to the first
    // lost stretch that marks a fake, and no more than the wrap period; for a failing drive up
    // to its first damaged stretch; all of it when nothing was damaged.
    uint64_t usableBytes = 0;
    // The distance between where data were written and where they came back (the smallest
    // seen): what a wrapping drive really holds. 0 when no data came back from elsewhere.
    uint64_t wrapPeriod = 0;
    bool lostPastUsable = false;  // a fake that drops what is written past a point
    // Bytes of each class.
    uint64_t lostBytes = 0;
    uint64_t overwrittenBytes = 0;
    uint64_t changedBytes = 0;
    // Damage apart from a fake's: stretches lost or changed before the point where a fake
    // loses everything (anywhere when it does not), and where they lie.
    uint64_t damagedStretches = 0;
    uint64_t damageStart = 0;
    uint64_t damageEnd = 0;
    bool damageLost = false;
    bool damageChanged = false;
};

CLossSummary SummarizeLosses(const CLossMap& map);

// "The first 5,980 MB of the 29,414 MB tested hold what was written; data written past them
// wrapped onto the start: a fake drive." ("... is lost: ...", "... is lost or wrapped onto the
// start: ..."); empty when the drive is no fake.
std::string FormatUsableLine(const CLossSummary& summary);
// "4 stretches of changed data between 1.2 GB and 3.9 GB: the drive is failing." ("1 stretch
// of lost data at 620 MB: ...", "lost or changed data"); empty when there is no such damage.
std::string FormatDamageLine(const CLossSummary& summary);
// The lines above that apply, one per line: what goes under "Contents different !".
std::string FormatLossLines(const CLossSummary& summary);

// A size for people: whole MB below 1 GB ("987 MB"), tenths of a GB from there ("6.0 GB").
std::string SizeText(uint64_t bytes);
// A drive's claimed size as the early-failure line gives it: "32 GB" from 10 GB on, "7.5 GB"
// below, "250 MB" under 1 GB.
std::string ClaimedSizeText(uint64_t bytes);

// What a sample read back while writing proved, for the line under "Contents different !":
// "Data written at 6,144 MB came back as data written later: the drive wraps. It holds about
// 6.0 GB, not 32 GB." (sizes under 1 GB in MB). readAt: where the sample lies (run bytes);
// holdsBytes: what the drive holds, as far as the sample shows (the shift of overwritten data,
// the place of lost data); claimedBytes: the drive's size. Empty for an intact sample.
std::string FormatEarlyFailure(uint64_t readAt, const CStretchFinding& finding, uint64_t holdsBytes,
                               uint64_t claimedBytes);
