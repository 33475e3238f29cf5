// Where a shrunk drive's partition ends, which filesystem it gets, and which labels are taken.
#include <gtest/gtest.h>

#include <string>

#include "shrink/shrinkplan.h"

namespace {

constexpr uint64_t kMiB = kShrinkMiB;
constexpr uint64_t kGiB = 1024 * kMiB;

struct PlanCase {
    const char* name;
    CUsableSize usable;
    uint64_t claimed;
    ShrinkFilesystem wanted;
    uint64_t end;  // 0: refused
    ShrinkFilesystem filesystem;
    uint8_t type;
    const char* problem;  // part of the refusal
};

void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShrinkPlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(ShrinkPlanTest, EndsAMarginBelowTheUsableSizeOnAWholeMiB)
{
    const PlanCase& c = GetParam();
    CShrinkPlan plan;
    const std::string problem = PlanShrink(c.usable, c.claimed, c.wanted, &plan);
    if (c.end == 0) {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_NE(problem.find("Nothing was written"), std::string::npos) << problem;
        return;
    }
    ASSERT_EQ(problem, "");
    EXPECT_EQ(plan.startBytes, kMiB);
    EXPECT_EQ(plan.endBytes, c.end);
    EXPECT_EQ(plan.endBytes % kMiB, 0u);
    EXPECT_LE(plan.endBytes + plan.marginBytes, c.usable.bytes);
    EXPECT_EQ(plan.filesystem, c.filesystem);
    EXPECT_EQ(plan.typeCode, c.type);
}

// Sizes of no whole MiB, as a probe finds them.
const PlanCase kPlanCases[] = {
    // 4 MiB at least below 700.3 MiB, then down to 696 MiB.
    {"given_size", {700 * kMiB + 300 * 1024, 0, 0}, 2000 * kMiB, ShrinkFilesystem::Auto,
     696 * kMiB, ShrinkFilesystem::Fat32, 0x0c, nullptr},
    // The probe's bracket (6.5 MiB) wider than the least margin: that much below.
    {"probe_resolution", {5980 * kMiB + 12345, 6 * kMiB + 512 * 1024, 0}, 32 * kGiB,
     ShrinkFilesystem::Auto, 5973 * kMiB, ShrinkFilesystem::Fat32, 0x0c, nullptr},
    // A cache of 256 MiB comes off as well.
    {"cache", {1100 * kMiB, 2 * kMiB, 256 * kMiB}, 3000 * kMiB, ShrinkFilesystem::Auto,
     840 * kMiB, ShrinkFilesystem::Fat32, 0x0c, nullptr},
    // exFAT above 32 GB, and when asked for.
    {"exfat_above_32_GB", {40 * kGiB, 0, 0}, 64 * kGiB, ShrinkFilesystem::Auto,
     40 * kGiB - 4 * kMiB, ShrinkFilesystem::ExFat, 0x07, nullptr},
    {"fat32_at_32_GB", {32 * kGiB + 5 * kMiB, 0, 0}, 64 * kGiB, ShrinkFilesystem::Auto,
     32 * kGiB + kMiB, ShrinkFilesystem::Fat32, 0x0c, nullptr},
    {"exfat_asked_for", {500 * kMiB, 0, 0}, 2000 * kMiB, ShrinkFilesystem::ExFat, 496 * kMiB,
     ShrinkFilesystem::ExFat, 0x07, nullptr},
    // An MBR partition ends by 2 TiB, whatever the drive holds.
    {"mbr_limit", {3000 * kGiB, 0, 0}, 4000 * kGiB, ShrinkFilesystem::Auto,
     kShrinkMbrLimitBytes / kMiB * kMiB, ShrinkFilesystem::ExFat, 0x07, nullptr},
    // The whole claim given is taken, less the margin.
    {"whole_claim", {2000 * kMiB, 0, 0}, 2000 * kMiB, ShrinkFilesystem::Auto, 1996 * kMiB,
     ShrinkFilesystem::Fat32, 0x0c, nullptr},
    {"above_the_claim", {2000 * kMiB + 1, 0, 0}, 2000 * kMiB, ShrinkFilesystem::Auto, 0,
     ShrinkFilesystem::Fat32, 0, "more than the drive claims"},
    {"under_the_minimum", {31 * kMiB, 0, 0}, 2000 * kMiB, ShrinkFilesystem::Auto, 0,
     ShrinkFilesystem::Fat32, 0, "under the smallest partition"},
    // Over the minimum, but not once the cache and the margin are off.
    {"no_room_below_the_margin", {100 * kMiB, 0, 64 * kMiB}, 2000 * kMiB,
     ShrinkFilesystem::Auto, 0, ShrinkFilesystem::Fat32, 0, "no room"},
};

INSTANTIATE_TEST_SUITE_P(Sizes, ShrinkPlanTest, testing::ValuesIn(kPlanCases),
                         [](const testing::TestParamInfo<PlanCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ShrinkLabel, TakesWhatEverySystemReadsTheSame)
{
    struct Case {
        const char* label;
        ShrinkFilesystem filesystem;
        const char* problem;  // nullptr: taken
    };
    const Case cases[] = {
        {"", ShrinkFilesystem::Fat32, nullptr},
        {"BACKUP_2024", ShrinkFilesystem::Fat32, nullptr},
        {"My Stick-1", ShrinkFilesystem::Fat32, nullptr},
        {"BACKUP_20245", ShrinkFilesystem::Fat32, "at most 11"},
        {"BACKUP_20245", ShrinkFilesystem::ExFat, nullptr},
        {"PHOTOS_OF_2024X", ShrinkFilesystem::Auto, nullptr},
        {"PHOTOS_OF_2024XY", ShrinkFilesystem::ExFat, "at most 15"},
        {"PHOTOS_OF_2024XY", ShrinkFilesystem::Auto, "at most 15"},
        {"a/b", ShrinkFilesystem::ExFat, "other than letters"},
        {"DISK*", ShrinkFilesystem::Fat32, "other than letters"},
        {"caf\xc3\xa9", ShrinkFilesystem::ExFat, "other than letters"},
        {"TAB\tX", ShrinkFilesystem::Fat32, "other than letters"},
        {" STICK", ShrinkFilesystem::Fat32, "space"},
    };
    for (const Case& c : cases) {
        const std::string problem = LabelProblem(c.label, c.filesystem);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, "") << c.label;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.label << ": " << problem;
        }
    }
    EXPECT_EQ(FilesystemLabel("My Stick-1", ShrinkFilesystem::Fat32), "MY STICK-1");
    EXPECT_EQ(FilesystemLabel("My Stick-1", ShrinkFilesystem::ExFat), "My Stick-1");
}

}  // namespace
