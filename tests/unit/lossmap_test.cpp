// The loss map of a whole run read back from model drives, and the lines it gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "tests/unit/syntheticrun.h"

namespace {

// 64 MiB in three files of odd sizes (TESTDATA.XXX, .001, .002), so files start on the device
// a little past where the run's bytes would put them, as on a real filesystem.
const std::vector<uint32_t> kSizes = {(24 << 20) + 5000, (16 << 20) + 777, (24 << 20) - 5777};

const CSyntheticRun& SyntheticRun()
{
    static const CSyntheticRun run(kSizes);
    return run;
}

std::string Describe(const CLossMap& map)
{
    std::string text;
    for (const CLossRange& range : map.Ranges()) {
        text += std::string(StretchClassName(range.kind)) + " " + std::to_string(range.start) +
                "-" + std::to_string(range.end) + " shift " + std::to_string(range.shift) + "\n";
    }
    return text;
}

TEST(LossMap, GoodDriveIsIntactThroughout)
{
    const CLossMap map = MapReadBack(SyntheticRun(), CDriveModel{}.ReadBack(SyntheticRun()));
    ASSERT_EQ(map.Ranges().size(), 1u) << Describe(map);
    EXPECT_EQ(map.Ranges()[0].kind, StretchClass::Intact);
    const CLossSummary summary = SummarizeLosses(map);
    EXPECT_EQ(summary.kind, FailureKind::None);
    EXPECT_EQ(summary.testedBytes, 64 * kMiB);
    EXPECT_EQ(summary.intactBytes, 64 * kMiB);
    EXPECT_EQ(summary.usableBytes, 64 * kMiB);
    EXPECT_EQ(FormatLossLines(summary), "");
}

TEST(LossMap, WrappingDriveIsOverwrittenUpToItsLastRealSizeAndHoldsItsWrapPeriod)
{
    // A size of whole blocks, and sizes of whole sectors only, whose wraps move data by no
    // whole block.
    for (const uint64_t real : {20 * kMiB, 20 * kMiB + 1536, 20 * kMiB + 3584, 20 * kMiB + 512}) {
        SCOPED_TRACE(real);
        CDriveModel drive;
        drive.kind = CDriveModel::Wrap;
        drive.real = real;
        const CLossMap map = MapReadBack(SyntheticRun(), drive.ReadBack(SyntheticRun()));
        const CLossSummary summary = SummarizeLosses(map);

        // Data written a period apart meet on the drive. In the run's bytes the shortest
        // distance is from TESTDATA.XXX to the header of TESTDATA.002 (written last, one period
        // on), shorter than the period by what the filesystem's placement on clusters adds
        // between them.
        const std::vector<uint64_t> at = drive.Layout(SyntheticRun());
        const uint64_t gap0 = at[0] - SyntheticRun().prints.files[0].runOffset;
        const uint64_t gap2 = at[2] - SyntheticRun().prints.files[2].runOffset;
        EXPECT_EQ(summary.wrapPeriod, drive.real - (gap2 - gap0)) << Describe(map);
        EXPECT_EQ(summary.kind, FailureKind::Fake);
        EXPECT_EQ(summary.usableBytes, 19 * kMiB);
        EXPECT_FALSE(summary.lostPastUsable);
        EXPECT_EQ(summary.damagedStretches, 0u) << Describe(map);

        // From the start up to the last real size before the end: data written later (one, two
        // and three periods later); the last real size: as written.
        const std::vector<CLossRange>& ranges = map.Ranges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().kind, StretchClass::Overwritten) << Describe(map);
        EXPECT_EQ(ranges.front().start, 0u);
        EXPECT_EQ(ranges.back().kind, StretchClass::Intact) << Describe(map);
        EXPECT_EQ(ranges.back().end, 64 * kMiB);
        EXPECT_GE(summary.intactBytes, drive.real - 2 * kMiB);
        EXPECT_LE(summary.intactBytes, drive.real);
        EXPECT_GE(summary.overwrittenBytes, 64 * kMiB - drive.real - 3 * kMiB);
        EXPECT_EQ(summary.lostBytes, 0u);

        EXPECT_EQ(FormatLossLines(summary),
                  "The first 19 MB of the 64 MB tested hold what was written; data written past "
                  "them wrapped onto the start: a fake drive.");
    }
}

TEST(LossMap, DroppingDriveIsLostFromItsRealSizeOn)
{
    CDriveModel drive;
    drive.kind = CDriveModel::Drop;
    drive.real = 40 * kMiB;
    const CLossMap map = MapReadBack(SyntheticRun(), drive.ReadBack(SyntheticRun()));
    const CLossSummary summary = SummarizeLosses(map);

    // The device's 40 MiB end inside stretch 15 of TESTDATA.001, whose start is the last byte
    // of the run that can be trusted.
    const uint64_t edge = SyntheticRun().prints.files[1].runOffset + 15 * kMiB;
    const std::vector<CLossRange>& ranges = map.Ranges();
    ASSERT_EQ(ranges.size(), 2u) << Describe(map);
    EXPECT_EQ(ranges[0].kind, StretchClass::Intact);
    EXPECT_EQ(ranges[0].end, edge);
    EXPECT_EQ(ranges[1].kind, StretchClass::Lost);
    EXPECT_EQ(ranges[1].fill, 0);
    EXPECT_EQ(ranges[1].end, 64 * kMiB);

    EXPECT_EQ(summary.kind, FailureKind::Fake);
    EXPECT_TRUE(summary.lostPastUsable);
    EXPECT_EQ(summary.wrapPeriod, 0u);
    EXPECT_EQ(summary.usableBytes, edge / kMiB * kMiB);
    EXPECT_EQ(summary.damagedStretches, 0u);
    EXPECT_EQ(FormatLossLines(summary),
              "The first 39 MB of the 64 MB tested hold what was written; data written past "
              "them is lost: a fake drive.");
}

TEST(LossMap, DyingDriveShowsChangedStretchesWhereTheBitsFlipped)
{
    CDriveModel drive;
    drive.flipEvery = 16 * kMiB;
    const CSyntheticRun& run = SyntheticRun();
    const CLossMap map = MapReadBack(run, drive.ReadBack(run));
    const CLossSummary summary = SummarizeLosses(map);

    // The flipped bytes lie at device offsets 16, 32, 48 and 64 MiB less one: each changes the
    // stretch of the file that holds it, and nothing else.
    const std::vector<uint64_t> at = drive.Layout(run);
    std::vector<uint64_t> changed;
    for (uint64_t d = 16 * kMiB - 1; d < 64 * kMiB; d += 16 * kMiB) {
        for (size_t f = 0; f < at.size(); ++f) {
            if (d >= at[f] && d < at[f] + run.files[f].size()) {
                changed.push_back(run.prints.files[f].runOffset + (d - at[f]) / kMiB * kMiB);
            }
        }
    }
    ASSERT_EQ(changed.size(), 4u);
    std::vector<uint64_t> found;
    for (const CLossRange& range : map.Ranges()) {
        if (range.kind == StretchClass::Changed) {
            EXPECT_EQ(range.stretches, 1u);
            found.push_back(range.start);
        } else {
            EXPECT_EQ(range.kind, StretchClass::Intact) << Describe(map);
        }
    }
    EXPECT_EQ(found, changed) << Describe(map);

    EXPECT_EQ(summary.kind, FailureKind::Failing);
    EXPECT_EQ(summary.damagedStretches, 4u);
    EXPECT_EQ(summary.usableBytes, 15 * kMiB);
    EXPECT_EQ(FormatLossLines(summary),
              "4 stretches of changed data between 15 MB and 64 MB: the drive is failing.");
}

TEST(LossMap, ReadingInAnyPiecesGivesTheSameMap)
{
    CDriveModel drive;
    drive.kind = CDriveModel::Wrap;
    drive.real = 20 * kMiB;
    const auto back = drive.ReadBack(SyntheticRun());
    const std::string whole = Describe(MapReadBack(SyntheticRun(), back, 64 << 20));
    for (size_t piece : {size_t{32768}, size_t{4095}, size_t{1000003}}) {
        EXPECT_EQ(Describe(MapReadBack(SyntheticRun(), back, piece)), whole)
            << "pieces of " << piece;
    }
}

// Files checked at the same time each map their own stretches: their maps appended in file
// order are the map of the stretches added one by one, wherever the run is split between them
// (a range running on across the split, a fill or a shift that changes right at it).
TEST(LossMap, MapsAppendedInOrderAreTheMapAddedInOrder)
{
    const auto finding = [](StretchClass kind, int64_t shiftOrFill) {
        CStretchFinding f;
        f.kind = kind;
        if (kind == StretchClass::Lost) {
            f.fill = static_cast<int>(shiftOrFill);
        } else if (kind == StretchClass::Overwritten) {
            f.shift = shiftOrFill;
        }
        return f;
    };
    using S = StretchClass;
    // Stretches of 1 MiB but for a short one: a file's last.
    const std::vector<std::pair<uint64_t, CStretchFinding>> stretches = {
        {kMiB, finding(S::Intact, 0)},
        {kMiB, finding(S::Intact, 0)},
        {kMiB / 3, finding(S::Lost, 0)},
        {kMiB, finding(S::Lost, 0)},
        {kMiB, finding(S::Lost, kNothingRead)},
        {kMiB, finding(S::Overwritten, 4 * kMiB)},
        {kMiB, finding(S::Overwritten, 4 * kMiB)},
        {kMiB, finding(S::Overwritten, -kMiB)},
        {kMiB, finding(S::Changed, 0)},
        {kMiB, finding(S::Intact, 0)},
    };
    const auto describe = [](const CLossMap& map) {
        std::string text;
        for (const CLossRange& r : map.Ranges()) {
            text += std::string(StretchClassName(r.kind)) + " " + std::to_string(r.start) + "-" +
                    std::to_string(r.end) + " x" + std::to_string(r.stretches) + " fill " +
                    std::to_string(r.fill) + " shift " + std::to_string(r.shift) + "\n";
        }
        return text;
    };
    CLossMap whole;
    uint64_t at = 0;
    std::vector<uint64_t> offsets;
    for (const auto& [length, f] : stretches) {
        offsets.push_back(at);
        whole.Add(at, length, f);
        at += length;
    }
    ASSERT_EQ(whole.Ranges().size(), 7u) << describe(whole);
    for (size_t split = 0; split <= stretches.size(); ++split) {
        for (size_t second = split; second <= stretches.size(); ++second) {
            // Up to three files: [0, split), [split, second), [second, end).
            CLossMap parts[3];
            for (size_t i = 0; i < stretches.size(); ++i) {
                CLossMap& part = parts[i < split ? 0 : i < second ? 1 : 2];
                part.Add(offsets[i], stretches[i].first, stretches[i].second);
            }
            CLossMap joined;
            for (const CLossMap& part : parts) {
                joined.Append(part);
            }
            EXPECT_EQ(describe(joined), describe(whole)) << "split at " << split << ", " << second;
        }
    }
}

// Summaries made by hand for the lines' wording and numbers.
TEST(LossMap, LinesSayUsableSizeAndKindOfFailure)
{
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    struct Case {
        const char* what;
        CLossSummary summary;
        std::string lines;
    };
    const auto fake = [](uint64_t usable, uint64_t tested, uint64_t period, bool lost) {
        CLossSummary s;
        s.kind = FailureKind::Fake;
        s.usableBytes = usable;
        s.testedBytes = tested;
        s.wrapPeriod = period;
        s.lostPastUsable = lost;
        return s;
    };
    const auto damaged = [](CLossSummary s, uint64_t stretches, uint64_t start, uint64_t end,
                            bool lost, bool changed) {
        s.damagedStretches = stretches;
        s.damageStart = start;
        s.damageEnd = end;
        s.damageLost = lost;
        s.damageChanged = changed;
        return s;
    };
    CLossSummary failing;
    failing.kind = FailureKind::Failing;
    // 29,413.57 MB tested, as a 32 GB drive's 26 files give.
    const uint64_t tested = 30842733035u;
    const Case cases[] = {
        {"wrapping", fake(5980 * kMiB, tested, 6 * kGiB, false),
         "The first 5,980 MB of the 29,414 MB tested hold what was written; data written past "
         "them wrapped onto the start: a fake drive."},
        {"dropping", fake(5980 * kMiB, tested, 0, true),
         "The first 5,980 MB of the 29,414 MB tested hold what was written; data written past "
         "them is lost: a fake drive."},
        {"both", fake(5980 * kMiB, tested, 6 * kGiB, true),
         "The first 5,980 MB of the 29,414 MB tested hold what was written; data written past "
         "them is lost or wrapped onto the start: a fake drive."},
        {"changed in GB", damaged(failing, 4, 1288490189, 4187593113u, false, true),
         "4 stretches of changed data between 1.2 GB and 3.9 GB: the drive is failing."},
        {"one lost", damaged(failing, 1, 620 * kMiB, 621 * kMiB, true, false),
         "1 stretch of lost data at 620 MB: the drive is failing."},
        {"one changed past 1 GB", damaged(failing, 1, 3 * kGiB, 3 * kGiB + kMiB, false, true),
         "1 stretch of changed data at 3.0 GB: the drive is failing."},
        {"lost and changed, across 1 GB", damaged(failing, 3, 700 * kMiB, 1300 * kMiB, true, true),
         "3 stretches of lost or changed data between 700 MB and 1,300 MB: the drive is "
         "failing."},
        {"within a tenth of a GB", damaged(failing, 2, 2 * kGiB, 2 * kGiB + 3 * kMiB, false, true),
         "2 stretches of changed data between 2,048 MB and 2,051 MB: the drive is failing."},
        {"fake and failing",
         damaged(fake(900 * kMiB, 2 * kGiB, 0, true), 2, 100 * kMiB, 300 * kMiB, false, true),
         "The first 900 MB of the 2,048 MB tested hold what was written; data written past them "
         "is lost: a fake drive.\n"
         "2 stretches of changed data between 100 MB and 300 MB: the drive is failing."},
        {"nothing wrong", CLossSummary{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatLossLines(c.summary), c.lines) << c.what;
    }
}

// The filesystem's own writes past a wrapping drive's real size land on the test data below
// it: part of the wrap, not a second diagnosis of a dying drive. Below a drop's edge nothing
// explains a change, which stays a failing drive's.
TEST(LossMap, AWrapExplainsTheChangesItMakesADropDoesNot)
{
    const CStretchFinding intact;
    const CStretchFinding changed{StretchClass::Changed, 0, 0};
    const CStretchFinding wrapped{StretchClass::Overwritten, 0, int64_t{40 * kMiB}};
    const CStretchFinding lost{StretchClass::Lost, 0, 0};
    for (const bool wrap : {true, false}) {
        SCOPED_TRACE(wrap ? "wrap" : "drop");
        CLossMap map;
        for (uint64_t at = 0; at < 64 * kMiB; at += kMiB) {
            const CStretchFinding& finding = at == 30 * kMiB            ? changed
                                             : wrap && at < 24 * kMiB   ? wrapped
                                             : !wrap && at >= 40 * kMiB ? lost
                                                                        : intact;
            map.Add(at, kMiB, finding);
        }
        const CLossSummary summary = SummarizeLosses(map);
        EXPECT_EQ(summary.kind, FailureKind::Fake);
        EXPECT_EQ(summary.changedBytes, kMiB) << "the map itself keeps every finding";
        if (wrap) {
            EXPECT_EQ(summary.damagedStretches, 0u);
            EXPECT_EQ(FormatLossLines(summary),
                      "The first 40 MB of the 64 MB tested hold what was written; data written "
                      "past them wrapped onto the start: a fake drive.");
        } else {
            EXPECT_EQ(summary.damagedStretches, 1u);
            EXPECT_EQ(FormatLossLines(summary),
                      "The first 40 MB of the 64 MB tested hold what was written; data written "
                      "past them is lost: a fake drive.\n1 stretch of changed data at 30 MB: the "
                      "drive is failing.");
        }
    }
}

TEST(LossMap, EarlyFailureSaysWhatTheSampleFound)
{
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const auto finding = [](StretchClass kind, int fill, int64_t shift) {
        CStretchFinding f;
        f.kind = kind;
        f.fill = fill;
        f.shift = shift;
        return f;
    };
    struct Case {
        CStretchFinding finding;
        uint64_t readAt;
        uint64_t holds;
        uint64_t claimed;
        std::string line;
    };
    const Case cases[] = {
        {finding(StretchClass::Overwritten, 0, 6 * kGiB), 6144 * kMiB, 6 * kGiB, 32 * kGiB,
         "Data written at 6,144 MB came back as data written later: the drive wraps. It holds "
         "about 6.0 GB, not 32 GB."},
        {finding(StretchClass::Overwritten, 0, -3 * int64_t{kGiB}), 7 * kGiB, 3 * kGiB,
         7 * kGiB + kGiB / 2,
         "Data written at 7,168 MB came back as data written earlier: the drive wraps. It holds "
         "about 3.0 GB, not 7.5 GB."},
        {finding(StretchClass::Lost, 0, 0), 6200 * kMiB, 6150 * kMiB, 2048 * kGiB,
         "Data written at 6,200 MB came back as zeros: the drive drops data. It holds about "
         "6.0 GB, not 2,048 GB."},
        {finding(StretchClass::Lost, 0xFF, 0), 300 * kMiB, 300 * kMiB, 16 * kGiB,
         "Data written at 300 MB came back as 0xFF bytes: the drive drops data. It holds about "
         "300 MB, not 16 GB."},
        {finding(StretchClass::Lost, 0x5A, 0), 300 * kMiB, 300 * kMiB, 16 * kGiB,
         "Data written at 300 MB came back as 0x5A bytes: the drive drops data. It holds about "
         "300 MB, not 16 GB."},
        {finding(StretchClass::Lost, kNothingRead, 0), 300 * kMiB, 300 * kMiB, 16 * kGiB,
         "Data written at 300 MB is gone: the drive drops data. It holds about 300 MB, not 16 "
         "GB."},
        {finding(StretchClass::Lost, 0, 0), 200 * kMiB, 200 * kMiB, 256 * kMiB,
         "Data written at 200 MB came back as zeros: the drive drops data. It holds about 200 MB, "
         "not 256 MB."},
        {finding(StretchClass::Changed, 0, 0), 1234 * kMiB, 0, 16 * kGiB,
         "Data written at 1,234 MB came back changed: the drive is failing."},
        {finding(StretchClass::Intact, 0, 0), 1234 * kMiB, 0, 16 * kGiB, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatEarlyFailure(c.readAt, c.finding, c.holds, c.claimed), c.line);
    }
}

}  // namespace
