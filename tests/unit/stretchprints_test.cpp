// The prints of the test files' stretches as the writer makes them, and the class of a stretch
// read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "captest/stretchprints.h"
#include "tests/unit/syntheticrun.h"

namespace {

bool SamePrints(const std::vector<CStretchPrint>& a, const std::vector<CStretchPrint>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const CStretchPrint& x, const CStretchPrint& y) {
                          return x.print == y.print && x.key == y.key;
                      });
}

TEST(StretchPrints, StretchGrowsOnlyWhereARunWouldHaveMoreThanAMillionStretches)
{
    constexpr uint64_t kTiB = uint64_t{1} << 40;
    struct Case {
        uint64_t runBytes;
        uint32_t stretchBytes;
    };
    const Case cases[] = {
        {0, 1 << 20},
        {32768, 1 << 20},
        {kTiB, 1 << 20},
        {kTiB + 1, 2 << 20},
        {2 * kTiB, 2 << 20},
        {2 * kTiB + 1, 4 << 20},
        {uint64_t{1000} * 4294967295u, 4 << 20},  // the largest run: 1,000 files of 4 GiB - 1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StretchBytesFor(c.runBytes), c.stretchBytes) << c.runBytes << " bytes";
    }
}

TEST(StretchPrints, SameStreamFedInAnyPiecesGivesTheSamePrints)
{
    // Sizes that end on a stretch, one byte past it, inside a block, and one block alone.
    const std::vector<uint32_t> sizes = {1 << 20, (1 << 20) + 1, (3 << 20) + 12345, 32768};
    const CSyntheticRun whole(sizes, 64 << 20);
    ASSERT_EQ(whole.prints.prints.size(), 1u + 2 + 4 + 1);
    for (size_t piece :
         {size_t{1} << 20, size_t{32768}, size_t{4096}, size_t{4097}, size_t{7}, size_t{1}}) {
        if (piece == 1) {
            // Byte by byte is slow: only the smaller files.
            const std::vector<uint32_t> small = {32768, 40000};
            EXPECT_TRUE(SamePrints(CSyntheticRun(small, 1).prints.prints,
                                   CSyntheticRun(small, 32768).prints.prints));
            continue;
        }
        const CSyntheticRun run(sizes, piece);
        EXPECT_TRUE(SamePrints(run.prints.prints, whole.prints.prints)) << "pieces of " << piece;
    }
}

TEST(StretchPrints, FilesAreLaidOutInRunOrderWithTheirFinalHeaders)
{
    const CSyntheticRun run({(2 << 20) + 5, 40000});
    ASSERT_EQ(run.prints.files.size(), 2u);
    const CPrintedFile& second = run.prints.files[1];
    EXPECT_EQ(second.number, 1u);
    EXPECT_EQ(second.size, 40000u);
    EXPECT_EQ(second.firstStretch, 3u);
    EXPECT_EQ(second.runOffset, (2u << 20) + 5);
    EXPECT_EQ(std::memcmp(second.header, run.files[1].data(), kTestHeaderSize), 0);
    EXPECT_EQ(run.prints.RunBytes(), (2u << 20) + 5 + 40000);
}

TEST(StretchPrints, FirstStretchIsPrintedWithTheFinalHeaderNotThePlaceholder)
{
    const CSyntheticRun run({(2 << 20) + 100});
    CStretchChecker checker(run.prints);
    // As written, with the final header: every stretch intact.
    for (uint64_t s = 0; s < 3; ++s) {
        const uint64_t at = s << 20;
        const size_t length = std::min<size_t>(1 << 20, run.files[0].size() - at);
        EXPECT_EQ(checker.Check(s, run.files[0].data() + at, length).kind, StretchClass::Intact)
            << "stretch " << s;
    }
    // The placeholder still there (a header never written): the first stretch is not intact.
    std::vector<uint8_t> unfinished(run.files[0].begin(), run.files[0].begin() + (1 << 20));
    std::memcpy(unfinished.data(), kUnfinishedHeader, kTestHeaderSize);
    EXPECT_EQ(checker.Check(0, unfinished.data(), unfinished.size()).kind, StretchClass::Changed);
}

TEST(StretchPrints, StretchReadBackIsFoundIntactLostOverwrittenOrChanged)
{
    // Three files of odd sizes, so stretches of different files lie at offsets of the run that
    // are no multiple of a MiB or even of 4 KiB.
    const CSyntheticRun run({(24 << 20) + 5000, (16 << 20) + 777, (24 << 20) - 5777});
    const std::vector<uint8_t> runBytes = run.RunBytes();
    const CPrintedFile& second = run.prints.files[1];

    struct Case {
        const char* what;
        unsigned file;
        uint64_t stretch;  // in the file
        // Makes the read-back from the stretch as written (runAt: its run offset).
        std::function<void(std::vector<uint8_t>& bytes, uint64_t runAt)> damage;
        StretchClass kind;
        int fill;
        int64_t shift;
    };
    const auto fill = [](uint8_t value) {
        return [value](std::vector<uint8_t>& bytes, uint64_t) {
            std::fill(bytes.begin(), bytes.end(), value);
        };
    };
    // The run's bytes from runAt + shift: what a drive that moved data by `shift` gives back.
    const auto from = [&runBytes](int64_t shift) {
        return [&runBytes, shift](std::vector<uint8_t>& bytes, uint64_t runAt) {
            std::memcpy(bytes.data(), runBytes.data() + runAt + shift, bytes.size());
        };
    };
    const Case cases[] = {
        {"as written", 0, 5, [](std::vector<uint8_t>&, uint64_t) {}, StretchClass::Intact, 0, 0},
        {"zeros", 0, 5, fill(0), StretchClass::Lost, 0, 0},
        {"0xFF", 1, 3, fill(0xFF), StretchClass::Lost, 0xFF, 0},
        {"a fill pattern", 2, 7, fill(0x5A), StretchClass::Lost, 0x5A, 0},
        {"zeros from its middle on", 0, 9,
         [](std::vector<uint8_t>& bytes, uint64_t) {
             std::fill(bytes.begin() + 300000, bytes.end(), 0);
         },
         StretchClass::Lost, 0, 0},
        {"the data 8 MiB later, same file", 0, 2, from(8 << 20), StretchClass::Overwritten, 0,
         8 << 20},
        {"the data 3 MiB + 12 KiB later (no whole MiB)", 0, 4, from((3 << 20) + 12288),
         StretchClass::Overwritten, 0, (3 << 20) + 12288},
        {"the data of the next file, 4 KiB-aligned in it", 0, 1,
         [&runBytes, &second](std::vector<uint8_t>& bytes, uint64_t) {
             const uint64_t source = second.runOffset + (5 << 20) + 8192;
             std::memcpy(bytes.data(), runBytes.data() + source, bytes.size());
         },
         StretchClass::Overwritten, 0,
         // The block 254 of the stretch starts the next file's stretch 6.
         static_cast<int64_t>(second.runOffset + (6 << 20)) - ((1 << 20) + 254 * 4096)},
        {"the data 6 MiB earlier", 2, 10, from(-(6 << 20)), StretchClass::Overwritten, 0,
         -(6 << 20)},
        {"one bit flipped", 1, 8,
         [](std::vector<uint8_t>& bytes, uint64_t) { bytes[123456] ^= 0x10; },
         StretchClass::Changed, 0, 0},
        // A shift that is no multiple of a sector never comes from a drive: nothing starts a
        // stretch at a sector, and it reads as changed data.
        {"the data 1,000 bytes later", 0, 3, from(1000), StretchClass::Changed, 0, 0},
    };
    CStretchChecker checker(run.prints);
    for (const Case& c : cases) {
        const CPrintedFile& file = run.prints.files[c.file];
        const uint64_t runAt = file.runOffset + (c.stretch << 20);
        std::vector<uint8_t> bytes(runBytes.begin() + runAt, runBytes.begin() + runAt + (1 << 20));
        c.damage(bytes, runAt);
        const CStretchFinding finding =
            checker.Check(file.firstStretch + c.stretch, bytes.data(), bytes.size());
        EXPECT_EQ(finding.kind, c.kind) << c.what << ": " << StretchClassName(finding.kind);
        if (c.kind == StretchClass::Lost) {
            EXPECT_EQ(finding.fill, c.fill) << c.what;
        }
        if (c.kind == StretchClass::Overwritten) {
            EXPECT_EQ(finding.shift, c.shift) << c.what;
        }
    }
}

// A drive whose size is whole sectors but no whole block moves data by a sector shift: a
// stretch as written starts at a sector of what was read. Near the stretch's end it is found
// only with the block read past the stretch.
TEST(StretchPrints, DataMovedByWholeSectorsAreFoundWithTheirShift)
{
    const CSyntheticRun run({(24 << 20) + 5000, (16 << 20) + 777});
    const std::vector<uint8_t> runBytes = run.RunBytes();
    struct Case {
        int64_t shift;
        size_t extra;  // bytes read past the stretch
        StretchClass kind;
    };
    const Case cases[] = {
        {(1 << 20) + 5120, 0, StretchClass::Overwritten},  // a stretch starts 5 KiB before its end
        {(3 << 20) + 1536, 0, StretchClass::Changed},      // 1.5 KiB before: no whole block
        {(3 << 20) + 1536, 4096, StretchClass::Overwritten},
        {-(6 << 20) + 3584, 4096, StretchClass::Overwritten},
        {(8 << 20) + 512, 4096, StretchClass::Overwritten},
    };
    CStretchChecker checker(run.prints);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shift) + " bytes, " + std::to_string(c.extra) + " past");
        const uint64_t stretch = 9;
        const uint64_t runAt = stretch << 20;
        const std::vector<uint8_t> bytes(runBytes.begin() + runAt + c.shift,
                                         runBytes.begin() + runAt + c.shift + (1 << 20) + c.extra);
        const CStretchFinding finding = checker.Check(stretch, bytes.data(), bytes.size());
        EXPECT_EQ(finding.kind, c.kind) << StretchClassName(finding.kind);
        if (c.kind == StretchClass::Overwritten) {
            EXPECT_EQ(finding.shift, c.shift);
        }
    }
}

TEST(StretchPrints, FileReadBackShortLosesWhatIsMissingAndAMissingFileAllOfIt)
{
    const CSyntheticRun run({(3 << 20) + 10, (2 << 20)});
    std::vector<std::pair<uint64_t, CStretchFinding>> found;
    CStretchChecker checker(run.prints);
    checker.SetSink([&found](uint64_t stretch, uint64_t, uint64_t, const CStretchFinding& f) {
        found.emplace_back(stretch, f);
    });
    // The first file cut short in its second stretch; the second not there at all.
    checker.BeginFile(0);
    checker.Feed(run.files[0].data(), (1 << 20) + 5000);
    checker.EndFile();
    checker.MissingFile(1);

    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found[0].second.kind, StretchClass::Intact);
    for (size_t i = 1; i < found.size(); ++i) {
        EXPECT_EQ(found[i].first, i);
        EXPECT_EQ(found[i].second.kind, StretchClass::Lost) << "stretch " << i;
        EXPECT_EQ(found[i].second.fill, kNothingRead) << "stretch " << i;
    }
}

TEST(StretchPrints, SamplesWhileWritingFindDataOfTheFileBeingWritten)
{
    const CSyntheticRun run({(3 << 20) + 100, 6 << 20});
    const std::vector<uint8_t>& first = run.files[0];
    const std::vector<uint8_t>& second = run.files[1];
    CStretchPrinter printer((9 << 20) + 100);
    printer.BeginFile(0);
    printer.Feed(first.data(), first.size());
    printer.EndFile(first.data());
    CStretchChecker checker(printer.Prints());
    // TESTDATA.001 written up to 4 MiB: its stretches 1 to 3 are printed, its first is not.
    printer.BeginFile(1);
    printer.Feed(second.data(), 4 << 20);

    // Stretch 1 of TESTDATA.XXX read back holding TESTDATA.001's data from 2 MiB on.
    const uint8_t* wrapped = second.data() + (2 << 20);
    EXPECT_EQ(checker.Check(1, wrapped, 1 << 20).kind, StretchClass::Changed) << "not indexed yet";
    checker.Reindex();
    const CStretchFinding found = checker.Check(1, wrapped, 1 << 20);
    EXPECT_EQ(found.kind, StretchClass::Overwritten);
    EXPECT_EQ(found.shift, static_cast<int64_t>(first.size() + (2 << 20)) - (1 << 20));
    // A stretch of the file being written, already printed.
    EXPECT_EQ(checker.Check(5, second.data() + (1 << 20), 1 << 20).kind, StretchClass::Intact);
    // That file has no header yet: 16 zero bytes at a block's start are no header of it.
    std::vector<uint8_t> zeroHead(first.begin() + (2 << 20), first.begin() + (3 << 20));
    std::fill(zeroHead.begin() + 8192, zeroHead.begin() + 8192 + 16, 0);
    EXPECT_EQ(checker.Check(2, zeroHead.data(), zeroHead.size()).kind, StretchClass::Changed);
}

}  // namespace
