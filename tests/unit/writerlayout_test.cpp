// The writer fills, digests and writes on three threads, its fill many bytes at a time; the
// files must hold exactly what one thread leaves that writes a block at a time of the C
// runtime's rand() % 256, called once per byte (the reference below), so a drive written by
// either checks with the other. Sizes around the writer's 1 MiB slots, stops at a block, and
// files of that one-thread layout read back by the verifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testset.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/unit/captest_support.h"

namespace {

using Files = std::vector<std::vector<uint8_t>>;

// A stop after `blocks` blocks of file `file`.
struct CStopAt {
    unsigned file = 0;
    uint64_t blocks = 0;
};

// The C runtime's own rand() % 256 after srand(seed), a byte at a time.
void FillByRand(std::vector<uint8_t>& buffer)
{
    for (uint8_t& b : buffer) {
        b = static_cast<uint8_t>(std::rand() % 256);
    }
}

// The files as one thread writes them, a block at a time: fill the buffer, digest it, write
// it. The first block gives the header's 16 bytes and the fill's first 32,752; each block
// after it a whole fill; the tail the first bytes of the fill in the buffer, which after a stop
// is the fill made for the block that never ran. The header is the MD5 of the rest.
Files OneThreadFiles(unsigned seed, const std::vector<uint32_t>& plan,
                     std::optional<CStopAt> stop = std::nullopt)
{
    std::srand(seed);
    std::vector<uint8_t> buffer(kBlockSize);
    Files files;
    for (unsigned i = 0; i < plan.size(); ++i) {
        const uint64_t blocks = plan[i] / kBlockSize;
        const uint32_t tail = plan[i] % kBlockSize;
        std::vector<uint8_t> file(kTestHeaderSize);
        FillByRand(buffer);
        bool stopped = false;
        for (uint64_t block = 1; block <= blocks; ++block) {
            const uint32_t count = block == 1 ? kBlockSize - kTestHeaderSize : kBlockSize;
            file.insert(file.end(), buffer.begin(), buffer.begin() + count);
            if (block == blocks) {
                break;
            }
            FillByRand(buffer);
            if (stop && stop->file == i && stop->blocks == block) {
                stopped = true;
                break;
            }
        }
        file.insert(file.end(), buffer.begin(), buffer.begin() + tail);
        const std::vector<uint8_t> header =
            Md5Of(file.data() + kTestHeaderSize, file.size() - kTestHeaderSize);
        std::memcpy(file.data(), header.data(), kTestHeaderSize);
        files.push_back(std::move(file));
        if (stopped) {
            break;
        }
    }
    return files;
}

class WriterLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_state->write.path = m_path;
        m_state->check.path = m_path;
    }

    // Writes `plan` with the writer; returns the files it left, in number order.
    Files Write(const std::vector<uint32_t>& plan)
    {
        m_state->write.plan = plan;
        m_before = static_cast<unsigned>(std::time(nullptr));
        RunTestWorker(TestWriteWorker, *m_state, m_sink);
        m_after = static_cast<unsigned>(std::time(nullptr));
        EXPECT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
        Files files;
        for (unsigned i = 0; std::filesystem::exists(TestFilePath(m_path, i)); ++i) {
            files.push_back(ReadAll(TestFilePath(m_path, i)));
        }
        return files;
    }

    // Whether the one-thread writer, seeded with the time the run read, leaves `files`.
    bool OneThreadWrites(const Files& files, const std::vector<uint32_t>& plan,
                         std::optional<CStopAt> stop = std::nullopt) const
    {
        for (unsigned seed = m_before; seed <= m_after; ++seed) {
            if (OneThreadFiles(seed, plan, stop) == files) {
                return true;
            }
        }
        return false;
    }

    CTempFolder m_folder;
    std::string m_path = m_folder.File("TESTDATA.XXX");
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
    CRecordingSink m_sink;
    unsigned m_before = 0;
    unsigned m_after = 0;
};

constexpr uint32_t kSlotBlocks = kSlotBytes / kBlockSize;

TEST_F(WriterLayoutTest, FilesAreTheOneThreadWritersByteForByte)
{
    const struct {
        const char* what;
        std::vector<uint32_t> plan;
    } cases[] = {
        {"one block and a tail longer than the header", {kBlockSize + 5000}},
        {"one block and a tail reaching into the fill's unused end", {2 * kBlockSize - 3}},
        {"whole slots, no tail", {2 * kSlotBytes}},
        {"a tail that starts a slot", {kSlotBytes + 700}},
        {"a tail in the middle of a slot", {(kSlotBlocks + 3) * kBlockSize + 1}},
        {"three files, the generator carrying on",
         {(kSlotBlocks + 1) * kBlockSize + 99, 2 * kBlockSize + 7, kBlockSize}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Files files = Write(c.plan);
        ASSERT_EQ(files.size(), c.plan.size());
        for (unsigned i = 0; i < files.size(); ++i) {
            EXPECT_EQ(files[i].size(), c.plan[i]) << TestFileName(i);
        }
        EXPECT_TRUE(OneThreadWrites(files, c.plan));
    }
}

// A stop ends the file at a block boundary, its tail taken from the fill made for the next
// block, as one thread leaves it, whichever slot that fill lies in; no later file is written.
TEST_F(WriterLayoutTest, StoppedFileIsTheOneThreadWritersToo)
{
    const std::vector<uint32_t> plan = {(2 * kSlotBlocks + 5) * kBlockSize + 300, kBlockSize};
    for (uint64_t blocks : {uint64_t{1}, uint64_t{kSlotBlocks - 1}, uint64_t{kSlotBlocks},
                            uint64_t{kSlotBlocks + 1}}) {
        SCOPED_TRACE("stopped after block " + std::to_string(blocks));
        std::filesystem::remove(TestFilePath(m_path, 1));
        m_state->worker.ClearStopRequest();
        m_sink = CRecordingSink();
        m_sink.m_onPost = [this, blocks](WorkerMessage message, int64_t) {
            if (message == WM_TEST_PERCENT && m_sink.Values(WM_TEST_PERCENT).size() == blocks) {
                m_state->worker.RequestStop();
            }
        };
        const Files files = Write(plan);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].size(), blocks * kBlockSize + 300);
        EXPECT_TRUE(OneThreadWrites(files, plan, CStopAt{0, blocks}));
    }
}

// Files of the one-thread layout, as an earlier version left them on a drive, check whole;
// one changed byte in the middle file fails that file alone.
TEST_F(WriterLayoutTest, OneThreadFilesCheckWithTheVerifier)
{
    const std::vector<uint32_t> plan = {(kSlotBlocks + 2) * kBlockSize + 11, 3 * kBlockSize + 5,
                                        2 * kBlockSize};
    Files files = OneThreadFiles(1765000000u, plan);
    for (unsigned i = 0; i < files.size(); ++i) {
        WriteAll(TestFilePath(m_path, i), files[i]);
    }
    RunTestWorker(TestVerifyWorker, *m_state, m_sink);
    ASSERT_TRUE(m_sink.Texts(WM_WORKER_ERROR).empty());
    EXPECT_TRUE(IsTestFileIntact(m_state->checked));

    files[1][kBlockSize + 40] ^= 0x10;
    WriteAll(TestFilePath(m_path, 1), files[1]);
    RunTestWorker(TestVerifyWorker, *m_state, m_sink);
    EXPECT_FALSE(IsTestFileIntact(m_state->checked));
    const std::vector<CTestFileResult>& results = m_state->checked.results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].intact);
    EXPECT_FALSE(results[1].intact);
    EXPECT_TRUE(results[2].intact);
}

}  // namespace
