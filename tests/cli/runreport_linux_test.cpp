// The findings' fields of tallyvane-check's JSON, from findings made by hand, as python3's json
// module reads them (Linux: the reader is a python3 of this machine).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "captest/runfindings.h"
#include "cli/runreport.h"
#include "tests/cli/findingsoutcomes.h"
#include "tests/support/pythonjson.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1 << 30;

// Each field of the entry as python3 reads it, written back as compact JSON: key -> value.
std::map<std::string, std::string> Fields(const CFindingsUnderTest& test,
                                          const CRunOutcome& outcome)
{
    const std::string document = "{\"verdict\": \"kept\"" +
                                 FindingsJsonFields(test.Written(), test.Checked(), outcome) + "}";
    const std::string printed = testsupport::PythonReads(
        document, "for k in d: print(k, json.dumps(d[k], separators=(\",\", \":\")))");
    std::map<std::string, std::string> fields;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        fields[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    EXPECT_EQ(fields.count("invalid:"), 0u) << document;
    EXPECT_EQ(fields["verdict"], "\"kept\"") << "the entry's own fields stay";
    return fields;
}

// Every field is in every entry, null where the run does not tell.
const char* const kFields[] = {
    "stopped_early", "early_line",        "map_used",          "map_source",
    "map_reason",    "drive_map_problem", "cache_map_problem", "tested_bytes",
    "intact_bytes",  "usable_bytes",      "wrap_period_bytes", "losses",
    "write_speed",   "read_speed",        "lost_write",
};

void ExpectFields(const std::map<std::string, std::string>& fields,
                  const std::map<std::string, std::string>& expected)
{
    for (const char* name : kFields) {
        SCOPED_TRACE(name);
        ASSERT_EQ(fields.count(name), 1u);
        const auto it = expected.find(name);
        EXPECT_EQ(fields.at(name), it == expected.end() ? "null" : it->second);
    }
}

CRunSpeed Speed(double average, double slowest)
{
    CRunSpeed speed;
    speed.bytes = 1;
    speed.seconds = 1;
    speed.averageMBps = average;
    speed.slowestMBps = slowest;
    return speed;
}

// A drive that keeps 1 GiB and wraps, 3 GiB written and read back: the first GiB intact, the
// next overwritten by the third, whose data came back; a lost stretch and a changed one inside.
TEST(RunFindingsJson, ACheckWithAMapCarriesTheLossesAndTheUsableSize)
{
    CFindingsUnderTest test;
    auto checked = std::make_shared<CCheckFindings>();
    CLossMap& map = checked->map;
    const CStretchFinding intact;
    const CStretchFinding lost{StretchClass::Lost, 0, 0};
    const CStretchFinding overwritten{StretchClass::Overwritten, 0, int64_t{kGiB}};
    const CStretchFinding changed{StretchClass::Changed, 0, 0};
    for (uint64_t at = 0; at < 3 * kGiB; at += kMiB) {
        const CStretchFinding& finding = at < kGiB               ? intact
                                         : at == kGiB + 5 * kMiB ? lost
                                         : at == kGiB + 9 * kMiB ? changed
                                         : at < 2 * kGiB         ? overwritten
                                                                 : intact;
        map.Add(at, kMiB, finding);
    }
    checked->mapUsed = true;
    checked->mapSource = "cache";
    checked->summary = SummarizeLosses(map);
    checked->speed = Speed(31.24, 12.5);
    test.m_checked = checked;
    auto written = std::make_shared<CWriteFindings>();
    written->speed = Speed(28.4, 9.75);
    written->driveMapProblem = "Could not write TESTDATA.MAP: No space left on device";
    test.m_written = written;

    const auto fields = Fields(test, {true, true, 3 * kGiB});
    const std::string start = std::to_string(kGiB);
    ExpectFields(
        fields,
        {{"stopped_early", "false"},
         {"map_used", "true"},
         {"map_source", "\"cache\""},
         {"drive_map_problem", "\"Could not write TESTDATA.MAP: No space left on device\""},
         {"tested_bytes", std::to_string(3 * kGiB)},
         {"intact_bytes", std::to_string(2 * kGiB)},
         {"usable_bytes", std::to_string(checked->summary.usableBytes)},
         {"wrap_period_bytes", std::to_string(kGiB)},
         {"losses", "{\"lost\":[{\"start\":" + std::to_string(kGiB + 5 * kMiB) + ",\"end\":" +
                        std::to_string(kGiB + 6 * kMiB) + "}],\"overwritten\":[{\"start\":" +
                        start + ",\"end\":" + std::to_string(kGiB + 5 * kMiB) +
                        "},{\"start\":" + std::to_string(kGiB + 6 * kMiB) +
                        ",\"end\":" + std::to_string(kGiB + 9 * kMiB) + "},{\"start\":" +
                        std::to_string(kGiB + 10 * kMiB) + ",\"end\":" + std::to_string(2 * kGiB) +
                        "}],\"changed\":[{\"start\":" + std::to_string(kGiB + 9 * kMiB) +
                        ",\"end\":" + std::to_string(kGiB + 10 * kMiB) + "}]}"},
         {"write_speed", "{\"average_mb_per_s\":28.4,\"slowest_mb_per_s\":9.75}"},
         {"read_speed", "{\"average_mb_per_s\":31.24,\"slowest_mb_per_s\":12.5}"}});
    EXPECT_LE(checked->summary.usableBytes, kGiB) << "the wrap period bounds what is usable";
}

// A file the drive lost after the Copy that left it whole ended: its line, for scripts too.
TEST(RunFindingsJson, AWriteTheDriveLostCarriesItsLine)
{
    CFindingsUnderTest test;
    auto checked = std::make_shared<CCheckFindings>();
    checked->mapReason = "no map";
    checked->lost = LostWrite::Gone;
    checked->lostName = "TESTDATA.002";
    test.m_checked = checked;
    test.m_testFileSize = kGiB;
    test.m_testResults = {{"TESTDATA.XXX", kGiB, true, false}, {"TESTDATA.001", 0, false, true}};
    ExpectFields(Fields(test, {false, true, 0}),
                 {{"stopped_early", "false"},
                  {"map_used", "false"},
                  {"map_reason", "\"no map\""},
                  {"lost_write",
                   "\"TESTDATA.002 is gone, though Copy wrote it whole: the drive lost data "
                   "written to it. Some fake drives keep the newest writes in their own memory "
                   "and lose them when unplugged.\""},
                  {"tested_bytes", std::to_string(kGiB)},
                  {"intact_bytes", std::to_string(kGiB)}});
}

// Without a map the files tell what came back intact, and the usable size only when all did.
TEST(RunFindingsJson, ACheckWithoutAMapSaysWhyAndCountsTheFiles)
{
    CFindingsUnderTest test;
    auto checked = std::make_shared<CCheckFindings>();
    checked->mapReason = "TESTDATA.MAP is of other test files";
    test.m_checked = checked;
    test.m_testFileSize = 5 * kGiB;
    test.m_testResults = {{"TESTDATA.XXX", 4 * kGiB, true, false},
                          {"TESTDATA.001", kGiB, false, false}};
    ExpectFields(Fields(test, {false, true, 0}),
                 {{"stopped_early", "false"},
                  {"map_used", "false"},
                  {"map_reason", "\"TESTDATA.MAP is of other test files\""},
                  {"tested_bytes", std::to_string(5 * kGiB)},
                  {"intact_bytes", std::to_string(4 * kGiB)}});

    test.m_testResults[1].intact = true;
    const auto fields = Fields(test, {false, true, 0});
    EXPECT_EQ(fields.at("intact_bytes"), std::to_string(5 * kGiB));
    EXPECT_EQ(fields.at("usable_bytes"), std::to_string(5 * kGiB));
}

// A write that stopped at its first proven loss: no check, and what the sample showed.
TEST(RunFindingsJson, AnEarlyStopCarriesItsLineAndWhatTheDriveHolds)
{
    CFindingsUnderTest test;
    auto written = std::make_shared<CWriteFindings>();
    written->stoppedEarly = true;
    written->earlyAt = 1100 * kMiB;
    written->earlyFinding = {StretchClass::Overwritten, 0, -int64_t{1000 * kMiB}};
    written->holdsBytes = 1000 * kMiB;
    written->earlyLine =
        "Data written at 1,100 MB came back as data written earlier: the drive "
        "wraps. It holds about 1.0 GB, not 6.0 GB.";
    written->speed = Speed(20, 10);
    test.m_written = written;
    // A check of an earlier run, left in the state: not this run's.
    auto checked = std::make_shared<CCheckFindings>();
    checked->mapUsed = true;
    test.m_checked = checked;

    ExpectFields(Fields(test, {true, false, 1200 * kMiB}),
                 {{"stopped_early", "true"},
                  {"early_line", "\"" + written->earlyLine + "\""},
                  {"map_used", "false"},
                  {"tested_bytes", std::to_string(1200 * kMiB)},
                  {"usable_bytes", std::to_string(1000 * kMiB)},
                  {"wrap_period_bytes", std::to_string(1000 * kMiB)},
                  {"write_speed", "{\"average_mb_per_s\":20.0,\"slowest_mb_per_s\":10.0}"}});

    // A drive that drops data has no wrap period.
    written->earlyFinding = {StretchClass::Lost, 0, 0};
    EXPECT_EQ(Fields(test, {true, false, 1200 * kMiB}).at("wrap_period_bytes"), "null");
}

// A write that ran to its end and was not compared (--write-only), and a run that got nowhere.
TEST(RunFindingsJson, WithoutACheckOnlyTheWriteIsTold)
{
    CFindingsUnderTest test;
    auto written = std::make_shared<CWriteFindings>();
    written->speed = Speed(28.4, 9.75);
    written->cacheMapProblem = "no cache folder";
    test.m_written = written;
    ExpectFields(Fields(test, {true, false, 3 * kGiB}),
                 {{"stopped_early", "false"},
                  {"map_used", "false"},
                  {"cache_map_problem", "\"no cache folder\""},
                  {"write_speed", "{\"average_mb_per_s\":28.4,\"slowest_mb_per_s\":9.75}"}});
    ExpectFields(Fields(test, {false, false, 0}),
                 {{"stopped_early", "false"}, {"map_used", "false"}});
}

}  // namespace
