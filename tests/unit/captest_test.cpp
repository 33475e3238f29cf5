// The capacity test's writer and verifier on temporary folders, driven directly through a
// recording sink.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/captest_support.h"

namespace {

// Free space giving a test size of 10 full blocks and a 5,248-byte tail (332,928 bytes).
constexpr uint64_t kTenBlocksFree = 370000;
constexpr uint32_t kTenBlocksSize = 332928;
constexpr uint32_t kTenBlocksTail = 5248;

TEST(CapacityTestSize, NineTenthsOfFreeSpaceRoundedTo256AndClampedTo32Bits) {
    struct Case {
        uint64_t freeToCaller;
        uint32_t testSize;
    };
    const Case cases[] = {
        {0, 0},
        {255, 0},
        {36608, 32947},  // the smallest free space that gives a full block
        {123456789, 111111091},
        {1000000123, 900000000},  // the 123 bytes above the multiple of 256 go first
        {4772186111, 4294967270},  // the last free space whose nine tenths fit in 32 bits
        {4772186112, 4294967295},  // would wrap to 204
        {8589934592, 4294967295},  // would wrap to 3,435,973,836
        {UINT64_MAX, 4294967295},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeTestSize(c.freeToCaller), c.testSize) << "free " << c.freeToCaller;
    }
}

TEST(CapacityTestText, VerdictAndPath) {
    EXPECT_EQ(FormatCompareOk(104857600), "Compare OK (100.00 MB)");
    EXPECT_EQ(FormatCompareOk(900000000), "Compare OK (858.31 MB)");
    EXPECT_EQ(FormatCompareOk(4294967295u), "Compare OK (4096.00 MB)");
    EXPECT_EQ(FormatTestFilePath(0), "A:\\TESTDATA.XXX");
    EXPECT_EQ(FormatTestFilePath(4), "E:\\TESTDATA.XXX");
}

TEST(CapacityTestRandom, FillIsRandModulo256AfterSrand) {
    // Seed 0 is a special case of both (taken as 1); the others are ordinary and time-like.
    for (unsigned seed : {0u, 1u, 42u, 1700000000u}) {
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

class CapacityTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state->m_srcPath = m_path;
        m_state->m_dstPath = m_path;
    }

    void Write(uint64_t freeToCaller) {
        m_state->m_freeToCaller = freeToCaller;
        RunTestWorker(TestWriteWorker, *m_state, m_writeSink);
    }
    bool Verify() {
        m_verifySink.m_posts.clear();
        RunTestWorker(TestVerifyWorker, *m_state, m_verifySink);
        return IsTestFileIntact(*m_state);
    }
    // The worker's last posts: an error (if any) and the completion with 0.
    void ExpectEndedCleanly(const CRecordingSink& sink, WorkerMessage completion) {
        ASSERT_FALSE(sink.m_posts.empty());
        EXPECT_EQ(sink.m_posts.back().message, completion);
        EXPECT_EQ(sink.m_posts.back().value, 0);
        EXPECT_EQ(m_state->m_running, 0);
        EXPECT_FALSE(m_state->m_dstFile.IsOpen());
    }
    void ExpectNoError(const CRecordingSink& sink) {
        for (const CPosted& p : sink.m_posts) {
            EXPECT_NE(p.message, WM_WORKER_ERROR) << p.text;
        }
    }
    // The error text the worker posted just before its completion.
    std::string ErrorText(const CRecordingSink& sink) {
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
    std::unique_ptr<CWorkerState> m_state = std::make_unique<CWorkerState>();
    CRecordingSink m_writeSink;
    CRecordingSink m_verifySink;
};

TEST_F(CapacityTest, OneBlockFileIsHeaderDigestThenSeededFillThenRepeatedTail) {
    const auto before = static_cast<unsigned>(std::time(nullptr));
    Write(36608);
    const auto after = static_cast<unsigned>(std::time(nullptr));
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{99, 100}));

    const std::vector<uint8_t> file = ReadAll(m_path);
    ASSERT_EQ(file.size(), 32947u);
    EXPECT_TRUE(HeaderMatchesData(file));
    EXPECT_EQ(0, std::memcmp(file.data(), m_state->m_digest, 16));
    EXPECT_EQ(m_state->m_strDigest.size(), 32u);
    EXPECT_EQ(m_state->m_strDigest.find_first_of("abcdef"), std::string::npos);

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

TEST_F(CapacityTest, WriterPostsEachBlocksPercentAndStartsWithZeroPlaceholder) {
    std::vector<uint8_t> headerDuringWrite;
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && headerDuringWrite.empty()) {
            headerDuringWrite = ReadAll(m_path);
            headerDuringWrite.resize(16);
        }
    };
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT),
              (std::vector<int64_t>{9, 19, 29, 39, 49, 59, 68, 78, 88, 98, 100}));
    EXPECT_EQ(m_state->m_totalBytes, kTenBlocksSize);
    // A fresh state has never computed a digest: the placeholder is 16 zero bytes.
    EXPECT_EQ(headerDuringWrite, std::vector<uint8_t>(16, 0));

    const std::vector<uint8_t> file = ReadAll(m_path);
    ASSERT_EQ(file.size(), kTenBlocksSize);
    EXPECT_TRUE(HeaderMatchesData(file));
    // The tail repeats the first bytes of the tenth block's fill.
    EXPECT_EQ(0, std::memcmp(file.data() + 10 * kBlockSize, file.data() + 9 * kBlockSize,
                             kTenBlocksTail));
}

TEST_F(CapacityTest, RoundTripFindsEveryChangeToTheFile) {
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
        EXPECT_EQ(m_state->m_testFileSize, file.size());
        EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT).back(), 100);
    }
}

TEST_F(CapacityTest, WriteStoppedDuringBlockThreeStillVerifies) {
    m_writeSink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_writeSink.Values(WM_TEST_PERCENT).size() == 3) {
            m_state->RequestStop();
        }
    };
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{9, 19, 29, 100}));
    EXPECT_EQ(ReadAll(m_path).size(), 3 * kBlockSize + kTenBlocksTail);

    m_state->ClearStopRequest();
    EXPECT_TRUE(Verify());
}

TEST_F(CapacityTest, WriteStoppedBeforeFirstBlockStillHasItsHeader) {
    m_state->RequestStop();
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    EXPECT_EQ(m_writeSink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{100}));
    const std::vector<uint8_t> file = ReadAll(m_path);
    EXPECT_EQ(file.size(), kTenBlocksTail);
    EXPECT_TRUE(HeaderMatchesData(file));

    m_state->ClearStopRequest();
    EXPECT_TRUE(Verify());
}

TEST_F(CapacityTest, StoppedCheckIsNotIntact) {
    Write(kTenBlocksFree);
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT) {
            m_state->RequestStop();
        }
    };
    EXPECT_FALSE(Verify());
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
}

TEST_F(CapacityTest, FilesShorterThanOneBlockFollowTheSameRule) {
    const std::vector<uint8_t> data = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    auto withHeader = [&](size_t dataLength) {
        std::vector<uint8_t> bytes(dataLength);
        for (size_t i = 0; i < dataLength; ++i) {
            bytes[i] = data[i % data.size()];
        }
        std::vector<uint8_t> file = Md5Of(bytes.data(), bytes.size());
        file.insert(file.end(), bytes.begin(), bytes.end());
        return file;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool intact;
    };
    std::vector<uint8_t> badHeader = withHeader(1000);
    badHeader[0] ^= 1;
    // Run in order on one state: a short file must not pass on the digests of the check
    // before it.
    const Case cases[] = {
        {"empty", {}, false},
        {"5 bytes", std::vector<uint8_t>(5, 0), false},
        {"header only, digest of nothing", withHeader(0), true},
        {"15 bytes after a good check", std::vector<uint8_t>(15, 0), false},
        {"17 bytes", withHeader(1), true},
        {"1,016 bytes", withHeader(1000), true},
        {"1,016 bytes, wrong header", badHeader, false},
        {"32,767 bytes", withHeader(32751), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(m_path, c.file);
        EXPECT_EQ(Verify(), c.intact);
        ExpectNoError(m_verifySink);
        ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
        EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{100}));
        EXPECT_EQ(m_state->m_testFileSize, c.file.size());
    }
}

TEST_F(CapacityTest, ExactlyOneBlockReportsHundredTwice) {
    const std::vector<uint8_t> data(kBlockSize - 16, 0xA5);
    std::vector<uint8_t> file = Md5Of(data.data(), data.size());
    file.insert(file.end(), data.begin(), data.end());
    WriteAll(m_path, file);
    EXPECT_TRUE(Verify());
    EXPECT_EQ(m_verifySink.Values(WM_TEST_PERCENT), (std::vector<int64_t>{100, 100}));
}

TEST_F(CapacityTest, FileShrinkingDuringTheCheckIsDifferent) {
    Write(kTenBlocksFree);
    m_verifySink.m_onPost = [&](WorkerMessage message, int64_t) {
        if (message == WM_TEST_PERCENT && m_verifySink.Values(WM_TEST_PERCENT).size() == 1) {
            ASSERT_EQ(::truncate(m_path.c_str(), 40000), 0);
        }
    };
    EXPECT_FALSE(Verify());
    ExpectNoError(m_verifySink);
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
}

TEST_F(CapacityTest, MissingFileEndsCheckWithError) {
    EXPECT_FALSE(Verify());
    ExpectEndedCleanly(m_verifySink, WM_TEST_VERIFIED);
    ASSERT_EQ(m_verifySink.m_posts.size(), 2u);
    const std::string text = ErrorText(m_verifySink);
    EXPECT_NE(text.find(m_path), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST_F(CapacityTest, FullDeviceEndsWriteWithError) {
    m_state->m_dstPath = "/dev/full";
    Write(kTenBlocksFree);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    const std::string text = ErrorText(m_writeSink);
    EXPECT_NE(text.find("Could not write /dev/full at byte 0"), std::string::npos) << text;
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
}

TEST_F(CapacityTest, ReadOnlyFolderEndsWriteWithError) {
    const std::string folder = m_folder.File("ro");
    ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
    // Root ignores permission bits; a read-only mount stops root too.
    testsupport::CMount readOnly;
    if (::geteuid() == 0) {
        SKIP_OR_FAIL_ON_CI(readOnly.Mount("tmpfs", folder, "tmpfs", MS_RDONLY, "size=64k"));
    }
    m_state->m_dstPath = folder + "/TESTDATA.XXX";
    Write(kTenBlocksFree);
    ExpectEndedCleanly(m_writeSink, WM_TEST_WRITTEN);
    EXPECT_TRUE(m_writeSink.Values(WM_TEST_PERCENT).empty());
    const std::string text = ErrorText(m_writeSink);
    EXPECT_NE(text.find("Could not open " + m_state->m_dstPath), std::string::npos) << text;
}

TEST_F(CapacityTest, WrongDeviceWritesAndReadsNothing) {
    struct stat st;
    ASSERT_EQ(::stat(m_folder.Path().c_str(), &st), 0);
    // The drive was listed on another filesystem than the one now at the folder.
    m_state->m_testDevice = static_cast<uint64_t>(st.st_dev) + 1;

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

TEST_F(CapacityTest, RightDeviceIsAccepted) {
    struct stat st;
    ASSERT_EQ(::stat(m_folder.Path().c_str(), &st), 0);
    m_state->m_testDevice = static_cast<uint64_t>(st.st_dev);
    Write(kTenBlocksFree);
    ExpectNoError(m_writeSink);
    EXPECT_TRUE(Verify());
    ExpectNoError(m_verifySink);
}

}  // namespace
