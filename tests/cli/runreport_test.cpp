// What --map prints of a run, from maps and findings made by hand: no drive needed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captest/runfindings.h"
#include "cli/runreport.h"
#include "tests/cli/findingsoutcomes.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A map of `kinds`, one stretch of `stretch` bytes each, from run offset 0.
CLossMap MapOf(const std::string& kinds, uint64_t stretch = kMiB)
{
    CLossMap map;
    uint64_t offset = 0;
    for (const char kind : kinds) {
        CStretchFinding finding;
        finding.kind = kind == '.'   ? StretchClass::Intact
                       : kind == '_' ? StretchClass::Lost
                       : kind == 'o' ? StretchClass::Overwritten
                                     : StretchClass::Changed;
        finding.shift = finding.kind == StretchClass::Overwritten ? -64 * int64_t{kMiB} : 0;
        map.Add(offset, stretch, finding);
        offset += stretch;
    }
    return map;
}

const std::string kLegend = "Map of the run, one character per stretch of ";
const std::string kClasses = " MB: . intact, _ lost, o overwritten, x changed";

TEST(RunMapDrawing, OneCharacterPerStretchSixtyFourToALineUnderTheirOffset)
{
    // 100 intact, 10 lost, 10 overwritten, 10 changed: 130 stretches over three lines.
    const std::string run =
        std::string(100, '.') + std::string(10, '_') + std::string(10, 'o') + std::string(10, 'x');
    EXPECT_EQ(DrawRunMap(MapOf(run)),
              kLegend + "1" + kClasses + "\n" +               //
                  "  0 MB  " + std::string(64, '.') + "\n" +  //
                  " 64 MB  " + std::string(36, '.') + std::string(10, '_') + std::string(10, 'o') +
                  std::string(8, 'x') + "\n" +  //
                  "128 MB  xx");
}

TEST(RunMapDrawing, LargeRunsShowTheirStretchSizeAndGroupedOffsets)
{
    // 2 MiB stretches, as a run of over 1 TiB has: 700 of them, the last line at 1,280 MB.
    const std::string drawing = DrawRunMap(MapOf(std::string(700, '.'), 2 * kMiB));
    EXPECT_EQ(drawing.substr(0, drawing.find('\n')), kLegend + "2" + kClasses);
    const std::string last = drawing.substr(drawing.rfind('\n') + 1);
    EXPECT_EQ(last, "1,280 MB  " + std::string(700 - 640, '.'));
    EXPECT_NE(drawing.find("\n    0 MB  " + std::string(64, '.') + "\n  128 MB  "),
              std::string::npos)
        << drawing;
}

TEST(RunMapDrawing, AFilesShortLastStretchKeepsTheOffsetsAndTheStretchSize)
{
    // TESTDATA.XXX of 64.5 MiB (its 65th stretch half long), then a numbered file of 63 MiB,
    // all intact: one range of 128 stretches. The second line's first stretch is the short one,
    // at 64 MB.
    CLossMap map;
    for (uint64_t i = 0; i < 64; ++i) map.Add(i * kMiB, kMiB, {});
    map.Add(64 * kMiB, kMiB / 2, {});
    for (uint64_t i = 0; i < 63; ++i) map.Add(64 * kMiB + kMiB / 2 + i * kMiB, kMiB, {});
    ASSERT_EQ(map.Ranges().size(), 1u);
    EXPECT_EQ(DrawRunMap(map), kLegend + "1" + kClasses + "\n" +  //
                                   " 0 MB  " + std::string(64, '.') + "\n" + "64 MB  " +
                                   std::string(64, '.'));
}

TEST(RunMapDrawing, AnEmptyMapDrawsNothing)
{
    EXPECT_EQ(DrawRunMap(CLossMap()), "");
}

// What --map says for each kind of end of a run.
TEST(RunMapLines, TheDrawingOrWhyThereIsNone)
{
    CFindingsUnderTest test;
    auto checked = std::make_shared<CCheckFindings>();
    checked->mapUsed = true;
    checked->map = MapOf("..__");
    test.m_checked = checked;
    auto written = std::make_shared<CWriteFindings>();
    test.m_written = written;

    EXPECT_EQ(MapLines(test.Written(), test.Checked(), {true, true, 4 * kMiB}),
              DrawRunMap(checked->map));

    // A map path may hold any byte: the reason is one plain line.
    checked->mapUsed = false;
    checked->mapReason = "TESTDATA.MAP is damaged (/media/a\nb)";
    EXPECT_EQ(MapLines(test.Written(), test.Checked(), {false, true, 0}),
              "No map of the run: TESTDATA.MAP is damaged (/media/a\\x0ab)");

    written->stoppedEarly = true;
    EXPECT_EQ(MapLines(test.Written(), test.Checked(), {true, false, 4 * kMiB}),
              "No map of the run: the write stopped at the first loss it proved, so nothing was "
              "read back. Compare the files written with --verify-only to map them.");

    // Written to the end but not compared (stopped, or failed): nothing to say.
    written->stoppedEarly = false;
    EXPECT_EQ(MapLines(test.Written(), test.Checked(), {true, false, 4 * kMiB}), "");
    // Findings of an earlier run do not count for one that did not get as far.
    checked->mapUsed = true;
    EXPECT_EQ(MapLines(test.Written(), test.Checked(), {false, false, 0}), "");
}

}  // namespace
