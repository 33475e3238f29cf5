// The run as a picture and a report: the speed along the run, the cells, the words for a seller,
// the SVG and the HTML report.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/htmlreport.h"
#include "report/runpicture.h"
#include "report/svgpicture.h"
#include "tests/support/lossmaps.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

// A map of 1 MiB stretches from (class, MiB) runs; a wrap by 6 GiB.
CLossMap MapOf(const std::vector<std::pair<StretchClass, uint64_t>>& runs)
{
    return testsupport::LossMapOf(runs, 6 * static_cast<int64_t>(kGiB));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". `what` must not be empty, as an empty string matches at every position.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(SpeedProfile, SharesAPieceThatCrossesStretchesByItsBytes)
{
    CSpeedProfile profile;
    // 8 MiB in 1 s, then 24 MiB in 1 s that fill the first stretch and half the second.
    profile.Add(0, 8 * kMiB, 1.0);
    // This piece runs from 8 to 24 MiB, across the stretch border at 16 MiB. Half its bytes lie on
    // each side, so each stretch is given 8 MiB and 0.5 s of it.
    profile.Add(8 * kMiB, 16 * kMiB, 1.0);
    const std::vector<CSpeedPoint> points = profile.Points();
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].start, 0u);
    EXPECT_EQ(points[0].bytes, 16 * kMiB);
    // 8 MiB at 8 MB/s and 8 MiB at 16 MB/s: 16 MiB in 1.5 s.
    EXPECT_NEAR(points[0].mbps, 16 / 1.5, 1e-9);
    EXPECT_EQ(points[1].start, kProfileStretchBytes);
    EXPECT_EQ(points[1].bytes, 8 * kMiB);
    // The second stretch got 8 MiB in 0.5 s, which is 16. The speeds count units of 1,048,576
    // bytes per second, not of a million.
    EXPECT_NEAR(points[1].mbps, 16.0, 1e-9);
    // A piece with no time or a time that is no number counts nowhere.
    profile.Add(0, kMiB, -1);
    // NaN compares false with everything, so a check for negative times alone would let it through
    // and spoil the stretch's sum.
    profile.Add(0, kMiB, std::nan(""));
    EXPECT_EQ(profile.Points()[0].bytes, 16 * kMiB);
}

TEST(SpeedProfile, RestoresWhatItStoresAndRefusesWhatItNeverStores)
{
    CSpeedProfile profile;
    profile.Add(0, 16 * kMiB, 0.5);          // 32 MB/s
    profile.Add(16 * kMiB, 16 * kMiB, 4.0);  // 4 MB/s: a fake past its flash
    // The last stretch is only partly filled; its 3 MiB must come back as they are, not rounded up
    // to a full stretch.
    profile.Add(32 * kMiB, 3 * kMiB, 0.1);
    CSpeedProfile restored;
    ASSERT_TRUE(restored.Restore(profile.Stored()));
    const std::vector<CSpeedPoint> points = restored.Points();
    ASSERT_EQ(points.size(), 3u);
    // Speeds are stored in tenths, so rounding may move a restored one by up to 0.05.
    EXPECT_NEAR(points[0].mbps, 32.0, 0.05);
    EXPECT_NEAR(points[1].mbps, 4.0, 0.05);
    EXPECT_EQ(points[2].bytes, 3 * kMiB);

    using Stored = std::vector<CSpeedProfile::CStored>;
    // Three ways to be out of range: more bytes than one stretch can hold, a speed above the
    // highest storable one, and one point too many. The last uses parentheses to make that many
    // zeroed points, where braces could be read as a list.
    for (const Stored& bad : {Stored{{10, kProfileStretchBytes + 1}},
                              Stored{{CSpeedProfile::kMostTenths + 1, 100}},
                              Stored(CSpeedProfile::kMaxPoints + 1)}) {
        CSpeedProfile profile2;
        // Filled first, so that the check for empty below proves a refused restore also drops what
        // the profile held before, rather than leaving old speeds in place.
        profile2.Add(0, kMiB, 1);
        EXPECT_FALSE(profile2.Restore(bad));
        EXPECT_TRUE(profile2.Empty());
    }
}

TEST(RunPicture, CellsShowWhereTheDriveLostData)
{
    // 6 GiB intact, then 2 GiB overwritten: a wrap at 6 GiB.
    const CLossMap map = MapOf({{StretchClass::Intact, 6 * 1024}, {StretchClass::Overwritten, 2 * 1024}});
    // The two null pointers stand for the write and the read speed, in that order; without them
    // the picture carries a note in place of a curve.
    const CRunPicture picture = BuildRunPicture(map, SummarizeLosses(map), 32 * kGiB, nullptr, nullptr);
    EXPECT_EQ(picture.testedBytes, 8 * kGiB);
    EXPECT_EQ(picture.cellBytes, 4 * kMiB);  // 8 GiB over at most 2,048 cells
    ASSERT_EQ(picture.cells.size(), 2048u);
    EXPECT_EQ(picture.cells[0].kind, StretchClass::Intact);
    // At 4 MiB per cell, 6 GiB is 6,144 MiB or 1,536 cells, so cell 1535 is the last intact one
    // and 1536 starts exactly at the wrap.
    EXPECT_EQ(picture.cells[1535].kind, StretchClass::Intact);
    EXPECT_EQ(picture.cells[1536].kind, StretchClass::Overwritten);
    EXPECT_EQ(picture.cells[1536].start, 6 * kGiB);
    EXPECT_EQ(picture.cells[2047].end, 8 * kGiB);
    EXPECT_EQ(picture.headline,
              "This drive claims 32 GB. Data written past 6.0 GB overwrote data written before "
              "it: it holds 6.0 GB.");
    EXPECT_EQ(picture.writeSpeedNote, "No write speed was recorded for this run.");
}

TEST(RunPicture, OneDamagedStretchStillShowsOnALargeRun)
{
    // 1 MiB changed among 20 GiB, 10 MiB per cell: the cell holding it is changed, and a cell
    // with more lost than changed bytes is lost.
    const CLossMap map = MapOf({{StretchClass::Intact, 5000},
                                {StretchClass::Changed, 1},
                                {StretchClass::Intact, 4999},
                                {StretchClass::Changed, 1},
                                {StretchClass::Lost, 2},
                                {StretchClass::Intact, 10477}});
    const CRunPicture picture = BuildRunPicture(map, SummarizeLosses(map), 20 * kGiB, nullptr, nullptr);
    EXPECT_EQ(picture.cellBytes, 10 * kMiB);
    ASSERT_EQ(picture.cells.size(), 2048u);
    for (size_t i = 0; i < picture.cells.size(); ++i) {
        // Damage wins over intact data however little there is: cell 500 has 1 MiB changed against
        // 9 intact. Between kinds of damage the larger share wins, so cell 1000 with 1 changed and
        // 2 lost is lost.
        const StretchClass expected = i == 500   ? StretchClass::Changed
                                      : i == 1000 ? StretchClass::Lost
                                                  : StretchClass::Intact;
        ASSERT_EQ(picture.cells[i].kind, expected) << "cell " << i;
    }
}

TEST(RunPicture, SmallRunsGetOneMebibytePerCell)
{
    // Five MiB would allow far smaller cells, but a cell never goes below 1 MiB here, so there are
    // five cells and not 2,048. Cell 3 is the first lost one.
    const CLossMap map = MapOf({{StretchClass::Intact, 3}, {StretchClass::Lost, 2}});
    const CRunPicture picture = BuildRunPicture(map, SummarizeLosses(map), 64 * kMiB, nullptr, nullptr);
    ASSERT_EQ(picture.cells.size(), 5u);
    EXPECT_EQ(picture.cellBytes, kMiB);
    EXPECT_EQ(picture.cells[3].kind, StretchClass::Lost);
    EXPECT_EQ(picture.scale, "One cell per 1 MB of the 5 MB tested.");
    // An empty map must give a picture with no cells and its own scale text, with no cell size
    // worked out from zero bytes.
    const CRunPicture none = BuildRunPicture(CLossMap{}, CLossSummary{}, 64 * kMiB, nullptr, nullptr);
    EXPECT_TRUE(none.cells.empty());
    EXPECT_EQ(none.scale, "Nothing was read back.");
}

TEST(RunPicture, HeadlineSaysWhatTheDriveClaimsAndHolds)
{
    struct Case {
        std::vector<std::pair<StretchClass, uint64_t>> runs;
        uint64_t claimed;
        std::string headline;
    };
    // The first case tests less than the drive claims, so its headline vouches only for the 700 MB
    // tested. In the last one intact data follows the changed stretch, so no capacity is given.
    // Its claim of 8 GiB and 500 MiB is 8.488 GiB, shown as 8.5.
    const std::vector<Case> cases = {
        {{{StretchClass::Intact, 700}}, 1 * kGiB,
         "This drive claims 1.0 GB. All 700 MB tested came back as written."},
        {{{StretchClass::Intact, 6 * 1024}, {StretchClass::Lost, 2 * 1024}}, 32 * kGiB,
         "This drive claims 32 GB. Data written past 6.0 GB was lost: it holds 6.0 GB."},
        {{{StretchClass::Intact, 100}, {StretchClass::Changed, 1}, {StretchClass::Intact, 100}},
         8 * kGiB + 500 * kMiB,
         "This drive claims 8.5 GB. 1 stretch of changed data at 100 MB: the drive is failing."},
    };
    for (const Case& test : cases) {
        const CLossMap map = MapOf(test.runs);
        EXPECT_EQ(SellerHeadline(SummarizeLosses(map), test.claimed), test.headline);
    }
}

// A write that stopped early: two files, 40 MiB and 24 MiB and 100 bytes, of 1 MiB stretches,
// with the stretches its samples read and found.
CWriteFindings EarlyStop(StretchClass found, uint64_t foundAt, uint64_t holds)
{
    CWriteFindings written;
    written.prints.stretchBytes = static_cast<uint32_t>(kMiB);
    written.prints.files.resize(2);
    written.prints.files[0].size = static_cast<uint32_t>(40 * kMiB);
    written.prints.files[1].number = 1;
    written.prints.files[1].size = static_cast<uint32_t>(24 * kMiB + 100);
    // The sizes must be set before this call, which lays the files one after the other and returns
    // the number of stretches: 40 for the first file and 25 for the second, whose last 100 bytes
    // take a stretch of their own.
    const uint64_t stretches = LayOutFiles(written.prints.files, written.prints.stretchBytes);
    // Zero means the stretch was not read; a sampled stretch holds its class plus one, so that no
    // class can be mistaken for unread.
    written.sampled.assign(stretches, 0);
    written.sampled[0] = 1 + static_cast<int>(StretchClass::Intact);
    written.sampled[32] = 1 + static_cast<int>(StretchClass::Intact);
    // Set after the two intact samples, so a finding at 32 MiB replaces the intact mark there.
    // foundAt must lie within the 65 stretches, as it is used as an index unchecked.
    written.sampled[foundAt / kMiB] = 1 + static_cast<int>(found);
    written.prints.writeSpeed.Add(0, 64 * kMiB, 2.0);
    written.stoppedEarly = true;
    written.earlyAt = foundAt;
    written.earlyFinding.kind = found;
    // Only overwritten data has a distance to tell, and here it equals the capacity at which the
    // drive wraps. For the other classes it stays 0.
    written.earlyFinding.shift =
        found == StretchClass::Overwritten ? static_cast<int64_t>(holds) : 0;
    written.holdsBytes = holds;
    return written;
}

TEST(RunPicture, AnEarlyStopShowsTheSamplesAndSaysWhyItStopped)
{
    // The sample fails at 50 MiB while the drive is said to hold 45 MiB, so the headline shows
    // which of the two it takes: the capacity, not the place of the sample.
    const CWriteFindings written = EarlyStop(StretchClass::Lost, 50 * kMiB, 45 * kMiB);
    const CRunPicture picture = BuildEarlyStopPicture(written, 32 * kGiB);
    // One cell per stretch, 40 and 25; the last one covers just 100 bytes.
    ASSERT_EQ(picture.cells.size(), 65u);
    EXPECT_EQ(picture.testedBytes, 64 * kMiB + 100);
    for (size_t i = 0; i < picture.cells.size(); ++i) {
        const bool sampled = i == 0 || i == 32 || i == 50;
        EXPECT_EQ(picture.cells[i].read, sampled) << "cell " << i;
        if (sampled) {
            EXPECT_EQ(picture.cells[i].kind, i == 50 ? StretchClass::Lost : StretchClass::Intact);
        }
    }
    EXPECT_EQ(picture.headline,
              "This drive claims 32 GB. Data written past 45 MB was lost: it holds 45 MB.");
    EXPECT_EQ(picture.note,
              "Copy stopped early, after 64 MB written: a sample read back proved the loss. Only "
              "samples were read back: grey cells were not read.");
    EXPECT_EQ(picture.scale, "One cell per 1 MB of the 64 MB written.");
    // The speed was recorded for 64 MiB, which is four profile stretches of 16 MiB. The odd 100
    // bytes have no speed.
    EXPECT_EQ(picture.writeSpeed.size(), 4u);
    EXPECT_TRUE(picture.readSpeed.empty());
    EXPECT_EQ(picture.readSpeedNote, "Copy read back only samples: there is no read speed.");

    const std::string svg = DrawRunSvg(picture);
    // 65 cells less the 3 sampled ones. These counts hold only while data-class is on cells alone:
    // a legend entry carrying it would be counted too.
    EXPECT_EQ(Count(svg, "data-class=\"unread\""), 62u);
    EXPECT_EQ(Count(svg, "data-class=\"lost\""), 1u);
    EXPECT_NE(svg.find(">not read back<"), std::string::npos) << "the grey has its legend";
    EXPECT_NE(svg.find(">Copy stopped early, after 64 MB"), std::string::npos);
}

TEST(RunPicture, AnEarlyStopsHeadlineSaysWhatTheSampleShowed)
{
    struct Case {
        StretchClass found;
        uint64_t at;
        uint64_t holds;
        std::string headline;
    };
    // The capacity and the place of the finding differ on purpose. In the first case data at 32
    // MiB was overwritten though the drive holds 60 MiB; in the second the extra 4,096 bytes
    // vanish in rounding. The changed case has a capacity of 0, which must not appear in the
    // headline.
    const Case cases[] = {
        {StretchClass::Overwritten, 32 * kMiB, 60 * kMiB,
         "This drive claims 8.0 GB. Data written past 60 MB overwrote data written before it: it "
         "holds 60 MB."},
        {StretchClass::Lost, 50 * kMiB, 50 * kMiB + 4096,
         "This drive claims 8.0 GB. Data written past 50 MB was lost: it holds 50 MB."},
        {StretchClass::Changed, 20 * kMiB, 0,
         "This drive claims 8.0 GB. 1 stretch of changed data at 20 MB: the drive is failing."},
    };
    for (const Case& c : cases) {
        const CRunPicture picture =
            BuildEarlyStopPicture(EarlyStop(c.found, c.at, c.holds), 8 * kGiB);
        EXPECT_EQ(picture.headline, c.headline);
        // With 65 stretches each cell is 1 MiB, so the position in MiB is the cell's index.
        EXPECT_EQ(picture.cells[c.at / kMiB].kind, c.found);
    }
}

TEST(RunSvg, DrawsEveryCellInItsClassAndBothCurves)
{
    const CLossMap map = MapOf({{StretchClass::Intact, 40}, {StretchClass::Lost, 24}});
    CSpeedProfile write;
    write.Add(0, 64 * kMiB, 2.0);
    // 64 MiB give 64 cells of 1 MiB, which makes the counts below equal to the MiB of each run.
    const CRunPicture picture = BuildRunPicture(map, SummarizeLosses(map), 128 * kMiB, &write, nullptr);
    const std::string svg = DrawRunSvg(picture);
    EXPECT_EQ(Count(svg, "data-class=\"intact\""), 40u);
    EXPECT_EQ(Count(svg, "data-class=\"lost\""), 24u);
    // Each speed curve is one path element, and a missing speed draws none and leaves a sentence
    // instead. A path used for anything else in the drawing would break this count.
    EXPECT_EQ(Count(svg, "<path "), 1u);  // the write curve; no read speed recorded
    EXPECT_NE(svg.find("No read speed was recorded for this run."), std::string::npos);
    EXPECT_NE(svg.find("This drive claims 128 MB. Data written past 40 MB was lost"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);
    EXPECT_EQ(Count(svg, "<svg "), 1u);
    EXPECT_EQ(Count(svg, "</svg>"), 1u);
}

TEST(RunSvg, XmlTextEscapesMarkupAndReplacesWhatIsNoText)
{
    // Every byte that is not valid UTF-8 gets its own replacement character (EF BF BD): the
    // overlong pair C0 AF gives two, and so does the cut sequence E2 82. The control characters
    // are replaced the same way. The last input needs its length of 9, as the NUL would end it
    // after "nul", and its expected text is split because "be" would be read as more hex digits of
    // the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFFmark", "bad\xEF\xBF\xBDmark"},
        {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(XmlText(in), out);
    }
}

TEST(HtmlReport, HoldsTheDriveTheVerdictTheRangesAndTheJsonWithNothingFetched)
{
    CReportInput input;
    // Markup characters in the name and model show that the report escapes these fields itself.
    input.drive.name = "E: (/media/<stick>)";
    input.drive.model = "Ultra & Co";
    input.drive.claimedBytes = 32 * kGiB;
    input.date = "2026-12-18 07:00 UTC";
    input.version = "1.0.0";
    input.verdictLines = {"Contents different !", "The first 40 MB of the 64 MB tested hold what was written."};
    input.map = MapOf({{StretchClass::Intact, 40}, {StretchClass::Lost, 24}});
    input.summary = SummarizeLosses(input.map);
    // Built from the same map and summary as the report's ranges, so the picture and the list
    // describe one run.
    input.picture = BuildRunPicture(input.map, input.summary, input.drive.claimedBytes, nullptr, nullptr);
    // The note would end the script element and start another if the JSON were embedded as it is.
    input.json = R"({"drive": "E:", "note": "</script><script>alert(1)</script>"})";
    const std::string html = FormatHtmlReport(input);

    EXPECT_NE(html.find("E: (/media/&lt;stick&gt;)"), std::string::npos);
    EXPECT_NE(html.find("Ultra &amp; Co"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"verdict\">Contents different !</p>"), std::string::npos);
    // The end of a range is exclusive: 40 intact MiB come first, then 24 lost ones, which gives 40
    // to 64.
    EXPECT_NE(html.find("<li>40 MB to 64 MB</li>"), std::string::npos);
    EXPECT_NE(html.find("32 GB (34,359,738,368 bytes)"), std::string::npos);
    // Nothing from the net: no source, link or stylesheet reference.
    for (const char* reference : {"src=", "href=", "url(", "@import", "<link"}) {
        EXPECT_EQ(html.find(reference), std::string::npos) << reference;
    }
    // The JSON cannot end its element early, and reads back the same (\u003c is '<').
    EXPECT_EQ(Count(html, "</script>"), 1u);
    const std::string open = "<script type=\"application/json\" id=\"run\">\n";
    const size_t start = html.find(open) + open.size();
    std::string embedded = html.substr(start, html.find("\n</script>") - start);
    // Undoes the escape, six characters back to one, to prove that nothing else in the JSON was
    // altered. Each pass removes one escape, so the search can start again from the front.
    for (size_t at = embedded.find("\\u003c"); at != std::string::npos; at = embedded.find("\\u003c")) {
        embedded.replace(at, 6, "<");
    }
    EXPECT_EQ(embedded, input.json);
}

TEST(HtmlReport, WhatTheStickSaysOfItselfIsCleanedBeforeItIsShown)
{
    const std::string longer(100, 'x');
    // Unlike XmlText, this drops bad bytes without leaving a replacement character, and a dropped
    // line break or tab leaves no space. The text of 100 characters is cut to kMaxDriveText.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SanDisk ", "SanDisk"},               // SCSI pads its fields
        {"  Ultra   Fit  ", "Ultra Fit"},      // runs of spaces are one
        {"4C53\n0001\t17\x07", "4C53000117"},  // control characters dropped
        {"bad\xFF\xC0name", "badname"},        // not UTF-8: dropped
        {"Gro\xC3\x9F", "Gro\xC3\x9F"},        // UTF-8 stays
        {longer, std::string(kMaxDriveText, 'x')},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(CleanDriveText(raw), shown) << raw;
    }
}

TEST(HtmlReport, ShowsTheDevicesSizeWithTheFilesystemsBesideIt)
{
    CReportInput input;
    // Two steps share the work: cleaning drops the escape character but keeps the printable "[31m"
    // and the tags, and the report then escapes the tags.
    input.drive.vendor = CleanDriveText("Evil<script>\x1b[31m");
    // Set without cleaning, to show that both kinds of quote are escaped when the report is
    // written.
    input.drive.serial = "S\"1'2";
    input.drive.filesystem = "vfat";
    input.drive.claimedBytes = 32 * kGiB;
    // Smaller than the claimed size, so that the two rows can only match if each shows its own
    // figure.
    input.drive.filesystemBytes = 31 * kGiB;
    input.json = "{}";
    const std::string html = FormatHtmlReport(input);
    EXPECT_NE(html.find("<th>Vendor</th><td>Evil&lt;script&gt;[31m</td>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("<th>Serial number</th><td>S&quot;1&#39;2</td>"), std::string::npos);
    EXPECT_NE(html.find("<th>Claimed capacity</th><td>32 GB (34,359,738,368 bytes)</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<th>File system</th><td>vfat, 31 GB (33,285,996,544 bytes)</td>"),
              std::string::npos);
    EXPECT_EQ(html.find("<th>Model</th>"), std::string::npos) << "no row for what is not told";
}

TEST(HtmlReport, ListsAtMostSoManyRangesOfAClass)
{
    std::vector<std::pair<StretchClass, uint64_t>> runs;
    // The intact pairs keep the changed stretches apart; side by side they would be one range.
    // This makes five ranges more than the report lists.
    for (size_t i = 0; i < kMaxReportRanges + 5; ++i) {
        runs.push_back({StretchClass::Intact, 2});
        runs.push_back({StretchClass::Changed, 1});
    }
    CReportInput input;
    input.map = MapOf(runs);
    input.summary = SummarizeLosses(input.map);
    input.picture = BuildRunPicture(input.map, input.summary, kGiB, nullptr, nullptr);
    input.json = "{}";
    const std::string html = FormatHtmlReport(input);
    // The listed ranges plus one line for the rest. The exact count also shows that the intact
    // ranges get no list items.
    EXPECT_EQ(Count(html, "<li>"), kMaxReportRanges + 1);
    EXPECT_NE(html.find("<li>and 5 more</li>"), std::string::npos);
}

}  // namespace
