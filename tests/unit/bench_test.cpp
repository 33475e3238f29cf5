#include "bench/benchstats.h"
#include "bench/benchworkers.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/testsupport.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Worker = void (*)(CBenchmark&, const CWorkerContext&);
using Bytes = std::vector<uint8_t>;

// Distinct bytes with a period (251) that no block size divides.
Bytes Pattern(size_t size, uint8_t seed = 0)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i + seed) % 251);
    }
    return bytes;
}

Bytes Prefix(const Bytes& bytes, size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes Flipped(Bytes bytes, size_t at)
{
    bytes[at] ^= 0xFF;
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class BenchTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return m_folder.File(name); }

    // Runs the worker on this thread as the launched thread would.
    void Run(Worker worker) { RunTestWorker(worker, m_state, m_thread, m_sink); }

    // Launches the worker on its own thread, as the dialog does, and waits for its last act;
    // joins it unless it is still running after 10 seconds (false).
    bool RunLaunched(Worker worker)
    {
        m_thread.Launch([this, worker] { worker(m_state, m_thread.Context(m_sink)); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_thread.m_running != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (m_thread.m_running != 0) {
            return false;
        }
        m_thread.Join();
        return true;
    }

    // What every run ends with, whatever happened before.
    void ExpectEnded() const
    {
        ASSERT_FALSE(m_sink.m_posts.empty());
        EXPECT_EQ(m_sink.m_posts.back().message, WM_BENCH_DONE);
        EXPECT_EQ(m_sink.m_posts.back().value, 0);
        EXPECT_EQ(m_sink.Values(WM_BENCH_DONE).size(), 1u);
        EXPECT_EQ(m_thread.m_running, 0);
        EXPECT_FALSE(m_state.m_srcFile.IsOpen());
        EXPECT_FALSE(m_state.m_dstFile.IsOpen());
    }

    CTempFolder m_folder;
    CBenchmark m_state;
    CRecordingSink m_sink;
    // Last, so it goes first and joins a worker that a failed test left running.
    CWorkerThread m_thread;
};

// --- Progress of Read, Copy and Compare (equal files) ------------------------------------

struct ProgressCase {
    uint32_t size;
    std::vector<int64_t> bytes;
    std::vector<int64_t> percents;
};

const ProgressCase kProgressCases[] = {
    {0, {0}, {100}},
    {100, {100}, {100}},
    {32767, {32767}, {100}},
    {32768, {32768, 32768}, {100, 100}},
    {65536, {32768, 65536, 65536}, {50, 100, 100}},
    {65541, {32768, 65536, 65541}, {49, 99, 100}},
};

struct NamedWorker {
    const char* name;
    Worker worker;
};
// Test names and messages show the worker's name, not its bytes.
void PrintTo(const NamedWorker& w, std::ostream* out)
{
    *out << w.name;
}

const NamedWorker kSourceWorkers[] = {
    {"Read", ReadWorker},
    {"Copy", CopyWorker},
    {"Compare", CompareWorker},
};

TEST_F(BenchTest, ReadCopyAndCompareReportEveryBlockThenTheTail)
{
    // An existing, longer destination is cut down to the source.
    WriteAll(PathOf("copy"), Pattern(200000));
    for (const NamedWorker& w : kSourceWorkers) {
        for (const ProgressCase& c : kProgressCases) {
            SCOPED_TRACE(std::string(w.name) + " of " + std::to_string(c.size) + " bytes");
            const Bytes source = Pattern(c.size);
            WriteAll(PathOf("src"), source);
            WriteAll(PathOf("equal"), source);
            m_state.m_srcPath = PathOf("src");
            m_state.m_dstPath = w.worker == CopyWorker ? PathOf("copy") : PathOf("equal");
            m_sink = {};

            Run(w.worker);

            EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES), c.bytes);
            EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT), c.percents);
            // Bytes before percent, pair by pair.
            for (size_t i = 0; i + 1 < m_sink.m_posts.size(); i += 2) {
                EXPECT_EQ(m_sink.m_posts[i].message, WM_BENCH_BYTES);
                EXPECT_EQ(m_sink.m_posts[i + 1].message, WM_BENCH_PERCENT);
            }
            EXPECT_EQ(m_sink.m_posts.size(), 2 * c.bytes.size() + 1);
            EXPECT_EQ(m_state.m_totalBytes, c.size);
            ExpectEnded();
            EXPECT_EQ(ReadAll(PathOf("src")), source);
            if (w.worker == CopyWorker) {
                EXPECT_EQ(ReadAll(PathOf("copy")), source);
            }
        }
    }
}

TEST_F(BenchTest, WriteMakesExactly100MBOfWhatTheBufferHolds)
{
    const Bytes block = Pattern(kBlockSize, 7);
    std::memcpy(m_state.m_buffer, block.data(), kBlockSize);
    std::memset(m_state.m_buffer + kBlockSize, 0xEE, kBlockSize);
    m_state.m_srcPath = PathOf("out");
    m_state.m_dstPath = PathOf("never touched");
    m_state.m_writeSize = kBenchWriteSize;

    Run(WriteWorker);

    const std::vector<int64_t> bytes = m_sink.Values(WM_BENCH_BYTES);
    ASSERT_EQ(bytes.size(), 3200u + 1);
    for (size_t i = 0; i < 3200; ++i) {
        ASSERT_EQ(bytes[i], static_cast<int64_t>(i + 1) * kBlockSize) << "block " << i + 1;
    }
    EXPECT_EQ(bytes.back(), kBenchWriteSize);
    EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT).back(), 100);
    EXPECT_EQ(m_state.m_totalBytes, kBenchWriteSize);
    ExpectEnded();
    EXPECT_FALSE(std::filesystem::exists(PathOf("never touched")));

    std::ifstream in(PathOf("out"), std::ios::binary);
    Bytes got(kBlockSize);
    for (uint32_t i = 0; i < 3200; ++i) {
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(got.data()), kBlockSize)) << "block " << i + 1;
        ASSERT_EQ(got, block) << "block " << i + 1;
    }
    EXPECT_EQ(std::filesystem::file_size(PathOf("out")), kBenchWriteSize);
}

#if !defined( \
    _WIN32)  // Linux only. Windows: the run shares the file with no one, so nothing can cut it
// A source that shrinks under the run: Read and Copy count, and Copy writes, only the bytes
// that were there, not whole blocks of whatever the buffer held before.
TEST_F(BenchTest, ShortReadsCountOnlyTheBytesRead)
{
    const Bytes source = Pattern(3 * kBlockSize + 100);
    const struct {
        NamedWorker worker;
        bool copies;
    } cases[] = {{{"Read", ReadWorker}, false}, {{"Copy", CopyWorker}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.worker.name);
        WriteAll(PathOf("src"), source);
        m_state.m_srcPath = PathOf("src");
        m_state.m_dstPath = PathOf("copy");
        m_sink = {};
        m_sink.m_onPost = [&](WorkerMessage message, int64_t value) {
            if (message == WM_BENCH_BYTES && value == kBlockSize) {
                std::filesystem::resize_file(PathOf("src"), 40000);
            }
        };

        Run(c.worker.worker);

        EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES),
                  (std::vector<int64_t>{32768, 40000, 40000, 40000}));
        // The share of the size set out with that was really moved: 40,000 of 98,404.
        EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT).back(), 40);
        ExpectEnded();
        if (c.copies) {
            EXPECT_EQ(ReadAll(PathOf("copy")), Prefix(source, 40000));
        }
    }
}
#endif

TEST_F(BenchTest, PathsLongerThan259CharactersWork)
{
    const std::string dir = PathOf(std::string(150, 'a')) + "/" + std::string(150, 'b');
    std::filesystem::create_directories(dir);
    const Bytes source = Pattern(40000);
    m_state.m_srcPath = dir + "/source.dat";
    m_state.m_dstPath = dir + "/destination.dat";
    ASSERT_GT(m_state.m_dstPath.size(), 300u);
    WriteAll(m_state.m_srcPath, source);

    Run(CopyWorker);

    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    EXPECT_EQ(ReadAll(dir + "/destination.dat"), source);
    ExpectEnded();
}

// --- Files of 4 GiB and more -------------------------------------------------------------

constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint64_t kBigSizes[] = {k4GiB - 1, k4GiB, k4GiB + 100, 5 * k4GiB / 4};

// Sparse files of several GiB: on tmpfs a hole reads as the shared zero page, so reading them
// is fast and costs no memory; only what Copy writes takes room, one destination at a time.
// Where /dev/shm is missing or small, the temporary folder serves, only slower.
std::string BigFileBase()
{
#if defined(_WIN32)
    // Under Wine, Linux's own /dev/shm is Z:\\dev\\shm.
    std::error_code error;
    if (std::filesystem::is_directory("Z:\\dev\\shm", error)) {
        return "Z:\\dev\\shm";
    }
    return std::filesystem::temp_directory_path().string();
#else
    struct statfs fs {};
    const uint64_t room = 5 * k4GiB / 4 + (1ull << 30);
    if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
        static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) > room) {
        return "/dev/shm";
    }
    return "/tmp";
#endif
}

// A sparse file of `size` bytes with a distinct byte at each of `marks` that lies inside it,
// so that a copy or a compare that skips or wraps any part of it shows.
void MakeSparse(const std::string& path, uint64_t size, const std::vector<uint64_t>& marks)
{
    std::filesystem::remove(path);
    {
        // One byte at the end gives the size; everything before it stays a hole. Not
        // resize_file: mingw-w64's refuses sizes beyond the free space of the volume whose
        // serial number matches the file's, and under Wine that may be another volume.
        std::ofstream end(path, std::ios::binary);
        if (size > 0) {
            end.seekp(static_cast<std::streamoff>(size - 1));
            end.put('\0');
        }
    }
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    for (uint64_t at : marks) {
        if (at < size) {
            file.seekp(static_cast<std::streamoff>(at));
            file.put(static_cast<char>(0x80 | (at % 127)));
        }
    }
    ASSERT_TRUE(file.good()) << path;
}

// Near both ends and on both sides of every 4 GiB boundary of the sizes above.
const std::vector<uint64_t> kMarks = {0,     12345,      k4GiB - 2,        k4GiB - 1,
                                      k4GiB, k4GiB + 99, 5 * k4GiB / 4 - 1};

// Both files whole, byte for byte, in pieces of 1 MiB.
bool SameBytes(const std::string& a, const std::string& b)
{
    if (std::filesystem::file_size(a) != std::filesystem::file_size(b)) {
        return false;
    }
    std::ifstream inA(a, std::ios::binary);
    std::ifstream inB(b, std::ios::binary);
    std::vector<char> pieceA(1 << 20);
    std::vector<char> pieceB(1 << 20);
    while (inA && inB) {
        inA.read(pieceA.data(), static_cast<std::streamsize>(pieceA.size()));
        inB.read(pieceB.data(), static_cast<std::streamsize>(pieceB.size()));
        if (inA.gcount() != inB.gcount() ||
            std::memcmp(pieceA.data(), pieceB.data(), static_cast<size_t>(inA.gcount())) != 0) {
            return false;
        }
    }
    return inA.eof() && inB.eof();
}

class BenchBigFileTest : public BenchTest {
protected:
    std::string BigPathOf(const std::string& name) const { return m_bigFolder.File(name); }

    CTempFolder m_bigFolder{BigFileBase()};
};

// One test per worker: each takes seconds, and CTest can run them side by side.
class BenchBigFileWorkerTest : public BenchBigFileTest,
                               public ::testing::WithParamInterface<NamedWorker> {};

TEST_P(BenchBigFileWorkerTest, MovesEveryByteOfFilesOf4GiBAndMore)
{
    const NamedWorker& w = GetParam();
    for (const uint64_t size : kBigSizes) {
        SCOPED_TRACE(std::string(w.name) + " of " + std::to_string(size) + " bytes");
        MakeSparse(BigPathOf("src"), size, kMarks);
        MakeSparse(BigPathOf("equal"), size, kMarks);
        m_state.m_srcPath = BigPathOf("src");
        m_state.m_dstPath = w.worker == CopyWorker ? BigPathOf("copy") : BigPathOf("equal");
        m_sink = {};

        Run(w.worker);

        EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
        EXPECT_TRUE(m_sink.Texts(WM_BENCH_DIFF).empty());
        EXPECT_EQ(m_state.m_totalBytes, size);
        const std::vector<int64_t> bytes = m_sink.Values(WM_BENCH_BYTES);
        // Every full block, then the tail.
        ASSERT_EQ(bytes.size(), size / kBlockSize + 1);
        EXPECT_EQ(bytes[bytes.size() - 2], static_cast<int64_t>(size / kBlockSize * kBlockSize));
        EXPECT_EQ(bytes.back(), static_cast<int64_t>(size));
        // The last full block is 99 or 100 percent of the whole, not of its 32-bit rest.
        const std::vector<int64_t> percents = m_sink.Values(WM_BENCH_PERCENT);
        EXPECT_GE(percents[percents.size() - 2], 99);
        EXPECT_EQ(percents.back(), 100);
        ExpectEnded();
        if (w.worker == CopyWorker) {
            EXPECT_TRUE(SameBytes(BigPathOf("src"), BigPathOf("copy")));
            std::filesystem::remove(BigPathOf("copy"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, BenchBigFileWorkerTest, ::testing::ValuesIn(kSourceWorkers),
                         [](const ::testing::TestParamInfo<NamedWorker>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BenchBigFileTest, CompareFindsADifferenceBeyond4GiB)
{
    const uint64_t size = 5 * k4GiB / 4;
    std::vector<uint64_t> marksAndOneMore = kMarks;
    marksAndOneMore.push_back(k4GiB + 10);
    const struct {
        const char* name;
        uint64_t destinationSize;
        std::vector<uint64_t> destinationMarks;
        const char* difference;
    } cases[] = {
        {"differ 10 bytes past 4 GiB", size, marksAndOneMore, "Different at 4294967306"},
        {"differ at the last byte",
         size,
         {0, 12345, k4GiB - 2, k4GiB - 1, k4GiB, k4GiB + 99},
         "Different at 5368709119"},
        {"destination ends 100 bytes past 4 GiB", k4GiB + 100, kMarks, "Different at 4294967396"},
    };
    MakeSparse(BigPathOf("src"), size, kMarks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeSparse(BigPathOf("dst"), c.destinationSize, c.destinationMarks);
        m_state.m_srcPath = BigPathOf("src");
        m_state.m_dstPath = BigPathOf("dst");
        m_sink = {};

        Run(CompareWorker);

        EXPECT_EQ(m_sink.Texts(WM_BENCH_DIFF), std::vector<std::string>{c.difference});
        EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
        ExpectEnded();
    }
}

// --- Compare ------------------------------------------------------------------------------

// Two blocks that are the same: a destination of one block and a bit then finds the rest of
// its second block in the buffer, left over from the first.
const Bytes kTwoEqualBlocks = Concat(Pattern(kBlockSize), Pattern(kBlockSize));

struct CompareCase {
    const char* name;
    Bytes source;
    Bytes destination;
    const char* difference;  // nullptr: the files are equal
    std::vector<int64_t> bytes;
    std::vector<int64_t> percents;
};

const CompareCase kCompareCases[] = {
    {"equal",
     Pattern(100000),
     Pattern(100000),
     nullptr,
     {32768, 65536, 98304, 100000},
     {32, 65, 98, 100}},
    {"differ first at 40000",
     Pattern(100000),
     Flipped(Flipped(Pattern(100000), 40000), 90000),
     "Different at 40000",
     {32768, 65536},
     {32}},
    {"differ at 0", Pattern(100000), Flipped(Pattern(100000), 0), "Different at 0", {32768}, {}},
    {"differ in the tail",
     Pattern(40000),
     Flipped(Pattern(40000), 39999),
     "Different at 39999",
     {32768, 40000},
     {81}},
    {"shorter, stale buffer would match",
     kTwoEqualBlocks,
     Prefix(kTwoEqualBlocks, 40000),
     "Different at 40000",
     {32768, 65536},
     {50}},
    {"shorter, ends at a block",
     Pattern(40000),
     Pattern(32768),
     "Different at 32768",
     {32768, 40000},
     {81}},
    {"shorter, differ earlier",
     Pattern(65536),
     Flipped(Pattern(50000), 100),
     "Different at 100",
     {32768},
     {}},
    {"empty destination", Pattern(100), {}, "Different at 0", {100}, {}},
    {"longer by one byte",
     Pattern(40000),
     Pattern(40001),
     "Different at 40000",
     {32768, 40000},
     {81}},
    {"longer, source of whole blocks",
     Pattern(65536),
     Pattern(65537),
     "Different at 65536",
     {32768, 65536, 65536},
     {50, 100}},
    {"empty source, longer destination", {}, Pattern(1), "Different at 0", {0}, {}},
    {"both empty", {}, {}, nullptr, {0}, {100}},
};

TEST_F(BenchTest, CompareReportsTheFirstDifferenceAndNoProgressAfterIt)
{
    for (const CompareCase& c : kCompareCases) {
        SCOPED_TRACE(c.name);
        WriteAll(PathOf("src"), c.source);
        WriteAll(PathOf("dst"), c.destination);
        m_state.m_srcPath = PathOf("src");
        m_state.m_dstPath = PathOf("dst");
        // Leftovers of an earlier run must not count as destination bytes.
        std::memset(m_state.m_buffer, 0, kBufferSize);
        m_sink = {};

        Run(CompareWorker);

        EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES), c.bytes);
        EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT), c.percents);
        if (c.difference) {
            EXPECT_EQ(m_sink.Texts(WM_BENCH_DIFF), std::vector<std::string>{c.difference});
            ASSERT_GE(m_sink.m_posts.size(), 2u);
            EXPECT_EQ(m_sink.m_posts[m_sink.m_posts.size() - 2].message, WM_BENCH_DIFF);
        } else {
            EXPECT_TRUE(m_sink.Texts(WM_BENCH_DIFF).empty());
        }
        EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
        ExpectEnded();
    }
}

TEST(FindFirstDifferenceTest, FindsTheFirstDifferingByteWithinCount)
{
    const uint8_t a[] = {1, 2, 3, 4, 5, 6};
    const struct {
        const char* name;
        uint8_t b[6];
        uint32_t count;
        bool equal;
        uint32_t index;  // 777: left untouched
    } cases[] = {
        {"count 0", {9, 9, 9, 9, 9, 9}, 0, true, 777},
        {"equal", {1, 2, 3, 4, 5, 6}, 6, true, 777},
        {"differ only past count", {1, 2, 3, 4, 5, 9}, 5, true, 777},
        {"first byte", {0, 2, 3, 4, 5, 6}, 6, false, 0},
        {"middle, first of two", {1, 2, 0, 4, 0, 6}, 6, false, 2},
        {"last byte", {1, 2, 3, 4, 5, 0}, 6, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t index = 777;
        EXPECT_EQ(FindFirstDifference(a, c.b, c.count, index), c.equal);
        EXPECT_EQ(index, c.index);
    }
}

// --- Errors -------------------------------------------------------------------------------

TEST_F(BenchTest, CopyAndCompareOfAFileWithItselfFailWithoutTouchingIt)
{
    for (const NamedWorker& w : {NamedWorker{"Copy", CopyWorker}, {"Compare", CompareWorker}}) {
        SCOPED_TRACE(w.name);
        const Bytes source = Pattern(100000);
        WriteAll(PathOf("same"), source);
        m_state.m_srcPath = PathOf("same");
        m_state.m_dstPath = PathOf("same");
        m_sink = {};

        Run(w.worker);

        const std::vector<std::string> errors = m_sink.Texts(WM_WORKER_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(PathOf("same")), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("already in use"), std::string::npos) << errors[0];
        EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
        ExpectEnded();
        EXPECT_EQ(ReadAll(PathOf("same")), source);
    }
}

TEST_F(BenchTest, MissingSourceEndsTheRunWithItsNameAndReason)
{
    for (const NamedWorker& w : kSourceWorkers) {
        SCOPED_TRACE(w.name);
        m_state.m_srcPath = PathOf("missing");
        m_state.m_dstPath = PathOf("dst");
        m_sink = {};

        Run(w.worker);

        EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
                  std::vector<std::string>{"Could not open " + PathOf("missing") +
                                           ": No such file or directory."});
        EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
        ExpectEnded();
        // The source opens first: Copy creates nothing when it has nothing to copy.
        EXPECT_FALSE(std::filesystem::exists(PathOf("dst")));
    }
}

// The source was open when the destination failed; a closed source opens again at once,
// while one left open would refuse the exclusive open.
void ExpectSourceClosed(const std::string& path)
{
    platform::CFile again;
    platform::CFileException error;
    EXPECT_TRUE(again.Open(path, platform::CFile::modeRead, &error)) << error.Describe();
}

#if !defined(_WIN32)  // Linux's /proc and loop devices, for the Linux-only tests below
// No descriptor of this process refers to `path` any more. Unlike ExpectSourceClosed it also
// sees a device that anyone may open, such as /dev/full.
void ExpectNotHeldOpen(const std::string& path)
{
    const std::filesystem::path target = std::filesystem::weakly_canonical(path);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code gone;  // the iterator's own descriptor closes while we look
        const std::filesystem::path link = std::filesystem::read_symlink(fd.path(), gone);
        EXPECT_NE(link, target) << "descriptor " << fd.path().filename().string();
    }
}

// A loop device over a sparse image of `size` bytes, detached again when the object goes.
// Needs root and /dev/loop-control; Missing() says what is missing, in words.
class CLoopDevice {
public:
    CLoopDevice(const std::string& image, uint64_t size)
    {
        if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0) {
            return;
        }
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, size);
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        // Another process may take the free device first: then ask again.
        for (int attempt = 0; attempt < 10 && control >= 0 && backing >= 0 && m_fd < 0; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                break;
            }
            m_path = "/dev/loop" + std::to_string(number);
            m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
            if (m_fd >= 0 && ::ioctl(m_fd, LOOP_SET_FD, backing) != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
        if (backing >= 0) ::close(backing);
        if (control >= 0) ::close(control);
    }
    ~CLoopDevice()
    {
        if (m_fd >= 0) {
            ::ioctl(m_fd, LOOP_CLR_FD, 0);
            ::close(m_fd);
        }
    }
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;

    std::string Missing() const
    {
        if (::geteuid() != 0) return "needs root to attach a loop device";
        if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control";
        return m_fd < 0 ? "could not attach a loop device" : "";
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};
#endif

TEST_F(BenchTest, DestinationThatDoesNotOpenEndsTheRunAndClosesTheSource)
{
    WriteAll(PathOf("src"), Pattern(100000));
    WriteAll(PathOf("plain file"), Pattern(10));
    const struct {
        const char* destination;
        const char* reason;
    } cases[] = {
        {"no such folder/dst", "No such file or directory"},
    // Windows says no more of a path through a file than that it is not there.
#if defined(_WIN32)
        {"plain file/dst", "No such file or directory"},
#else
        {"plain file/dst", "Not a directory"},
#endif
    };
    for (const NamedWorker& w : {NamedWorker{"Copy", CopyWorker}, {"Compare", CompareWorker}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " to " + c.destination);
            m_state.m_srcPath = PathOf("src");
            m_state.m_dstPath = PathOf(c.destination);
            m_sink = {};

            Run(w.worker);

            const std::vector<std::string> errors = m_sink.Texts(WM_WORKER_ERROR);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "Could not open " + PathOf(c.destination) + ": " + c.reason + ".");
            ExpectEnded();
            ExpectSourceClosed(PathOf("src"));
        }
    }
}

#if !defined(_WIN32)  // Linux only: a read-only tmpfs mount
// Root writes through any permission: as root the folder is a read-only file system.
TEST_F(BenchTest, CopyIntoAReadOnlyFolderEndsTheRunAndClosesTheSource)
{
    WriteAll(PathOf("src"), Pattern(100000));
    const std::string folder = PathOf("read-only");
    std::filesystem::create_directory(folder);
    struct CWritableAgain {
        std::string folder;
        ~CWritableAgain()
        {
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        }
    } writableAgain{folder};
    testsupport::CMount readOnly;  // after the folder's guard: unmounted first
    std::string reason;
    if (::geteuid() == 0) {
        SKIP_OR_FAIL_ON_CI(readOnly.Mount("tmpfs", folder, "tmpfs", MS_RDONLY, "size=1m"));
        reason = "Read-only file system";
    } else {
        std::filesystem::permissions(
            folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        reason = "Permission denied";
    }
    m_state.m_srcPath = PathOf("src");
    m_state.m_dstPath = folder + "/dst";

    Run(CopyWorker);

    EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
              std::vector<std::string>{"Could not open " + folder + "/dst: " + reason + "."});
    ExpectEnded();
    ExpectSourceClosed(PathOf("src"));
}
#endif

// Read, Copy and Compare take regular files and block devices only. A FIFO would hold the
// worker in its open until someone opened the other end; the worker must refuse it at once.
TEST_F(BenchTest, WhatIsNeitherAFileNorABlockDeviceIsRefusedAtOpen)
{
    WriteAll(PathOf("file"), Pattern(100000));
    std::filesystem::create_directory(PathOf("folder"));
    // Absolute paths are the system's own devices.
    const struct {
        const char* path;
        const char* kind;
    } kinds[] = {
        {"folder", "a folder"},
#if defined(_WIN32)
        {"NUL", "a character device"},
#else
        {"fifo", "a named pipe (FIFO)"},
        {"/dev/null", "a character device"},
#endif
    };
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0) << std::strerror(errno);
#endif
    const struct {
        NamedWorker worker;
        bool asSource;
    } roles[] = {
        {{"Read", ReadWorker}, true},        {{"Copy", CopyWorker}, true},
        {{"Compare", CompareWorker}, true},  {{"Copy", CopyWorker}, false},
        {{"Compare", CompareWorker}, false},
    };
    for (const auto& k : kinds) {
        for (const auto& r : roles) {
            const std::string name = k.path;
            const std::string refused = name == "NUL" || name[0] == '/' ? name : PathOf(name);
            SCOPED_TRACE(std::string(r.worker.name) + (r.asSource ? " from " : " to ") + refused);
            m_state.m_srcPath = r.asSource ? refused : PathOf("file");
            m_state.m_dstPath = r.asSource ? PathOf("copy") : refused;
            m_sink = {};

            if (!RunLaunched(r.worker.worker)) {
                // Held in an open that nothing will end: no thread can join it, and waiting
                // would hang the whole run. End it here, saying why.
                std::fprintf(stderr, "FAILED: %s waited in its open of %s\n", r.worker.name,
                             refused.c_str());
                std::_Exit(1);
            }

            EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
                      std::vector<std::string>{"Could not open " + refused + ": It is " + k.kind +
                                               ", not a regular file or a block device."});
            EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
            ExpectEnded();
            ExpectSourceClosed(PathOf("file"));
            EXPECT_FALSE(std::filesystem::exists(PathOf("copy")));
        }
    }
}

#if !defined(_WIN32)  // Linux only: FIFOs, sockets and character devices
// Write takes a file or a device that takes bytes, and refuses at once what would hold it in
// its open (a FIFO without a reader) or hand its bytes to another program (a FIFO with one, a
// socket); nothing is written to either.
TEST_F(BenchTest, WriteRefusesAFifoAndASocketWithoutWaitingAndTakesDevices)
{
    ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::mkfifo(PathOf("read fifo").c_str(), 0600), 0) << std::strerror(errno);
    const int reader = ::open(PathOf("read fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = PathOf("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::listen(listener, 1);
    const struct {
        std::string path;
        const char* refusal;  // null: the run writes all its bytes
    } cases[] = {
        {PathOf("fifo"), "a named pipe (FIFO)"},
        {PathOf("read fifo"), "a named pipe (FIFO)"},
        {socketPath, "a socket"},
        {"/dev/null", nullptr},
        {PathOf("new file"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_state.m_srcPath = c.path;
        m_state.m_writeSize = kBenchWriteSize;
        m_sink = {};

        if (!RunLaunched(WriteWorker)) {
            // Held in an open that nothing will end: no thread can join it, and waiting
            // would hang the whole run. End it here, saying why.
            std::fprintf(stderr, "FAILED: Write waited in its open of %s\n", c.path.c_str());
            std::_Exit(1);
        }

        if (c.refusal != nullptr) {
            EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
                      std::vector<std::string>{"Could not open " + c.path + ": It is " + c.refusal +
                                               ", not a file or a device."});
            EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
        } else {
            EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
            EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES).back(), kBenchWriteSize);
        }
        ExpectEnded();
    }
    char byte;
    // End of file: no byte came, and no writer holds the FIFO any more.
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    ::close(listener);
}

// Copy empties its destination only after the source has been read and the destination is
// known to hold none of the source's data: a loop device and the file behind it share their
// bytes, so copying one onto the other would destroy what it copies.
TEST_F(BenchTest, CopyNeverEmptiesOrWritesTheSourcesOwnStorage)
{
    constexpr uint64_t kSize = 4 * kBlockSize;
    const CLoopDevice device(PathOf("image"), kSize);
    SKIP_OR_FAIL_ON_CI(device.Missing());
    const Bytes data = Pattern(kSize, 9);
    WriteAll(PathOf("image"), data);
    const struct {
        const char* what;
        std::string src, dst;
        const char* reason;
    } cases[] = {
        {"device onto its file", device.Path(), PathOf("image"),
         "It is the file behind the source, a loop device"},
        {"file onto its device", PathOf("image"), device.Path(),
         "It is a loop device of the source file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_state.m_srcPath = c.src;
        m_state.m_dstPath = c.dst;
        m_sink = {};

        Run(CopyWorker);

        EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
                  std::vector<std::string>{"Could not open " + c.dst + ": " + c.reason +
                                           "; nothing was changed."});
        EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
        ExpectEnded();
        EXPECT_EQ(std::filesystem::file_size(PathOf("image")), kSize);
        EXPECT_EQ(ReadAll(PathOf("image")), data);
    }
}

// A source that fails its first read leaves an existing destination as it was.
TEST_F(BenchTest, CopyFromASourceThatCannotBeReadLeavesTheDestinationAlone)
{
    const std::string unreadable = "/sys/class/net/lo/speed";
    ASSERT_TRUE(std::filesystem::is_regular_file(unreadable)) << unreadable;
    const Bytes kept = Pattern(50000, 4);
    WriteAll(PathOf("dst"), kept);
    m_state.m_srcPath = unreadable;
    m_state.m_dstPath = PathOf("dst");

    Run(CopyWorker);

    EXPECT_EQ(
        m_sink.Texts(WM_WORKER_ERROR),
        std::vector<std::string>{"Could not read " + unreadable + " at byte 0: Invalid argument."});
    ExpectEnded();
    EXPECT_EQ(ReadAll(PathOf("dst")), kept);
}
#endif

#if !defined(_WIN32)  // Linux only: /dev/full
// What a Write run holds is the file it writes: /dev/full, which takes the open and refuses
// every byte, like a drive that is full.
TEST_F(BenchTest, WriteErrorsEndTheRunWithTheFileAndTheReason)
{
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    m_state.m_srcPath = "/dev/full";
    m_state.m_writeSize = kBenchWriteSize;

    Run(WriteWorker);

    EXPECT_EQ(
        m_sink.Texts(WM_WORKER_ERROR),
        std::vector<std::string>{"Could not write /dev/full at byte 0: No space left on device."});
    EXPECT_TRUE(m_sink.Values(WM_BENCH_BYTES).empty());
    ExpectEnded();
    ExpectNotHeldOpen("/dev/full");
}
#endif

#if !defined(_WIN32)  // Linux only: a loop device
// A device of two blocks takes them and then refuses the third.
TEST_F(BenchTest, CopyOntoAFullDeviceEndsTheRunWithTheDeviceAndTheReason)
{
    const CLoopDevice device(PathOf("image"), 2 * kBlockSize);
    SKIP_OR_FAIL_ON_CI(device.Missing());
    WriteAll(PathOf("src"), Pattern(100000));
    m_state.m_srcPath = PathOf("src");
    m_state.m_dstPath = device.Path();

    Run(CopyWorker);

    EXPECT_EQ(m_sink.Texts(WM_WORKER_ERROR),
              std::vector<std::string>{"Could not write " + device.Path() +
                                       " at byte 65,536: No space left on device."});
    EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES), (std::vector<int64_t>{32768, 65536}));
    ExpectEnded();
    ExpectSourceClosed(PathOf("src"));
    ExpectSourceClosed(device.Path());
}
#endif

#if !defined(_WIN32)  // Linux only: a sysfs file
// A sysfs attribute that the interface cannot answer: a regular file of 4,096 bytes whose
// read fails.
TEST_F(BenchTest, ReadErrorsEndTheRunWithTheFileAndTheReason)
{
    const std::string unreadable = "/sys/class/net/lo/speed";
    ASSERT_TRUE(std::filesystem::is_regular_file(unreadable)) << unreadable;
    m_state.m_srcPath = unreadable;

    Run(ReadWorker);

    EXPECT_EQ(
        m_sink.Texts(WM_WORKER_ERROR),
        std::vector<std::string>{"Could not read " + unreadable + " at byte 0: Invalid argument."});
    ExpectEnded();
}
#endif

// --- Stop ---------------------------------------------------------------------------------

// Stop pressed while block 3 of 10 is reported: no block 4, the tail moves its 100 bytes from
// where the blocks stopped, and the last percent is where the run really ended (98,404 of
// 327,780 bytes), not 100. Runs on a launched thread, as in the dialog.
TEST_F(BenchTest, StopEndsAfterTheCurrentBlockAndStillDoesTheTail)
{
    const Bytes source = Pattern(10 * kBlockSize + 100);
    for (const NamedWorker& w : kSourceWorkers) {
        SCOPED_TRACE(w.name);
        WriteAll(PathOf("src"), source);
        WriteAll(PathOf("equal"), source);
        m_state.m_srcPath = PathOf("src");
        m_state.m_dstPath = w.worker == CopyWorker ? PathOf("copy") : PathOf("equal");
        m_thread.ClearStopRequest();
        m_sink = {};
        m_sink.m_onPost = [&](WorkerMessage message, int64_t value) {
            if (message == WM_BENCH_BYTES && value == 3 * kBlockSize) {
                m_thread.RequestStop();
            }
        };

        ASSERT_TRUE(RunLaunched(w.worker)) << "the worker did not end";

        EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES),
                  (std::vector<int64_t>{32768, 65536, 98304, 98404}));
        EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT), (std::vector<int64_t>{9, 19, 29, 30}));
        EXPECT_TRUE(m_sink.Texts(WM_BENCH_DIFF).empty());
        ExpectEnded();
        if (w.worker == CopyWorker) {
            EXPECT_EQ(ReadAll(PathOf("copy")), Prefix(source, 98404));
        }
    }
}

#if !defined(_WIN32)  // Linux only: a loop device
// A block device's node says 0 bytes; the run takes the device's own size, and Stop ends it
// after the block in progress as for a file.
TEST_F(BenchTest, ReadOfABlockDeviceTakesItsSizeAndStopsAfterTheCurrentBlock)
{
    constexpr uint64_t kDeviceSize = 32 * kBlockSize;
    const CLoopDevice device(PathOf("image"), kDeviceSize);
    SKIP_OR_FAIL_ON_CI(device.Missing());
    m_state.m_srcPath = device.Path();
    m_thread.ClearStopRequest();
    m_sink.m_onPost = [&](WorkerMessage message, int64_t value) {
        if (message == WM_BENCH_BYTES && value == 3 * kBlockSize) {
            m_thread.RequestStop();
        }
    };

    ASSERT_TRUE(RunLaunched(ReadWorker)) << "the worker did not end";

    EXPECT_EQ(m_state.m_totalBytes, kDeviceSize);
    EXPECT_EQ(m_sink.Values(WM_BENCH_BYTES), (std::vector<int64_t>{32768, 65536, 98304, 98304}));
    EXPECT_EQ(m_sink.Values(WM_BENCH_PERCENT), (std::vector<int64_t>{3, 6, 9, 9}));
    EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    ExpectEnded();
}
#endif

// --- Statistics ---------------------------------------------------------------------------

TEST(BenchStatisticsTest, ElapsedTimeTexts)
{
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},       {5, "00:00:05"},
        {59, "00:00:59"},      {60, "00:01:00"},
        {3599, "00:59:59"},    {3725, "01:02:05"},
        {360000, "100:00:00"}, {4294967295u, "1193046:28:15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatElapsed(c.seconds), c.text) << c.seconds;
    }
}

TEST(BenchStatisticsTest, SubSecondCompletionShowsMicroseconds)
{
    const struct {
        double us;
        const char* text;
    } cases[] = {
        {1234.9, "00:00:00 (  1234 us)"},
        {0.7, "00:00:00 (     0 us)"},
        {999999.99, "00:00:00 (999999 us)"},
        {1000000.5, "00:00:00 (1000000 us)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatElapsedWithMicros(0, c.us), c.text) << c.us;
    }
}

TEST(BenchStatisticsTest, TransferRateOfTheBytesMoved)
{
    const struct {
        uint64_t bytes;
        double us;
        int64_t rate;
    } cases[] = {
        {104857600, 2000000.0, 51200},
        {5368709120, 1000000.0, 5242880},
        {104857600, 5400000.0, 18962},  // 18,962.96: truncated
        {32768, 1000000.0, 32},
        {0, 1234.9, 0},
        {4294967295u, 1.0, 4194303999023},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferRateKBps(c.bytes, c.us), c.rate) << c.bytes << " bytes, " << c.us;
    }
    EXPECT_EQ(TransferRateKBps(104857600, 0.0), std::nullopt);
}

}  // namespace
