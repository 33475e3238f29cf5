// Compare with the map of the run: test files as the writer leaves them (each header the MD5
// of its data), printed as it prints them, and TESTDATA.MAP beside them or in the cache folder;
// then damaged on purpose and read back by the verifier.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/testplan.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "tests/unit/captest_support.h"
#include "tests/unit/syntheticrun.h"

namespace {

// 4 MiB, 4 MiB and 2.5 MiB: stretches of 1 MiB, the last one of the run a short one.
const std::vector<uint32_t> kSizes = {4 << 20, 4 << 20, 5 << 19};

class VerifierMap : public ::testing::Test {
protected:
    void SetUp() override { m_state->check.path = m_folder.File("TESTDATA.XXX"); }

    // The run's files and its map on the "drive".
    void Lay(const CSyntheticRun& run)
    {
        for (unsigned i = 0; i < run.files.size(); ++i) {
            WriteAll(m_folder.File(TestFileName(i)), run.files[i]);
        }
        WriteAll(m_folder.File(kMapFileName), WriteMap(run.prints));
    }
    std::string CachedMapPath(const CSyntheticRun& run)
    {
        return MapCachePath(run.files[0].data());
    }
    void CacheMap(const CSyntheticRun& run)
    {
        const std::string path = CachedMapPath(run);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteAll(path, WriteMap(run.prints));
    }

    const CCheckFindings& Verify()
    {
        CRecordingSink sink;
        RunTestWorker(TestVerifyWorker, *m_state, sink);
        for (const CPosted& p : sink.m_posts) {
            EXPECT_NE(p.message, WM_WORKER_ERROR) << p.text;
        }
        EXPECT_TRUE(m_state->checked.ran);
        return m_state->checked.findings;
    }
    std::vector<bool> IntactFiles() const
    {
        std::vector<bool> intact;
        for (const CTestFileResult& r : m_state->checked.results) {
            intact.push_back(r.intact);
        }
        return intact;
    }

    CTempFolder m_folder;
    CTempFolder m_cache;
    CCacheFolderAt m_cacheAt{m_cache.Path()};
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
};

// What a range of the map should be; the ranges not listed are intact.
struct CExpectedRange {
    StretchClass kind;
    uint64_t start;
    uint64_t end;
    int64_t shiftOrFill;  // Overwritten: shift; Lost: fill
};

}  // namespace

// Each damage shows as its own class at its own place, the rest intact, while the verdict of
// each file stays the digests'.
TEST_F(VerifierMap, EachDamageShowsAtItsPlaceAndTheFileVerdictStays)
{
    const CSyntheticRun run(kSizes, 32768, 1);
    const uint64_t file1 = run.RunOffset(1);
    const uint64_t file2 = run.RunOffset(2);
    const uint64_t runEnd = file2 + kSizes[2];
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> damage;
        std::vector<CExpectedRange> expected;
        std::vector<bool> intact;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, {}, {true, true, true}},
        {"a byte changed in the middle of TESTDATA.001",
         [&](const std::string& folder) {
             std::vector<uint8_t> bytes = run.files[1];
             bytes[2 * kMiB + 100] ^= 0x10;
             WriteAll(folder + "/TESTDATA.001", bytes);
         },
         {{StretchClass::Changed, file1 + 2 * kMiB, file1 + 3 * kMiB, 0}},
         {true, false, true}},
        {"TESTDATA.002 cut short inside its second stretch",
         [&](const std::string& folder) {
             std::filesystem::resize_file(folder + "/TESTDATA.002", kMiB + kMiB / 2);
         },
         {{StretchClass::Lost, file2 + kMiB, runEnd, kNothingRead}},
         {true, true, false}},
        {"TESTDATA.001 missing",
         [](const std::string& folder) { std::filesystem::remove(folder + "/TESTDATA.001"); },
         {{StretchClass::Lost, file1, file2, kNothingRead}},
         {true, false, true}},
        // A drive that wraps: what was written 4 MiB further on comes back in its place.
        {"the data of TESTDATA.001 at 1 MiB over TESTDATA.XXX at 1 MiB",
         [&](const std::string& folder) {
             std::vector<uint8_t> bytes = run.files[0];
             std::memcpy(bytes.data() + kMiB, run.files[1].data() + kMiB, kMiB);
             WriteAll(folder + "/TESTDATA.XXX", bytes);
         },
         {{StretchClass::Overwritten, kMiB, 2 * kMiB, static_cast<int64_t>(file1)}},
         {false, true, true}},
        {"zeros at the end of the run",
         [&](const std::string& folder) {
             std::vector<uint8_t> bytes = run.files[2];
             std::fill(bytes.begin() + 2 * kMiB, bytes.end(), 0);
             WriteAll(folder + "/TESTDATA.002", bytes);
         },
         {{StretchClass::Lost, file2 + 2 * kMiB, runEnd, 0}},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay(run);
        c.damage(m_folder.Path());
        const CCheckFindings& checked = Verify();
        EXPECT_EQ(IntactFiles(), c.intact);
        ASSERT_TRUE(checked.mapUsed) << checked.mapReason;
        EXPECT_EQ(checked.mapSource, "drive");
        EXPECT_EQ(checked.map.MappedBytes(), runEnd);
        std::vector<CExpectedRange> found;
        for (const CLossRange& range : checked.map.Ranges()) {
            if (range.kind == StretchClass::Intact) {
                continue;
            }
            found.push_back({range.kind, range.start, range.end,
                             range.kind == StretchClass::Overwritten ? range.shift : range.fill});
        }
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(StretchClassName(found[i].kind), StretchClassName(c.expected[i].kind));
            EXPECT_EQ(found[i].start, c.expected[i].start);
            EXPECT_EQ(found[i].end, c.expected[i].end);
            EXPECT_EQ(found[i].shiftOrFill, c.expected[i].shiftOrFill);
        }
        EXPECT_EQ(checked.summary.testedBytes, runEnd);
        EXPECT_EQ(checked.summary.kind == FailureKind::None, c.expected.empty());
    }
}

// The fake the map makes plain: the verdict keeps its lines and adds what the map shows.
TEST_F(VerifierMap, ADifferenceGetsTheLinesOfTheMap)
{
    const CSyntheticRun run(kSizes, 32768, 2);
    Lay(run);
    std::vector<uint8_t> last = run.files[2];
    std::fill(last.begin() + kMiB, last.end(), 0xff);
    WriteAll(m_folder.File("TESTDATA.002"), last);
    ASSERT_TRUE(Verify().mapUsed);
    const TestVerdict verdict = MakeTestVerdict(m_state->checked, m_state->written);
    EXPECT_FALSE(verdict.intact);
    EXPECT_EQ(verdict.caption, "Warning");
    EXPECT_EQ(verdict.text,
              "Contents different !\n"
              "The first 9 MB of the 11 MB tested hold what was written; data written past them "
              "is lost: a fake drive.\n"
              "Intact: 2 of 3 files, 8.00 MB of 10.50 MB. First difference in TESTDATA.002.\n"
              "What to do: return the drive. As it is, files stored past its first 9 MB are "
              "lost; it can serve only for less, in a partition no larger than that.");
}

// Whatever stands where the map should be, Compare gives the verdict file by file and says why
// it had no map; a map that cannot be used on the drive gives way to the cache's copy.
TEST_F(VerifierMap, WithoutAUsableMapTheVerdictIsFileByFile)
{
    const CSyntheticRun run(kSizes, 32768, 3);
    const CSyntheticRun other(kSizes, 32768, 4);
    const std::string mapPath = m_folder.File(kMapFileName);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* source;  // "" when no map is used
        const char* reason;  // a part of mapReason when no map is used
    };
    const auto flipByte = [&] {
        std::vector<uint8_t> map = ReadAll(mapPath);
        map[map.size() / 2] ^= 0x04;
        WriteAll(mapPath, map);
    };
    const Case cases[] = {
        {"no map", [&] { std::filesystem::remove(mapPath); }, "",
         "TESTDATA.MAP on the drive: there is none; its copy in the cache folder: there is "
         "none."},
        {"a byte flipped", flipByte, "", "its digest does not match its contents"},
        {"cut short",
         [&] {
             std::vector<uint8_t> map = ReadAll(mapPath);
             map.resize(map.size() - 100);
             WriteAll(mapPath, map);
         },
         "", "TESTDATA.MAP on the drive: it is cut short: "},
        {"a map of another run", [&] { WriteAll(mapPath, WriteMap(other.prints)); }, "",
         "TESTDATA.MAP on the drive: it is of other test files: no file holds a header the map "
         "knows"},
        // Its headers are those of TESTDATA.XXX and .002, but .001 read back whole is another:
        // known only once it has been read.
        {"a map whose TESTDATA.001 is another run's",
         [&] { WriteAll(m_folder.File("TESTDATA.001"), other.files[1]); }, "",
         "TESTDATA.MAP on the drive: it is of other test files: TESTDATA.001 is whole but not "
         "the file the map was made for."},
        // Sparse: refused by its length, unread, and named by it rather than by what was read.
        {"a map of 3 GB", [&] { std::filesystem::resize_file(mapPath, uint64_t{3} << 30); }, "",
         "TESTDATA.MAP on the drive: it is 3,221,225,472 bytes, longer than any map; "},
        // Sealed again as the program seals a map, its headers and sizes right: only the files,
        // whole where it finds them overwritten, give it away.
        {"a map whose prints of TESTDATA.001 are shuffled",
         [&] {
             CRunPrints shuffled = run.prints;
             const uint64_t first = shuffled.files[1].firstStretch;
             std::swap(shuffled.prints[first], shuffled.prints[first + 2]);
             WriteAll(mapPath, WriteMap(shuffled));
         },
         "",
         "TESTDATA.MAP on the drive: it is of other test files: TESTDATA.001 is whole but the map "
         "finds it overwritten."},
        {"a file past the map's", [&] { WriteAll(m_folder.File("TESTDATA.003"), other.files[2]); },
         "", "TESTDATA.003 is not among them"},
        {"a byte flipped, the cache's copy good",
         [&] {
             flipByte();
             CacheMap(run);
         },
         "cache", ""},
        {"no map on the drive, the cache's copy of another run",
         [&] {
             std::filesystem::remove(mapPath);
             std::filesystem::create_directories(
                 std::filesystem::path(CachedMapPath(run)).parent_path());
             WriteAll(CachedMapPath(run), WriteMap(other.prints));
         },
         "",
         "TESTDATA.MAP on the drive: there is none; its copy in the cache folder: it is of other "
         "test files: "},
#ifndef _WIN32
        // Linux only: a link to a good map, and a FIFO, which an open of it for reading would
        // wait on for ever. (Windows' reparse points are the file layer's own tests.)
        {"a link to a good map",
         [&] {
             const std::string elsewhere = m_cache.File("good.map");
             WriteAll(elsewhere, WriteMap(run.prints));
             std::filesystem::remove(mapPath);
             std::filesystem::create_symlink(elsewhere, mapPath);
         },
         "",
         "TESTDATA.MAP on the drive: it could not be opened: there is a symbolic link of that "
         "name, not a file"},
        {"a FIFO",
         [&] {
             std::filesystem::remove(mapPath);
             ASSERT_EQ(mkfifo(mapPath.c_str(), 0600), 0);
         },
         "",
         "TESTDATA.MAP on the drive: it could not be opened: there is a named pipe (FIFO) of "
         "that name, not a file"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_cache.Path() + "/tallyvane");
        std::filesystem::remove(m_folder.File("TESTDATA.003"));
        Lay(run);
        c.arrange();
        // One file differs, so that the verdict shows its lines.
        std::vector<uint8_t> last = ReadAll(m_folder.File("TESTDATA.002"));
        last[kMiB + 5] ^= 1;
        WriteAll(m_folder.File("TESTDATA.002"), last);

        const CCheckFindings& checked = Verify();
        EXPECT_EQ(checked.mapUsed, c.source[0] != '\0');
        EXPECT_EQ(checked.mapSource, c.source);
        if (c.source[0] != '\0') {
            EXPECT_EQ(checked.mapReason, "");
            EXPECT_EQ(checked.summary.kind, FailureKind::Failing);
            continue;
        }
        EXPECT_NE(checked.mapReason.find(c.reason), std::string::npos) << checked.mapReason;
        EXPECT_TRUE(checked.map.Ranges().empty());
        const std::vector<CTestFileResult>& results = m_state->checked.results;
        EXPECT_EQ(MakeTestVerdict(m_state->checked, m_state->written).text,
                  "Contents different !\n" + FormatIntactLine(results) + "\n" +
                      FormatNextStep(NextStep::Unknown, 0));
        EXPECT_FALSE(results[2].intact);
    }
}

// A check stopped before its end maps nothing: what it did not read would show as lost.
TEST_F(VerifierMap, AStoppedCheckGivesNoMap)
{
    const CSyntheticRun run(kSizes, 32768, 6);
    Lay(run);
    CRecordingSink sink;
    sink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT) {
            m_state->worker.RequestStop();
        }
    };
    RunTestWorker(TestVerifyWorker, *m_state, sink);
    ASSERT_TRUE(m_state->checked.stopped);
    const CCheckFindings& checked = m_state->checked.findings;
    EXPECT_FALSE(checked.mapUsed);
    EXPECT_EQ(checked.mapReason, "The check was stopped before its end.");
    EXPECT_TRUE(checked.map.Ranges().empty());
    EXPECT_EQ(checked.summary.testedBytes, 0u);
}
