// The capacity test's writer and verifier on temporary folders, driven directly through a
// recording sink.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/captest_support.h"

namespace {

// Free space giving a test size of 10 full blocks and a 5,248-byte tail (332,928 bytes).
constexpr uint64_t kTenBlocksFree = 370000;
constexpr uint32_t kTenBlocksSize = 332928;
constexpr uint32_t kTenBlocksTail = 5248;

TEST(CapacityTestSize, NineTenthsOfFreeSpaceRoundedTo256AndClampedTo32Bits)
{
    struct Case {
        uint64_t freeToCaller;
        uint32_t testSize;
    };
    const Case cases[] = {
        {0, 0},
        {255, 0},
        {36608, 32947},  // the smallest free space that gives a full block
        {123456789, 111111091},
        {1000000123, 900000000},   // the 123 bytes above the multiple of 256 go first
        {4772186111, 4294967270},  // the last free space whose nine tenths fit in 32 bits
        {4772186112, 4294967295},  // would wrap to 204
        {8589934592, 4294967295},  // would wrap to 3,435,973,836
        {UINT64_MAX, 4294967295},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeTestSize(c.freeToCaller), c.testSize) << "free " << c.freeToCaller;
    }
}

TEST(CapacityTestPlan, NineTenthsOverFilesOfAtMostFourGiB)
{
    constexpr uint32_t kMax = 4294967295u;
    constexpr uint64_t kGiB = 1ull << 30;
    struct Case {
        const char* what;
        uint64_t freeToCaller;
        size_t files;
        uint32_t first;
        uint32_t second;  // the first numbered file, when there is one
        uint32_t last;
    };
    const Case cases[] = {
        {"small drive", 123456789, 1, 111111091, 0, 111111091},
        {"last one-file size", 4772186111, 1, 4294967270u, 0, 4294967270u},
        // Nine tenths are 205 bytes over the limit: a remainder under one block is left out.
        {"just over the limit", 4772186112, 1, kMax, 0, kMax},
        {"10 MiB over the limit", 4782671872, 2, kMax, 9437389, 9437389},
        {"8 GiB", 8 * kGiB, 5, kMax, 1073741824, 214748365},
        {"64 GiB", 64 * kGiB, 55, kMax, 1073741824, 644245095},
        // 1,839 GiB would need 1,840 numbered files: 999 files of one larger size instead.
        {"2 TiB", 2048 * kGiB, 1000, kMax, 1976802765, 1976802765},
        // Past about 4 TiB the plan stops at 999 numbered files of the largest size.
        {"8 TiB", 8192 * kGiB, 1000, kMax, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> plan = PlanTestFiles(c.freeToCaller);
        ASSERT_EQ(plan.size(), c.files);
        EXPECT_EQ(plan.front(), c.first);
        EXPECT_EQ(plan.back(), c.last);
        if (plan.size() > 1) {
            EXPECT_EQ(plan[1], c.second);
        }
        uint64_t total = 0;
        for (uint32_t size : plan) {
            total += size;
            EXPECT_GE(size, kBlockSize);
        }
        // Never more than nine tenths, and below the 4 TiB cap never a block less.
        const uint64_t nineTenths = ((c.freeToCaller - c.freeToCaller % 256) * 9) / 10;
        EXPECT_LE(total, nineTenths);
        if (c.freeToCaller < 4096 * kGiB) {
            EXPECT_LT(nineTenths - total, std::max<uint64_t>(kBlockSize, 999));
        }
    }
}

// --limit: the plan of an 8 GiB drive (TESTDATA.XXX of 4 GiB - 1, three of 1 GiB, one of
// 204.8 MiB) cut to the first SIZE bytes.
TEST(CapacityTestPlan, ALimitCutsThePlanToItsFirstBytes)
{
    constexpr uint32_t kMax = 4294967295u;
    constexpr uint32_t kGiB = 1u << 30;
    const std::vector<uint32_t> plan = PlanTestFiles(8ull << 30);
    ASSERT_EQ(plan, (std::vector<uint32_t>{kMax, kGiB, kGiB, kGiB, 214748365}));
    struct Case {
        const char* what;
        uint64_t limit;
        std::vector<uint32_t> files;
    };
    const Case cases[] = {
        {"no limit", 0, plan},
        {"above the plan", 1ull << 40, plan},
        {"inside the first file", 500u << 20, {500u << 20}},
        {"one block", kBlockSize, {kBlockSize}},
        // Under a block: a first file the Copy command refuses, never an empty plan.
        {"under a block", 1000, {1000}},
        {"the first file exactly", kMax, {kMax}},
        // 4 GiB: one byte past the first file, no numbered file of one byte.
        {"a remainder under a block", 4ull << 30, {kMax}},
        {"one block into the next file", 4ull * kGiB - 1 + kBlockSize, {kMax, kBlockSize}},
        {"inside a numbered file", 5ull * kGiB + 100000, {kMax, kGiB, 100001}},
        {"at a file's end", 6ull * kGiB - 1, {kMax, kGiB, kGiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LimitTestPlan(plan, c.limit), c.files);
    }
}

TEST(CapacityTestPlan, FileNamesAndPathsKeepThreeDigits)
{
    EXPECT_EQ(TestFileName(0), "TESTDATA.XXX");
    EXPECT_EQ(TestFileName(1), "TESTDATA.001");
    EXPECT_EQ(TestFileName(42), "TESTDATA.042");
    EXPECT_EQ(TestFileName(999), "TESTDATA.999");
    EXPECT_EQ(TestFilePath("/media/ana/STICK/TESTDATA.XXX", 7), "/media/ana/STICK/TESTDATA.007");
    EXPECT_EQ(TestFilePath("/TESTDATA.XXX", 12), "/TESTDATA.012");
    // No folder: no numbered names.
    EXPECT_EQ(TestFilePath("TESTDATA.XXX", 3), "TESTDATA.XXX");
#if defined(_WIN32)
    EXPECT_EQ(TestFilePath("E:\\TESTDATA.XXX", 3), "E:\\TESTDATA.003");
    EXPECT_EQ(TestFilePath("E:\\TESTS\\TESTDATA.XXX", 998), "E:\\TESTS\\TESTDATA.998");
#else
    // A backslash is part of a name on Linux.
    EXPECT_EQ(TestFilePath("E:\\TESTDATA.XXX", 3), "E:\\TESTDATA.XXX");
#endif
}

TEST(CapacityTestText, IntactLineAndProgress)
{
    const std::vector<CTestFileResult> results = {
        {"TESTDATA.XXX", 4294967295u, true},
        {"TESTDATA.001", 1073741824, true},
        {"TESTDATA.002", 1073741824, false},
        {"TESTDATA.003", 536870912, false},
    };
    EXPECT_EQ(FormatIntactLine(results),
              "Intact: 2 of 4 files, 5,120.00 MB of 6,656.00 MB. First difference in "
              "TESTDATA.002.");
    // A file that is not intact never leaves the two figures alike, however small it is.
    struct IntactCase {
        std::vector<CTestFileResult> results;
        const char* line;
    };
    CTestFileResult missing{"TESTDATA.001", 0, false};
    missing.missing = true;
    const IntactCase intactCases[] = {
        {{{"TESTDATA.XXX", 4000000, true}, {"TESTDATA.001", 100, false}},
         "Intact: 1 of 2 files, 3.81 MB of 3.82 MB. First difference in TESTDATA.001."},
        {{{"TESTDATA.XXX", 4000000, true}, {"TESTDATA.001", 4000000, true}},
         "Intact: 2 of 2 files, 7.63 MB of 7.63 MB."},
        {{{"TESTDATA.XXX", 1048576, true}, missing, {"TESTDATA.002", 1048576, false}},
         "Intact: 1 of 3 files, 1.00 MB of 2.00 MB. TESTDATA.001 is missing."},
    };
    for (const IntactCase& c : intactCases) {
        EXPECT_EQ(FormatIntactLine(c.results), c.line);
    }

    struct Case {
        int percent;
        uint64_t done;
        uint64_t total;
        double seconds;
        const char* text;
    };
    constexpr uint64_t kMiB = 1 << 20;
    const Case cases[] = {
        {0, 0, 100 * kMiB, 0.0, "0%"},
        {5, 5 * kMiB, 100 * kMiB, 0.5, "5%"},  // under a second: no speed yet
        {10, 10 * kMiB, 100 * kMiB, 1.0, "10% - 10.0 MB/s - 10 s left"},
        // 28.4 MB/s for 37 s, and 800 s of that speed to go.
        {4, 10508 * kMiB / 10, 237708 * kMiB / 10, 37.0, "4% - 28.4 MB/s - 14 min left"},
        {1, 1000 * kMiB, 100000 * kMiB, 50.0, "1% - 20.0 MB/s - 1 h 22 min left"},
        {100, 100 * kMiB, 100 * kMiB, 4.0, "100% - 25.0 MB/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatRunProgress(c.percent, c.done, c.total, c.seconds), c.text);
    }
}

TEST(CapacityTestText, VerdictAndPath)
{
    EXPECT_EQ(FormatCompareOk(104857600), "Compare OK (100.00 MB)");
    EXPECT_EQ(FormatCompareOk(900000000), "Compare OK (858.31 MB)");
    EXPECT_EQ(FormatCompareOk(4294967295u), "Compare OK (4096.00 MB)");
    EXPECT_EQ(FormatTestFilePath(0), "A:\\TESTDATA.XXX");
    EXPECT_EQ(FormatTestFilePath(4), "E:\\TESTDATA.XXX");
}

// The verdict's texts from what the check and the last write found: the speed under "Compare
// OK", the write's only when the write made these very files; the map's lines under "Contents
// different !"; and the sentence of a write that stopped at a loss.
TEST(CapacityTestText, VerdictLinesFromTheFindings)
{
    const uint8_t header[16] = {1, 2, 3};
    const auto checkedWith = [&](double readMBps, bool mapUsed) {
        auto checked = std::make_shared<CCheckFindings>();
        checked->speed.averageMBps = readMBps;
        checked->headerRead = true;
        std::memcpy(checked->header, header, 16);
        checked->mapUsed = mapUsed;
        // A fake that keeps the first 19 MiB of 64 and overwrites the rest.
        checked->summary.kind = FailureKind::Fake;
        checked->summary.testedBytes = 64 << 20;
        checked->summary.usableBytes = 19 << 20;
        checked->summary.overwrittenBytes = 45 << 20;
        checked->summary.lostPastUsable = false;
        checked->summary.wrapPeriod = 19 << 20;
        return checked;
    };
    const auto writtenWith = [&](double writeMBps, uint8_t firstByte) {
        auto written = std::make_shared<CWriteFindings>();
        written->speed.averageMBps = writeMBps;
        written->prints.files.resize(1);
        std::memcpy(written->prints.files[0].header, header, 16);
        written->prints.files[0].header[0] = firstByte;
        return written;
    };
    const std::vector<CTestFileResult> intactTwo = {{"TESTDATA.XXX", 1048576, true},
                                                    {"TESTDATA.001", 1048576, true}};
    const std::vector<CTestFileResult> differentTwo = {{"TESTDATA.XXX", 1048576, true},
                                                       {"TESTDATA.001", 1048576, false}};
    struct Case {
        const char* what;
        std::vector<CTestFileResult> results;
        std::shared_ptr<CCheckFindings> checked;
        std::shared_ptr<CWriteFindings> written;
        bool fromMemory;
        const char* text;
        const char* caption;
        bool namesUsableSize;  // a fake's usable part, which a smaller partition can serve
    };
    const Case cases[] = {
        {"read only: no write in this process", intactTwo, checkedWith(31.24, false), nullptr,
         false,
         "Compare OK (2.00 MB)\nAverage speed: read 31.2 MB/s.\nAll 2.00 MB of the test came back "
         "as written: the drive holds what it offered.",
         "Message", false},
        {"the write of these files", intactTwo, checkedWith(31.2, false), writtenWith(28.38, 1),
         false,
         "Compare OK (2.00 MB)\nAverage speed: write 28.4 MB/s, read 31.2 MB/s.\nAll 2.00 MB of "
         "the test came back as written: the drive holds what it offered.",
         "Message", false},
        {"a write of other files", intactTwo, checkedWith(31.2, false), writtenWith(28.4, 9), false,
         "Compare OK (2.00 MB)\nAverage speed: read 31.2 MB/s.\nAll 2.00 MB of the test came back "
         "as written: the drive holds what it offered.",
         "Message", false},
        {"perhaps from memory", intactTwo, checkedWith(1500, false), writtenWith(28.4, 1), true,
         "Compare OK (2.00 MB)\nAverage speed: write 28.4 MB/s, read 1500.0 MB/s.\nThe data may "
         "have come from the system's memory, not from the drive. Unplug the drive, plug it in "
         "again, and Compare once more.",
         "Warning", false},
        {"nothing timed", intactTwo, nullptr, nullptr, false,
         "Compare OK (2.00 MB)\nAll 2.00 MB of the test came back as written: the drive holds what "
         "it offered.",
         "Message", false},
        {"different, with a map", differentTwo, checkedWith(31.2, true), nullptr, false,
         "Contents different !\nThe first 19 MB of the 64 MB tested hold what was written; data "
         "written past them wrapped onto the start: a fake drive.\nIntact: 1 of 2 files, 1.00 MB "
         "of 2.00 MB. First difference in TESTDATA.001.\nWhat to do: return the drive. As it is, "
         "files stored past its first 19 MB are lost; it can serve only for less, in a partition "
         "no larger than that.",
         "Warning", true},
        {"different, with a map, one file",
         {differentTwo[1]},
         checkedWith(31.2, true),
         nullptr,
         false,
         "Contents different !\nThe first 19 MB of the 64 MB tested hold what was written; data "
         "written past them wrapped onto the start: a fake drive.\nWhat to do: return the drive. "
         "As it is, files stored past its first 19 MB are lost; it can serve only for less, in a "
         "partition no larger than that.",
         "Warning", true},
        {"different, without a map", differentTwo, checkedWith(31.2, false), nullptr, false,
         "Contents different !\nIntact: 1 of 2 files, 1.00 MB of 2.00 MB. First difference in "
         "TESTDATA.001.\nWhat to do: do not trust this drive with your data; return it.",
         "Warning", false},
    };
    for (const Case& c : cases) {
        auto state = std::make_unique<CCapacityRig>();
        state->checked.results = c.results;
        state->checked.totalSize = 2 * 1048576;
        state->checked.fromMemory = c.fromMemory;
        if (c.checked) {
            state->checked.findings = *c.checked;
        }
        if (c.written) {
            state->written.ran = true;
            state->written.findings = *c.written;
        }
        const TestVerdict verdict = MakeTestVerdict(state->checked, state->written);
        EXPECT_EQ(verdict.text, c.text) << c.what;
        EXPECT_EQ(verdict.caption, c.caption) << c.what;
        EXPECT_EQ(verdict.intact, std::string(c.text).rfind("Compare OK", 0) == 0) << c.what;
        EXPECT_EQ(verdict.fromMemory, c.fromMemory) << c.what;
        EXPECT_EQ(verdict.namesUsableSize, c.namesUsableSize) << c.what;
    }
}

TEST(CapacityTestText, AWriteThatStoppedAtALossSaysWhy)
{
    auto state = std::make_unique<CCapacityRig>();
    EXPECT_FALSE(MakeWriteVerdict(state->written)) << "no write yet";
    state->written.ran = true;
    EXPECT_FALSE(MakeWriteVerdict(state->written)) << "a write that went to its end";
    state->written.findings.stoppedEarly = true;
    state->written.findings.earlyLine =
        "Data written at 6,144 MB came back as data written later: the drive wraps. It holds "
        "about 6.0 GB, not 32 GB.";
    state->written.findings.earlyFinding.kind = StretchClass::Overwritten;
    state->written.findings.holdsBytes = 6 * 1024 * 1048576ull;
    const std::optional<TestVerdict> verdict = MakeWriteVerdict(state->written);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->intact);
    EXPECT_EQ(verdict->text,
              "Contents different !\nData written at 6,144 MB came back as data written later: "
              "the drive wraps. It holds about 6.0 GB, not 32 GB.\nWhat to do: return the drive. "
              "As it is, files stored past its first 6.0 GB are lost; it can serve only for "
              "less, in a partition no larger than that.");
    EXPECT_EQ(verdict->caption, "Warning");
    EXPECT_TRUE(verdict->namesUsableSize);
    // Data changed in place is a failing drive's: no partition makes it safe.
    state->written.findings.earlyFinding.kind = StretchClass::Changed;
    EXPECT_FALSE(MakeWriteVerdict(state->written)->namesUsableSize);
}

// Seeds where the generators' arithmetic turns: 0 (taken as 1 by glibc), the signed word's
// limits (glibc seeds from the seed as a signed word), and time-like ones in a row.
std::vector<unsigned> GeneratorSeeds()
{
    std::vector<unsigned> seeds = {0u,          1u,          2u,          42u,
                                   127773u,     2147483646u, 2147483647u, 2147483648u,
                                   2147483649u, 4294967294u, 4294967295u, 1700000000u};
    for (unsigned seed = 1766000000u; seed < 1766000000u + 24; ++seed) {
        seeds.push_back(seed);
    }
    return seeds;
}

TEST(CapacityTestRandom, FillIsRandModulo256AfterSrand)
{
    // The C runtime the tests run on: glibc here, msvcrt under Wine.
    for (unsigned seed : GeneratorSeeds()) {
        CTestRandom random;
        random.Seed(seed);
        std::srand(seed);
        // Three fills: the sequence must carry on across fills, not restart.
        for (int fill = 0; fill < 3; ++fill) {
            std::vector<uint8_t> got(kBlockSize);
            random.FillRandomBlock(got.data());
            std::vector<uint8_t> expected(kBlockSize);
            for (uint8_t& b : expected) {
                b = static_cast<uint8_t>(std::rand() % 256);
            }
            ASSERT_EQ(got, expected) << "seed " << seed << ", fill " << fill;
        }
    }
}

// glibc's rand() one output at a time, as its random_r steps it: a ring of 31 words, the
// front one growing by the rear one, both walking the ring; srand fills the ring with
// 16807^i * seed modulo 2^31 - 1 and discards 310 outputs.
class CGlibcOneStep {
public:
    explicit CGlibcOneStep(unsigned seed)
    {
        int32_t word = static_cast<int32_t>(seed == 0 ? 1u : seed);
        m_ring[0] = static_cast<uint32_t>(word);
        for (int i = 1; i < 31; ++i) {
            int64_t next = 16807 * static_cast<int64_t>(word) % 2147483647;
            if (next < 0) {
                next += 2147483647;
            }
            word = static_cast<int32_t>(next);
            m_ring[i] = static_cast<uint32_t>(word);
        }
        for (int i = 0; i < 310; ++i) {
            Next();
        }
    }

    uint32_t Next()
    {
        m_ring[m_front] += m_ring[m_rear];
        const uint32_t result = m_ring[m_front] >> 1;
        m_front = (m_front + 1) % 31;
        m_rear = (m_rear + 1) % 31;
        return result;
    }

private:
    uint32_t m_ring[31] = {};
    int m_front = 3;
    int m_rear = 0;
};

// The Windows runtime's rand() one output at a time.
class CWindowsCrtOneStep {
public:
    explicit CWindowsCrtOneStep(unsigned seed) : m_state(seed) {}

    uint32_t Next()
    {
        m_state = m_state * 214013u + 2531011u;
        return (m_state >> 16) & 0x7fff;
    }

private:
    uint32_t m_state;
};

// Each runtime's generator, whichever runtime runs the test, against its one-step formula,
// over many seeds and several fills, so the lanes and the words kept carry over from fill to
// fill. With the test above (this runtime's generator against its rand()), the formula of the
// runtime the tests run on is checked against the real rand() too: glibc's here, the Windows
// runtime's under Wine.
template <class Generator, class OneStep>
void ExpectFillsOfOneStep(const char* what)
{
    for (unsigned seed : GeneratorSeeds()) {
        Generator generator;
        generator.Seed(seed);
        OneStep reference(seed);
        for (int fill = 0; fill < 4; ++fill) {
            std::vector<uint8_t> got(kBlockSize);
            generator.FillRandomBlock(got.data());
            std::vector<uint8_t> expected(kBlockSize);
            for (uint8_t& b : expected) {
                b = static_cast<uint8_t>(reference.Next() % 256);
            }
            ASSERT_EQ(got, expected) << what << ", seed " << seed << ", fill " << fill;
        }
    }
}

TEST(CapacityTestRandom, EachRuntimesFillIsItsOneStepFormula)
{
    ExpectFillsOfOneStep<CGlibcRandom, CGlibcOneStep>("glibc");
    ExpectFillsOfOneStep<CWindowsCrtRandom, CWindowsCrtOneStep>("Windows");
}

class CapacityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state->check.path = m_path;
        m_state->write.path = m_path;
    }

    void Write(uint64_t freeToCaller)
    {
        m_state->write.plan = PlanTestFiles(freeToCaller);
        RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    }
    bool Verify()
    {
        m_verifySink.m_posts.clear();
        RunTestWorker(TestVerifyWorker, *m_state, m_verifySink);
        return IsTestFileIntact(m_state->checked);
    }
    // The worker's last posts: an error (if any) and the completion with 0.
    void ExpectEndedCleanly(const CRecordingSink& sink, WorkerMessage completion)
    {
        ASSERT_FALSE(sink.m_posts.empty());
        EXPECT_EQ(sink.m_posts.back().message, completion);
        EXPECT_EQ(sink.m_posts.back().value, 0);
        EXPECT_EQ(m_state->worker.m_running, 0);
        ExpectTestFilesReleased(m_path);
    }
    void ExpectNoError(const CRecordingSink& sink)
    {
        for (const CPosted& p : sink.m_posts) {
            EXPECT_NE(p.message, WM_WORKER_ERROR) << p.text;
        }
    }
    // The error text the worker posted just before its completion.
    std::string ErrorText(const CRecordingSink& sink)
    {
        EXPECT_GE(sink.m_posts.size(), 2u);
        if (sink.m_posts.size() < 2) {
            return {};
        }
        const CPosted& error = sink.m_posts[sink.m_posts.size() - 2];
        EXPECT_EQ(error.message, WM_WORKER_ERROR);
        return error.text;
    }

    CTempFolder m_folder;
    std::string m_path = m_folder.File("TESTDATA.XXX");
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
    CRecordingSink m_writeSink;
    CRecordingSink m_verifySink;
};

TEST_F(CapacityTest, OneBlockFileIsHeaderDigestThenSeededFillThenRepeatedTail)
{
    const auto before = static_cast<unsigned>(std::time(nullptr));
    Write(36608);
    const auto after = static_cast<unsigned>(std::time(nullptr));
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{99, 100}));

    const std::vector<uint8_t> file = ReadAll(m_path);
    ASSERT_EQ(file.size(), 32947u);
    EXPECT_TRUE(HeaderMatchesData(file));
    EXPECT_EQ(0, std::memcmp(file.data(), m_state->written.digest, 16));
    EXPECT_EQ(m_state->written.strDigest.size(), 32u);
    EXPECT_EQ(m_state->written.strDigest.find_first_of("abcdef"), std::string::npos);

    // The data are the first fill after srand(time(NULL)), read at the start of the run.
    bool seedFound = false;
    for (unsigned seed = before; seed <= after && !seedFound; ++seed) {
        std::srand(seed);
        seedFound = true;
        for (uint32_t i = 16; i < kBlockSize && seedFound; ++i) {
            seedFound = file[i] == static_cast<uint8_t>(std::rand() % 256);
        }
    }
    EXPECT_TRUE(seedFound);
    // No fill before the tail: its 179 bytes repeat the data at offsets 16 to 194.
    EXPECT_EQ(0, std::memcmp(file.data() + kBlockSize, file.data() + 16, 179));
}

TEST_F(CapacityTest, WriterPostsEachBlocksPercent)
{
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT),
              (std::vector<int64_t>{9, 19, 29, 39, 49, 59, 68, 78, 88, 98, 100}));
    EXPECT_EQ(m_state->written.lastFileBytes, kTenBlocksSize);

    const std::vector<uint8_t> file = ReadAll(m_path);
    ASSERT_EQ(file.size(), kTenBlocksSize);
    EXPECT_TRUE(HeaderMatchesData(file));
    // The tail repeats the first bytes of the tenth block's fill.
    EXPECT_EQ(0, std::memcmp(file.data() + 10 * kBlockSize, file.data() + 9 * kBlockSize,
                             kTenBlocksTail));
}

// Linux only: on Windows the writer shares its file with no one, so nothing reads it meanwhile.
#if !defined(_WIN32)
TEST_F(CapacityTest, WriterStartsWithTheUnfinishedPlaceholder)
{
    // 100 blocks: the first megabyte goes to the file while the worker is still writing.
    m_state->write.plan = {100 * kBlockSize};
    std::vector<uint8_t> headerDuringWrite;
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message != WM_TEST_PERCENT || m_writeSink.Values(WM_TEST_PERCENT).size() != 50) {
            return;
        }
        // The file is written behind the worker's back: wait until its start is there.
        for (int i = 0; i < 5000 && std::filesystem::file_size(m_path) < 16; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        headerDuringWrite = ReadAll(m_path);
    };
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    ASSERT_GE(headerDuringWrite.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(headerDuringWrite.begin(), headerDuringWrite.begin() + 16),
              std::vector<uint8_t>(std::begin(kUnfinishedHeader), std::end(kUnfinishedHeader)));
    EXPECT_TRUE(HeaderMatchesData(ReadAll(m_path)));
}
#endif

TEST_F(CapacityTest, RoundTripFindsEveryChangeToTheFile)
{
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool intact;
    };
    const Case cases[] = {
        {"unchanged", [](std::vector<uint8_t>&) {}, true},
        {"one data byte", [](std::vector<uint8_t>& f) { f[20000] ^= 0x01; }, false},
        {"one header byte", [](std::vector<uint8_t>& f) { f[3] ^= 0x80; }, false},
        {"the last byte", [](std::vector<uint8_t>& f) { f.back() ^= 0x10; }, false},
        {"a byte appended", [](std::vector<uint8_t>& f) { f.push_back(0); }, false},
        {"the last byte cut", [](std::vector<uint8_t>& f) { f.pop_back(); }, false},
    };
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    const std::vector<uint8_t> written = ReadAll(m_path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = written;
        c.change(file);
        WriteAll(m_path, file);
        EXPECT_EQ(Verify(), c.intact);
        ExpectNoError(m_verifySink);
        ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
        EXPECT_EQ(m_state->checked.totalSize, file.size());
        EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT).back(), 100);
    }
}

// A check that could not make sure its reads reached the device keeps "Compare OK" as its
// first line and says below it that the data may have come from memory; a difference stays a
// plain difference. The check itself, on a filesystem the kernel runs, is sure.
TEST_F(CapacityTest, AVerdictPerhapsReadFromMemorySaysSoBelowCompareOk)
{
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    ASSERT_TRUE(Verify());
    EXPECT_FALSE(m_state->checked.fromMemory);
    const uint64_t size = m_state->checked.totalSize;

    m_state->checked.fromMemory = true;
    const TestVerdict unsure = MakeTestVerdict(m_state->checked, m_state->written);
    EXPECT_TRUE(unsure.intact);
    EXPECT_TRUE(unsure.fromMemory);
    ExpectCompareOkWithSpeed(unsure.text, size, kFromMemoryText);
    EXPECT_EQ(unsure.caption, "Warning");

    std::vector<uint8_t> file = ReadAll(m_path);
    file[20000] ^= 0x01;
    WriteAll(m_path, file);
    ASSERT_FALSE(Verify());
    m_state->checked.fromMemory = true;
    const TestVerdict different = MakeTestVerdict(m_state->checked, m_state->written);
    EXPECT_FALSE(different.intact);
    EXPECT_FALSE(different.fromMemory);
    // The run's map places the changed byte; nothing is said of memory under a difference.
    EXPECT_EQ(different.text,
              "Contents different !\n1 stretch of changed data at 0 MB: the drive is failing."
              "\nWhat to do: copy off what you need and stop using the drive: it damages what is "
              "stored on it.");
    EXPECT_EQ(different.caption, "Warning");
}

TEST_F(CapacityTest, WriteStoppedDuringBlockThreeStillVerifies)
{
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_writeSink.Values(WM_TEST_PERCENT).size() == 3) {
            m_state->worker.RequestStop();
        }
    };
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    // The last report is the share of the set really written (three blocks and the tail),
    // not the 100 of a whole file.
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{9, 19, 29, 31}));
    EXPECT_EQ(ReadAll(m_path).size(), 3 * kBlockSize + kTenBlocksTail);

    m_state->worker.ClearStopRequest();
    EXPECT_TRUE(Verify());
}

TEST_F(CapacityTest, WriteStoppedBeforeFirstBlockStillWritesOneBlock)
{
    // A file under one block could not be checked: the stop waits for the first block.
    m_state->worker.RequestStop();
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{9, 11}));
    const std::vector<uint8_t> file = ReadAll(m_path);
    EXPECT_EQ(file.size(), kBlockSize + kTenBlocksTail);
    EXPECT_TRUE(HeaderMatchesData(file));

    m_state->worker.ClearStopRequest();
    EXPECT_TRUE(Verify());
}

TEST_F(CapacityTest, StoppedCheckIsNotIntactAndSaysSo)
{
    Write(kTenBlocksFree);
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT) {
            m_state->worker.RequestStop();
        }
    };
    EXPECT_FALSE(Verify());
    EXPECT_TRUE(m_state->checked.stopped);
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
    // The bytes really read (the first block and the tail step), never the file's whole length.
    EXPECT_GE(m_state->progress.bytesDone, kBlockSize);
    EXPECT_LT(m_state->progress.bytesDone, m_state->progress.setBytes);

    m_state->worker.ClearStopRequest();
    m_verifySink.m_onPost = nullptr;
    EXPECT_TRUE(Verify());
    EXPECT_FALSE(m_state->checked.stopped);
    EXPECT_EQ(m_state->progress.bytesDone, m_state->progress.setBytes);
}

// Three small files stand for a set of gigabyte ones: the same format, sizes and order.
const std::vector<uint32_t> kThreeFiles = {3 * kBlockSize + 1000, 2 * kBlockSize, kBlockSize + 100};

TEST_F(CapacityTest, SetOfFilesCarriesTheGeneratorOnAndVerifiesFileByFile)
{
    m_state->write.plan = kThreeFiles;
    const auto before = static_cast<unsigned>(std::time(nullptr));
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    const auto after = static_cast<unsigned>(std::time(nullptr));
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    // One post per block and one per finished file, over the whole set, ending at 100.
    const std::vector<int64_t> percents = m_writeSink.Values(WM_TEST_PERCENT);
    ASSERT_EQ(percents.size(), 9u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(m_state->progress.bytesDone, m_state->progress.setBytes);

    std::vector<std::vector<uint8_t>> files;
    for (unsigned i = 0; i < kThreeFiles.size(); ++i) {
        files.push_back(ReadAll(TestFilePath(m_path, i)));
        ASSERT_EQ(files[i].size(), kThreeFiles[i]) << TestFileName(i);
        EXPECT_TRUE(HeaderMatchesData(files[i])) << TestFileName(i);
    }
    // The first fill of TESTDATA.001 is the fourth of the run: XXX took three.
    bool carriedOn = false;
    for (unsigned seed = before; seed <= after && !carriedOn; ++seed) {
        CTestRandom random;
        random.Seed(seed);
        std::vector<uint8_t> fill(kBlockSize);
        for (int i = 0; i < 4; ++i) {
            random.FillRandomBlock(fill.data());
            if (i == 0 && std::memcmp(fill.data(), files[0].data() + 16, 100) != 0) {
                break;
            }
        }
        carriedOn = std::memcmp(fill.data(), files[1].data() + 16, kBlockSize - 16) == 0;
    }
    EXPECT_TRUE(carriedOn);

    EXPECT_TRUE(Verify());
    ExpectNoError(m_verifySink);
    ASSERT_EQ(m_state->checked.results.size(), 3u);
    EXPECT_EQ(m_state->checked.results[2].name, "TESTDATA.002");
    const uint64_t total = uint64_t{kThreeFiles[0]} + kThreeFiles[1] + kThreeFiles[2];
    EXPECT_EQ(m_state->checked.totalSize, total);
    EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT).back(), 100);
    const TestVerdict ok = MakeTestVerdict(m_state->checked, m_state->written);
    ExpectCompareOkWithSpeed(ok.text, total);
    EXPECT_EQ(ok.caption, "Message");

    // One byte changed in the middle file: the check goes on to count what is intact.
    const std::vector<uint8_t> written1 = files[1];
    files[1][5000] ^= 0x04;
    WriteAll(TestFilePath(m_path, 1), files[1]);
    EXPECT_FALSE(Verify());
    ASSERT_EQ(m_state->checked.results.size(), 3u);
    const TestVerdict different = MakeTestVerdict(m_state->checked, m_state->written);
    EXPECT_EQ(different.text,
              "Contents different !\n1 stretch of changed data at 0 MB: the drive "
              "is failing.\n" +
                  FormatIntactLine(m_state->checked.results) +
                  "\nWhat to do: copy off what you need and stop using the drive: it damages what "
                  "is stored on it.");
    EXPECT_NE(different.text.find("Intact: 2 of 3 files"), std::string::npos);
    EXPECT_NE(different.text.find("First difference in TESTDATA.001."), std::string::npos);
    EXPECT_EQ(different.caption, "Warning");

    // A file missing below the highest number fails the check, even when every file there
    // is intact.
    WriteAll(TestFilePath(m_path, 1), written1);
    ASSERT_TRUE(Verify());
    ASSERT_TRUE(std::filesystem::remove(TestFilePath(m_path, 1)));
    EXPECT_FALSE(Verify());
    ExpectNoError(m_verifySink);
    ASSERT_EQ(m_state->checked.results.size(), 3u);
    EXPECT_TRUE(m_state->checked.results[1].missing);
    EXPECT_NE(MakeTestVerdict(m_state->checked, m_state->written).text.find("Intact: 2 of 3 files"),
              std::string::npos);
    EXPECT_NE(
        MakeTestVerdict(m_state->checked, m_state->written).text.find("TESTDATA.001 is missing."),
        std::string::npos);

    // The highest file gone: the map beside the files knows it, so the check fails for it
    // too; without the map nothing tells, and what is left checks whole.
    ASSERT_TRUE(std::filesystem::remove(TestFilePath(m_path, 2)));
    EXPECT_FALSE(Verify());
    ASSERT_EQ(m_state->checked.results.size(), 3u);
    EXPECT_TRUE(m_state->checked.results[2].missing);
    ASSERT_TRUE(std::filesystem::remove(MapFilePath(m_path)));
    std::filesystem::remove(MapCachePath(files[0].data()));
    EXPECT_TRUE(Verify());
    EXPECT_EQ(m_state->checked.results.size(), 1u);
}

TEST_F(CapacityTest, StopInTheSecondFileEndsItWholeAndWritesNoMore)
{
    m_state->write.plan = kThreeFiles;
    // Posts 1 to 3: the blocks of TESTDATA.XXX; 4: its end; 5: the first block of .001.
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_writeSink.Values(WM_TEST_PERCENT).size() == 5) {
            m_state->worker.RequestStop();
        }
    };
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    EXPECT_EQ(ReadAll(TestFilePath(m_path, 1)).size(), kBlockSize);
    EXPECT_FALSE(std::filesystem::exists(TestFilePath(m_path, 2)));

    m_state->worker.ClearStopRequest();
    EXPECT_TRUE(Verify());
    EXPECT_EQ(m_state->checked.results.size(), 2u);

    // A check stopped has no verdict either. Its two files are read at the same time, so both
    // were under way when the stop came.
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT) {
            m_state->worker.RequestStop();
        }
    };
    EXPECT_FALSE(Verify());
    EXPECT_TRUE(m_state->checked.stopped);
    EXPECT_EQ(m_state->checked.results.size(), 2u);
}

TEST_F(CapacityTest, WriteRemovesOnlyTheNumberedFilesOfAnEarlierRun)
{
    const std::vector<uint8_t> victim(1000, 0x5A);
    WriteAll(m_folder.File("victim"), victim);
    WriteAll(TestFilePath(m_path, 4), std::vector<uint8_t>(100, 1));
    WriteAll(TestFilePath(m_path, 6), std::vector<uint8_t>(100, 1));
    const char* const kept[] = {"TESTDATA.0001", "TESTDATA.04", "testdata.005", "TESTDATA.0a1",
                                "TESTDATA.000"};
    for (const char* name : kept) {
        WriteAll(m_folder.File(name), std::vector<uint8_t>(10, 2));
    }

    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    EXPECT_FALSE(std::filesystem::exists(TestFilePath(m_path, 4)));
    EXPECT_FALSE(std::filesystem::exists(TestFilePath(m_path, 6)));
    EXPECT_EQ(ReadAll(m_folder.File("victim")), victim);
    for (const char* name : kept) {
        EXPECT_TRUE(std::filesystem::exists(m_folder.File(name))) << name;
    }
}

TEST_F(CapacityTest, SizingCountsTheTestFilesTheWriteReplaces)
{
    auto allocated = [this](const std::string& path) {
#if defined(_WIN32)
        // Whole clusters of the folder's volume.
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
        EXPECT_TRUE(
            ::GetDiskFreeSpaceA(std::filesystem::path(m_folder.Path()).root_path().string().c_str(),
                                &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters));
        const uint64_t cluster = uint64_t{sectorsPerCluster} * bytesPerSector;
        const uint64_t size = std::filesystem::file_size(path);
        return (size + cluster - 1) / cluster * cluster;
#else
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_blocks) * 512;
#endif
    };
    WriteAll(m_path, std::vector<uint8_t>(100000, 1));
    WriteAll(TestFilePath(m_path, 1), std::vector<uint8_t>(50000, 2));
    WriteAll(TestFilePath(m_path, 2), std::vector<uint8_t>(30000, 3));
    // Not the write's to free: what a link points to (Linux; on Windows a folder stands there
    // instead, Wine making no links), and names that are not test files.
    WriteAll(m_folder.File("victim"), std::vector<uint8_t>(200000, 4));
#if defined(_WIN32)
    ASSERT_TRUE(std::filesystem::create_directory(TestFilePath(m_path, 3)));
    WriteAll(TestFilePath(m_path, 3) + "\\victim", std::vector<uint8_t>(200000, 4));
#else
    ASSERT_EQ(::symlink(m_folder.File("victim").c_str(), TestFilePath(m_path, 3).c_str()), 0);
#endif
    WriteAll(m_folder.File("TESTDATA.0004"), std::vector<uint8_t>(40000, 5));

    const uint64_t replaced =
        allocated(m_path) + allocated(TestFilePath(m_path, 1)) + allocated(TestFilePath(m_path, 2));
    ASSERT_GT(replaced, 180000u);
    EXPECT_EQ(TestFilesSpace(m_path, 0), replaced);
    EXPECT_EQ(PlanTestRun(m_path, 0, 1000000), PlanTestFiles(1000000 + replaced));

    const uint64_t device = FolderDevice(m_folder.Path());
    ASSERT_NE(device, 0u);
    EXPECT_EQ(TestFilesSpace(m_path, device), replaced);
    // Files on another filesystem than the drive's are not the drive's space.
    EXPECT_EQ(TestFilesSpace(m_path, device + 1), 0u);
    // No drive behind the path: nothing is looked for in the working folder.
    EXPECT_EQ(TestFilesSpace("", 0), 0u);
}

// A file that is a test file's name and header and nothing more would pass on the digest of
// nothing: under one block, no file is confirmed, whatever its header.
TEST_F(CapacityTest, FilesShorterThanOneBlockAreNoTestFiles)
{
    auto withHeader = [](size_t dataLength) {
        const std::vector<uint8_t> bytes(dataLength, 0x5C);
        std::vector<uint8_t> file = Md5Of(bytes.data(), bytes.size());
        file.insert(file.end(), bytes.begin(), bytes.end());
        return file;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"empty", {}},
        {"5 bytes", std::vector<uint8_t>(5, 0)},
        {"header only, digest of nothing", withHeader(0)},
        {"1,016 bytes", withHeader(1000)},
        {"32,767 bytes", withHeader(32751)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(m_path, c.file);
        EXPECT_FALSE(Verify());
        ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
        EXPECT_EQ(ErrorText(m_verifySink),
                  m_path + " is not a valid test file: " + std::to_string(c.file.size()) +
                      " bytes, shorter than one block (32,768 bytes): Copy did not write it, or "
                      "the drive lost what was written to it last (some fake drives keep the "
                      "newest writes in their own memory and lose them when unplugged). Run "
                      "Copy again and let it end: Compare then tells which.");
        EXPECT_TRUE(m_state->checked.results.empty());
    }
}

// A run killed while writing (or a power cut) leaves a file whose header is still the
// placeholder: that is an unfinished run, never a verdict on the drive. A file an older writer
// left unfinished (its placeholder was zeros or an earlier digest) checks as it always did.
TEST_F(CapacityTest, FileLeftUnfinishedIsAnErrorNotAVerdict)
{
    // No record of the Copy's end here (the state names no drive identity): either cause.
    static constexpr const char* kNotFinished =
        " was not finished: the run that wrote it was cut off, or the drive lost what was "
        "written to it last (some fake drives keep the newest writes in their own memory and "
        "lose them when unplugged). Run Copy again and let it end: Compare then tells which.";
    m_state->write.plan = kThreeFiles;
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    struct Case {
        const char* what;
        unsigned index;
        std::vector<uint8_t> header;
        const char* error;  // null: no error, "Contents different !"
    };
    const std::vector<uint8_t> placeholder(std::begin(kUnfinishedHeader),
                                           std::end(kUnfinishedHeader));
    const Case cases[] = {
        {"TESTDATA.XXX unfinished", 0, placeholder, kNotFinished},
        {"the last file unfinished", 2, placeholder, kNotFinished},
        {"an older writer's zero placeholder", 1, std::vector<uint8_t>(16, 0), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TestFilePath(m_path, c.index);
        const std::vector<uint8_t> good = ReadAll(path);
        std::vector<uint8_t> file = good;
        std::copy(c.header.begin(), c.header.end(), file.begin());
        WriteAll(path, file);
        const bool intact = Verify();
        ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
        if (c.error != nullptr) {
            // No verdict after an error: the figures of the files before it are not read.
            EXPECT_EQ(ErrorText(m_verifySink), path + c.error);
        } else {
            EXPECT_FALSE(intact);
            ExpectNoError(m_verifySink);
            EXPECT_EQ(MakeTestVerdict(m_state->checked, m_state->written)
                          .text.rfind("Contents different !\n", 0),
                      0u);
        }
        WriteAll(path, good);
    }
    EXPECT_TRUE(Verify());
}

// TESTDATA.XXX and .001 to .004, .002 removed and .004 corrupted: the check must not stop at
// the gap and pass on the files before it.
TEST_F(CapacityTest, MissingMiddleFileIsNeverCompareOk)
{
    m_state->write.plan = {2 * kBlockSize, 2 * kBlockSize, 2 * kBlockSize, 2 * kBlockSize,
                           2 * kBlockSize};
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    ASSERT_TRUE(std::filesystem::remove(TestFilePath(m_path, 2)));
    std::vector<uint8_t> last = ReadAll(TestFilePath(m_path, 4));
    last[40000] ^= 0x01;
    WriteAll(TestFilePath(m_path, 4), last);

    EXPECT_FALSE(Verify());
    ExpectNoError(m_verifySink);
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
    ASSERT_EQ(m_state->checked.results.size(), 5u);
    const TestVerdict verdict = MakeTestVerdict(m_state->checked, m_state->written);
    EXPECT_EQ(verdict.text,
              "Contents different !\n2 stretches of lost or changed data between 0 MB and 1 MB: "
              "the drive is failing.\nIntact: 3 of 5 files, 0.19 MB of 0.25 MB. "
              "TESTDATA.002 is missing.\nWhat to do: copy off what you need and stop using the "
              "drive: it damages what is stored on it.");
    EXPECT_EQ(verdict.caption, "Warning");
}

// Copy and Compare each hold the drive for their whole run: a second run on the same drive,
// started while the first writes a numbered file, changes nothing and is refused at once.
TEST_F(CapacityTest, SecondRunOnTheDriveIsRefusedWhileTheFirstRuns)
{
    m_state->write.plan = kThreeFiles;
    const std::vector<uint8_t> earlier(100, 7);
    std::string copyError;
    std::string compareError;
    std::vector<uint8_t> xxxDuring;
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        // Post 5: the first block of TESTDATA.001, TESTDATA.XXX closed long before on Windows
        // and unlocked before on Linux, when each file was held only while written.
        if (message != WM_TEST_PERCENT || m_writeSink.Values(WM_TEST_PERCENT).size() != 5) {
            return;
        }
        CCapacityRig second;
        second.write.path = m_path;
        second.check.path = m_path;
        second.write.plan = {kBlockSize};
        copyError = RunForError(TestWriteWorker, second, true);
        compareError = RunForError(TestVerifyWorker, second, true);
        EXPECT_TRUE(second.checked.results.empty());
    };
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    const std::string inUse = "Could not open " + m_path + ": The file is already in use.";
    EXPECT_EQ(copyError, inUse);
    EXPECT_EQ(compareError, inUse);
    m_writeSink.m_onPost = nullptr;
    EXPECT_TRUE(Verify());
    EXPECT_EQ(m_state->checked.results.size(), 3u);
}

TEST_F(CapacityTest, ExactlyOneBlockReportsHundredTwice)
{
    const std::vector<uint8_t> data(kBlockSize - 16, 0xA5);
    std::vector<uint8_t> file = Md5Of(data.data(), data.size());
    file.insert(file.end(), data.begin(), data.end());
    WriteAll(m_path, file);
    EXPECT_TRUE(Verify());
    EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{100, 100}));
}

// A file cut while the check reads it: Linux lets another program change it (the check must
// then say different); on Windows the check's open shares nothing, so no one can.
#if defined(_WIN32)
TEST_F(CapacityTest, FileHeldByTheCheckCannotBeChanged)
{
    m_state->write.plan = {16u << 20};
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    bool tried = false;
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && !tried) {
            tried = true;
            EXPECT_FALSE(std::ofstream(m_path, std::ios::binary | std::ios::app).is_open());
            EXPECT_FALSE(std::ifstream(m_path, std::ios::binary).is_open());
        }
    };
    EXPECT_TRUE(Verify());
    EXPECT_TRUE(tried);
    ExpectNoError(m_verifySink);
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
}
#else
TEST_F(CapacityTest, FileShrinkingDuringTheCheckIsDifferent)
{
    // Larger than the verifier reads ahead (8 MiB), so the cut lies where it has not read yet.
    m_state->write.plan = {16u << 20};
    RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    ExpectNoError(m_writeSink);
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_verifySink.Values(WM_TEST_PERCENT).size() == 1) {
            ASSERT_EQ(::truncate(m_path.c_str(), 40000), 0);
        }
    };
    EXPECT_FALSE(Verify());
    ExpectNoError(m_verifySink);
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
}
#endif

TEST_F(CapacityTest, MissingFileEndsCheckWithError)
{
    EXPECT_FALSE(Verify());
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
    ASSERT_EQ(m_verifySink.m_posts.size(), 2u);
    const std::string text = ErrorText(m_verifySink);
    EXPECT_NE(text.find(m_path), std::string::npos) << text;
    // The window's Error box and the command both say what to do.
    EXPECT_NE(text.find(": No such file or directory. Run Copy first: there is no test file on "
                        "this drive."),
              std::string::npos)
        << text;
}

// Linux only, the next two: a full drive and a read-only one are small tmpfs mounts, which
// Windows has no counterpart of that a test could make.
#if !defined(_WIN32)
TEST_F(CapacityTest, FullDriveEndsWriteWithError)
{
    const std::string folder = m_folder.File("small");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    testsupport::CMount small;
    SKIP_OR_FAIL_ON_CI(::geteuid() != 0 ? std::string("not root: cannot mount a small tmpfs")
                                        : small.Mount("tmpfs", folder, "tmpfs", 0, "size=64k"));
    m_state->write.path = folder + "/TESTDATA.XXX";
    // An earlier run's map goes at the start, and a write that fails leaves none.
    WriteAll(MapFilePath(m_state->write.path), std::vector<uint8_t>(100, 1));
    Write(kTenBlocksFree);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    const std::string text = ErrorText(m_writeSink);
    EXPECT_NE(text.find("Could not write " + m_state->write.path + " at byte 65,536"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(MapFilePath(m_state->write.path)));
}

TEST_F(CapacityTest, ReadOnlyFolderEndsWriteWithError)
{
    const std::string folder = m_folder.File("ro");
    ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
    // Root ignores permission bits; a read-only mount stops root too.
    testsupport::CMount readOnly;
    if (::geteuid() == 0) {
        SKIP_OR_FAIL_ON_CI(readOnly.Mount("tmpfs", folder, "tmpfs", MS_RDONLY, "size=64k"));
    }
    m_state->write.path = folder + "/TESTDATA.XXX";
    Write(kTenBlocksFree);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_TRUE(m_writeSink.Values(WM_TEST_PERCENT).empty());
    const std::string text = ErrorText(m_writeSink);
    EXPECT_NE(text.find("Could not open " + m_state->write.path), std::string::npos) << text;
}
#endif

TEST_F(CapacityTest, WrongDeviceWritesAndReadsNothing)
{
    const uint64_t device = FolderDevice(m_folder.Path());
    ASSERT_NE(device, 0u);
    // The drive was listed on another filesystem than the one now at the folder.
    m_state->SetDevice(device + 1);

    Write(kTenBlocksFree);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    std::string text = ErrorText(m_writeSink);
    EXPECT_NE(text.find("no longer mounted at " + m_folder.Path()), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(m_path));

    WriteAll(m_path, std::vector<uint8_t>(100, 0));
    EXPECT_FALSE(Verify());
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
    EXPECT_TRUE(m_verifySink.Values(WM_TEST_PERCENT).empty());
    text = ErrorText(m_verifySink);
    EXPECT_NE(text.find("no longer mounted at " + m_folder.Path()), std::string::npos) << text;
}

TEST_F(CapacityTest, RightDeviceIsAccepted)
{
    m_state->SetDevice(FolderDevice(m_folder.Path()));
    ASSERT_NE(m_state->write.device, 0u);
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    EXPECT_TRUE(Verify());
    ExpectNoError(m_verifySink);
}

}  // namespace
