// What the writer leaves beside its files: TESTDATA.MAP, its copy in the user's cache folder,
// and the figures of its run (prints, speed). Linux: the cache folder is XDG_CACHE_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/mapstore.h"
#include "captest/runfindings.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/unit/captest_support.h"

namespace {

namespace fs = std::filesystem;

// XDG_CACHE_HOME pointed at `folder` while it lives.
class CCacheHome {
public:
    explicit CCacheHome(const std::string& folder)
    {
        const char* old = std::getenv("XDG_CACHE_HOME");
        m_had = old != nullptr;
        m_old = old != nullptr ? old : "";
        ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    }
    ~CCacheHome()
    {
        if (m_had) {
            ::setenv("XDG_CACHE_HOME", m_old.c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
    }

private:
    bool m_had = false;
    std::string m_old;
};

unsigned ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class WriterMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state->write.path = m_path;
        m_state->write.plan = {3 * kBlockSize + 1000, 2 * kBlockSize, kBlockSize + 100};
    }

    std::vector<uint8_t> DriveMap() const { return ReadAll(MapFilePath(m_path)); }

    CTempFolder m_folder;
    CTempFolder m_cache;
    CCacheHome m_cacheHome{m_cache.Path()};
    std::string m_path = m_folder.File("TESTDATA.XXX");
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
    CRecordingSink m_sink;
};

TEST_F(WriterMap, MapDescribesTheFilesWrittenOnTheDriveAndInTheCache)
{
    // An earlier run's map, which must not survive beside the new files.
    WriteAll(MapFilePath(m_path), std::vector<uint8_t>(300, 0x77));
    RunTestWorker(TestWriteWorker, *m_state, m_sink);
    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    ASSERT_TRUE(m_state->written.ran);
    const CWriteFindings* findings = &m_state->written.findings;
    EXPECT_EQ(findings->driveMapProblem, "");
    EXPECT_EQ(findings->cacheMapProblem, "");
    EXPECT_FALSE(findings->stoppedEarly);

    const std::vector<uint8_t> bytes = DriveMap();
    const CMapRead map = ReadMap(bytes.data(), bytes.size());
    ASSERT_EQ(map.problem, MapProblem::None) << map.reason;
    const std::vector<uint32_t>& plan = m_state->write.plan;
    ASSERT_EQ(map.run.files.size(), plan.size());
    uint64_t runBytes = 0;
    for (unsigned i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(TestFileName(i));
        const std::vector<uint8_t> file = ReadAll(TestFilePath(m_path, i));
        ASSERT_EQ(file.size(), plan[i]);
        EXPECT_EQ(map.run.files[i].size, plan[i]);
        EXPECT_EQ(std::vector<uint8_t>(map.run.files[i].header, map.run.files[i].header + 16),
                  std::vector<uint8_t>(file.begin(), file.begin() + 16));
        EXPECT_TRUE(HeaderMatchesData(file));
        runBytes += plan[i];
    }
    // Every stretch of every file, read back as written, is intact by the map.
    CStretchChecker checker(map.run);
    unsigned intact = 0;
    checker.SetSink([&intact](uint64_t, uint64_t, uint64_t, const CStretchFinding& finding) {
        intact += finding.kind == StretchClass::Intact ? 1 : 0;
    });
    for (unsigned i = 0; i < plan.size(); ++i) {
        const std::vector<uint8_t> file = ReadAll(TestFilePath(m_path, i));
        checker.BeginFile(i);
        checker.Feed(file.data(), file.size());
        checker.EndFile();
    }
    EXPECT_EQ(intact, map.run.prints.size());
    EXPECT_EQ(WriteMap(findings->prints), bytes);
    EXPECT_EQ(findings->speed.bytes, runBytes);
    // The speed along the run goes with the map, every byte written counted where it lies.
    uint64_t timedBytes = 0;
    for (const CSpeedPoint& point : map.run.writeSpeed.Points()) {
        timedBytes += point.bytes;
    }
    EXPECT_EQ(timedBytes, runBytes);

    // Compare reads it back, and times its own reads along the run.
    m_state->check.path = m_path;
    RunTestWorker(TestVerifyWorker, *m_state, m_sink);
    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    const CCheckFindings& checked = m_state->checked.findings;
    ASSERT_TRUE(checked.mapUsed) << checked.mapReason;
    EXPECT_EQ(checked.writeSpeed.Points().size(), map.run.writeSpeed.Points().size());
    uint64_t readBytes = 0;
    for (const CSpeedPoint& point : checked.readSpeed.Points()) {
        EXPECT_EQ(point.start % kProfileStretchBytes, 0u);
        readBytes += point.bytes;
    }
    EXPECT_EQ(readBytes, runBytes);

    // The copy in the cache: the same bytes, the user's alone, nothing half-written beside it.
    const std::string cached = MapCachePath(map.run.files[0].header);
    ASSERT_EQ(cached.rfind(m_cache.Path(), 0), 0u) << cached;
    EXPECT_EQ(ReadAll(cached), bytes);
    EXPECT_EQ(ModeOf(cached), 0600u);
    EXPECT_EQ(ModeOf(fs::path(cached).parent_path().string()), 0700u);
    EXPECT_EQ(ModeOf(fs::path(cached).parent_path().parent_path().string()), 0700u);
    EXPECT_FALSE(fs::exists(cached + ".tmp"));
}

TEST_F(WriterMap, StoppedWriteGetsTheMapOfWhatItWrote)
{
    // Posts 1 to 3: the blocks of TESTDATA.XXX; 4: its end; 5: the first block of .001.
    m_sink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_sink.Values(WM_TEST_PERCENT).size() == 5) {
            m_state->worker.RequestStop();
        }
    };
    RunTestWorker(TestWriteWorker, *m_state, m_sink);
    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    const std::vector<uint8_t> bytes = DriveMap();
    const CMapRead map = ReadMap(bytes.data(), bytes.size());
    ASSERT_EQ(map.problem, MapProblem::None) << map.reason;
    ASSERT_EQ(map.run.files.size(), 2u);
    EXPECT_EQ(map.run.files[1].size, kBlockSize);
    EXPECT_FALSE(m_state->written.findings.stoppedEarly);
}

TEST_F(WriterMap, MapThatCannotBeWrittenNeverFailsTheWrite)
{
    // A file where the cache's "tallyvane" folder would go.
    WriteAll(m_cache.File("tallyvane"), std::vector<uint8_t>(1, 0));
    RunTestWorker(TestWriteWorker, *m_state, m_sink);
    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    ASSERT_TRUE(m_state->written.ran);
    const CWriteFindings* findings = &m_state->written.findings;
    EXPECT_EQ(findings->driveMapProblem, "");
    EXPECT_NE(findings->cacheMapProblem.find("tallyvane"), std::string::npos)
        << findings->cacheMapProblem;
    EXPECT_TRUE(HeaderMatchesData(ReadAll(m_path)));
}

// The name the program gives the cache map of run `i`.
std::string CacheMapName(unsigned i)
{
    uint8_t header[kTestHeaderSize] = {};
    header[0] = static_cast<uint8_t>(i);
    header[15] = 0xab;
    return MapCacheName(header);
}

TEST(MapCache, KeepsTheNewestMapsAndOnlyMaps)
{
    CTempFolder cache;
    const std::string folder = cache.File("maps");
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    const auto age = [&now](const std::string& path, int hours) {
        fs::last_write_time(path, now - std::chrono::hours(hours));
    };
    for (unsigned i = 0; i < kKeptCacheMaps + 4; ++i) {
        const std::string path = folder + "/" + CacheMapName(i);
        WriteAll(path, std::vector<uint8_t>(10, 1));
        age(path, 100 - i);  // map 0 is the oldest
    }
    // Older than them all, but none of them a map this program wrote there: a file of another
    // name, one of a map's name in capitals, a folder and a link of maps' names (the link's
    // target elsewhere, as old).
    const std::vector<std::string> others = {"notes.txt", "old.map",
                                             "0123456789ABCDEF0123456789ABCDEF.map"};
    for (const std::string& name : others) {
        WriteAll(folder + "/" + name, std::vector<uint8_t>(10, 2));
        age(folder + "/" + name, 500);
    }
    const std::string subfolder = folder + "/" + CacheMapName(200);
    fs::create_directory(subfolder);
    const std::string target = cache.File("target.map");
    WriteAll(target, std::vector<uint8_t>(10, 3));
    age(target, 500);
    const std::string link = folder + "/" + CacheMapName(201);
    fs::create_symlink(target, link);

    const std::vector<uint8_t> map(64, 0x42);
    ASSERT_EQ(StoreMapInCache(folder + "/" + CacheMapName(250), map), "");

    EXPECT_EQ(ReadAll(folder + "/" + CacheMapName(250)), map);
    unsigned maps = 0;
    for (unsigned i = 0; i < kKeptCacheMaps + 4; ++i) {
        maps += fs::exists(folder + "/" + CacheMapName(i)) ? 1 : 0;
    }
    EXPECT_EQ(maps, kKeptCacheMaps - 1);
    // The five oldest went: four past the limit, and one for the new map.
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_FALSE(fs::exists(folder + "/" + CacheMapName(i))) << i;
    }
    EXPECT_TRUE(fs::exists(folder + "/" + CacheMapName(5)));
    for (const std::string& name : others) {
        EXPECT_TRUE(fs::exists(folder + "/" + name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(subfolder));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadAll(target), std::vector<uint8_t>(10, 3));
}

// A maps folder that is a link to somewhere else: no map is kept there, and nothing there is
// pruned, not even files of maps' names.
TEST(MapCache, RefusesAMapsFolderThatIsALink)
{
    CTempFolder cache;
    const std::string elsewhere = cache.File("elsewhere");
    fs::create_directories(elsewhere);
    for (unsigned i = 0; i < kKeptCacheMaps + 4; ++i) {
        WriteAll(elsewhere + "/" + CacheMapName(i), std::vector<uint8_t>(10, 1));
        WriteAll(elsewhere + "/other" + std::to_string(i) + ".map", std::vector<uint8_t>(10, 1));
    }
    fs::create_directories(cache.File("tallyvane"));
    const std::string folder = cache.File("tallyvane/maps");
    fs::create_directory_symlink(elsewhere, folder);

    const std::string reason =
        StoreMapInCache(folder + "/" + CacheMapName(250), std::vector<uint8_t>(64, 0x42));
    EXPECT_EQ(reason, "Did not keep the map in " + folder +
                          ": it is a symbolic link, not a folder of its own.");
    unsigned files = 0;
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 2 * (kKeptCacheMaps + 4));
    EXPECT_FALSE(fs::exists(elsewhere + "/" + CacheMapName(250)));
}

// The plan leaves a tenth of the free space: the map and the clusters the files round up to
// must fit in it, from the smallest drive the test runs on to the largest plan.
TEST(MapSpace, MapFitsInWhatThePlanLeaves)
{
    struct Case {
        uint64_t free;
        uint64_t cluster;  // the format's usual cluster for that size
    };
    const Case cases[] = {
        {64u << 20, 4096},    {(8ull << 30) + 12345, 32768},         {60ull << 30, 131072},
        {2ull << 40, 131072}, {(4ull << 40) + (1ull << 30), 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        const std::vector<uint32_t> plan = PlanTestFiles(c.free);
        CRunPrints run;
        uint64_t runBytes = 0;
        for (unsigned i = 0; i < plan.size(); ++i) {
            CPrintedFile file;
            file.number = i;
            file.size = plan[i];
            run.files.push_back(file);
            runBytes += plan[i];
        }
        run.stretchBytes = StretchBytesFor(runBytes);
        run.prints.resize(LayOutFiles(run.files, run.stretchBytes));
        const uint64_t mapBytes = WriteMap(run).size();
        uint64_t used = (mapBytes + c.cluster - 1) / c.cluster * c.cluster;
        for (uint32_t size : plan) {
            used += (size + c.cluster - 1) / c.cluster * c.cluster;
        }
        EXPECT_LE(used, c.free) << mapBytes << " bytes of map";
    }
}

}  // namespace
