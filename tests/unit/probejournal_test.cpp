// The probe's blocks and its journal without a device: what a read of a block tells, and the
// journal read as the hostile input it is (a file anything may have written or cut short).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "probe/probeblock.h"
#include "probe/probejournal.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

namespace {

constexpr uint64_t kId = 0x1234567890abcdefull;
constexpr uint32_t kBlock = 4096;

std::vector<uint8_t> Block(uint64_t id, uint64_t offset)
{
    std::vector<uint8_t> data(kBlock);
    FillProbeBlock(id, offset, data.data(), kBlock);
    return data;
}

// What each way a block can come back is taken for.
TEST(ProbeBlock, ClassifiesWhatABlockHolds)
{
    const uint64_t at = 700 * 1024 * 1024 + 3 * kBlock;
    const uint64_t period = 700 * 1024 * 1024 - 512;  // off the block grid
    std::vector<uint8_t> shifted(kBlock);
    // A wrap that is no multiple of the block: the block read at `at` holds the sectors written
    // at at + period - ... : two blocks' sectors, each naming where it was written.
    const std::vector<uint8_t> high = Block(kId, at + period - 512);
    const std::vector<uint8_t> higher = Block(kId, at + period - 512 + kBlock);
    std::memcpy(shifted.data(), high.data() + 512, kBlock - 512);
    std::memcpy(shifted.data() + kBlock - 512, higher.data(), 512);
    std::vector<uint8_t> flipped = Block(kId, at);
    flipped[kBlock - 1] ^= 1;
    std::vector<uint8_t> damagedHeader = Block(kId, at);
    damagedHeader[16] ^= 0x80;  // the offset of its first sector

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        BlockClass kind;
        int64_t period;
    };
    const Case cases[] = {
        {"its own block", Block(kId, at), BlockClass::Good, 0},
        {"a block written lower", Block(kId, at - 8 * kBlock), BlockClass::Wrapped, 8 * kBlock},
        {"sectors written higher, off the grid", shifted, BlockClass::Wrapped,
         -static_cast<int64_t>(period)},
        {"zeros", std::vector<uint8_t>(kBlock, 0), BlockClass::Lost, 0},
        {"another probe's block", Block(kId + 1, at), BlockClass::Lost, 0},
        {"one bit flipped", flipped, BlockClass::Changed, 0},
        {"a damaged header", damagedHeader, BlockClass::Changed, 0},
    };
    for (const Case& c : cases) {
        int64_t seen = 0;
        EXPECT_EQ(ClassifyBlock(kId, at, c.data.data(), kBlock, &seen), c.kind) << c.what;
        if (c.kind == BlockClass::Wrapped) {
            EXPECT_EQ(seen, c.period) << c.what;
        }
    }
}

class ProbeJournalTest : public testing::Test {
protected:
    // A journal of three records: two blocks, an unreadable block, a 1 MiB piece.
    std::string Write()
    {
        const std::string path = m_folder.File("tallyvane/probe/disk.journal");
        CJournalWriter writer;
        std::string error;
        EXPECT_TRUE(writer.Create(
            path, CJournalHeader{"loop /x size 1073741824", 1ull << 30, kBlock, kId}, &error))
            << error;
        std::vector<uint8_t> data(1024 * 1024, 0x5a);
        writer.Add(8192, data.data(), kBlock, true);
        writer.Add(12288, data.data(), kBlock, false);
        writer.Add(1024 * 1024, data.data(), 1024 * 1024, true);
        EXPECT_TRUE(writer.Commit(&error)) << error;
        writer.Close();
        return path;
    }

    testsupport::CTempFolder m_folder;
};

TEST_F(ProbeJournalTest, ReadsBackWhatWasSaved)
{
    const std::string path = Write();
    CJournal journal;
    std::string error;
    ASSERT_TRUE(ReadJournal(path, &journal, &error)) << error;
    EXPECT_EQ(journal.header.identity, "loop /x size 1073741824");
    EXPECT_EQ(journal.header.deviceSize, 1ull << 30);
    EXPECT_EQ(journal.header.probeId, kId);
    ASSERT_EQ(journal.records.size(), 3u);
    EXPECT_EQ(journal.records[0].offset, 8192u);
    EXPECT_FALSE(journal.records[1].readable);
    EXPECT_EQ(journal.records[2].length, 1024u * 1024u);
    EXPECT_FALSE(journal.damaged);

    // A second probe of the drive must not start over the first one's journal.
    CJournalWriter second;
    EXPECT_FALSE(second.Create(path, CJournalHeader{"x", 1ull << 30, kBlock, kId}, &error));
}

// A journal cut short, altered or made up: only the records before the first bad one count,
// damage past a torn last record is said, and a header that is not one refuses the lot.
TEST_F(ProbeJournalTest, TakesOnlyIntactRecordsInsideTheDisk)
{
    const std::string path = Write();
    const std::vector<uint8_t> whole = testsupport::ReadAll(path);
    const size_t second = kJournalHeaderBytes + 32 + kBlock;  // where record 1 starts
    const size_t third = second + 32;                         // record 2

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool readable;
        size_t records;
        bool damaged;
    };
    auto cut = [&](size_t size) {
        return std::vector<uint8_t>(whole.begin(), whole.begin() + size);
    };
    auto altered = [&](size_t at, uint8_t bits) {
        std::vector<uint8_t> bytes = whole;
        bytes[at] ^= bits;
        return bytes;
    };
    std::vector<uint8_t> padded = whole;
    padded.insert(padded.end(), 3 * 1024 * 1024, 0);
    const Case cases[] = {
        {"whole", whole, true, 3, false},
        {"torn in its last record", cut(whole.size() - 100), true, 2, false},
        {"a byte of a saved block changed", altered(kJournalHeaderBytes + 40, 1), true, 0, true},
        // The last record altered looks like one torn: no more than its own bytes follow.
        {"an offset past the disk", altered(third + 8 + 4, 0x80), true, 2, false},
        {"an offset off the block grid", altered(third + 8, 1), true, 2, false},
        {"records past the last one that is whole", padded, true, 3, true},
        {"a header changed", altered(40, 1), false, 0, false},
        {"shorter than a header", cut(100), false, 0, false},
    };
    for (const Case& c : cases) {
        testsupport::WriteAll(path, c.bytes);
        CJournal journal;
        std::string error;
        EXPECT_EQ(ReadJournal(path, &journal, &error), c.readable) << c.what << ": " << error;
        if (!c.readable) continue;
        EXPECT_EQ(journal.records.size(), c.records) << c.what;
        EXPECT_EQ(journal.damaged, c.damaged) << c.what;
    }
}

}  // namespace
