// Compare of files a drive lost after the fact: the header written last, a file's end, a
// whole file. Where this computer recorded that the drive's last Copy ended with its files
// whole, that is the drive's verdict; without the record it is an error that names both
// causes. A map that knows files past the last one present never lets the check pass.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/runrecord.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/unit/captest_support.h"
#include "tests/unit/syntheticrun.h"

namespace {

// 4 MiB, 4 MiB and 2.5 MiB.
const std::vector<uint32_t> kSizes = {4 << 20, 4 << 20, 5 << 19};
constexpr const char* kIdentity = "uuid 1234-ABCD /";
constexpr const char* kLost =
    ": the drive lost data written to it. Some fake drives keep the newest writes in their own "
    "memory and lose them when unplugged.";

enum class Damage { Placeholder, CutTo, Remove };

struct LostCase {
    const char* name;
    Damage damage;
    unsigned file;
    uint64_t keep;       // CutTo: the bytes left
    bool recorded;       // this computer recorded the Copy's end
    bool mapBeside;      // TESTDATA.MAP stands beside the files
    const char* answer;  // the verdict's lines under "Contents different !", or the error after
                         // the file's path
    bool error;
};

const LostCase kLostCases[] = {
    {"the header written last, recorded", Damage::Placeholder, 0, 0, true, true,
     "TESTDATA.XXX came back without the digest Copy wrote into its header when the file was "
     "whole",
     false},
    {"the last file's header, recorded", Damage::Placeholder, 2, 0, true, true,
     "TESTDATA.002 came back without the digest Copy wrote into its header when the file was "
     "whole",
     false},
    {"the last file empty (exFAT), recorded", Damage::CutTo, 2, 0, true, false,
     "TESTDATA.002 came back 0.00 MB long, though Copy wrote 2.50 MB to it", false},
    {"a file cut short, recorded", Damage::CutTo, 1, 1 << 20, true, false,
     "TESTDATA.001 came back 1.00 MB long, though Copy wrote 4.00 MB to it", false},
    {"the last file gone, recorded", Damage::Remove, 2, 0, true, false,
     "TESTDATA.002 is gone, though Copy wrote it whole", false},
    {"a middle file gone, recorded", Damage::Remove, 1, 0, true, false,
     "TESTDATA.001 is gone, though Copy wrote it whole", false},
    {"TESTDATA.XXX gone, recorded", Damage::Remove, 0, 0, true, false,
     "TESTDATA.XXX is gone, though Copy wrote it whole", false},
    {"the header written last, no record", Damage::Placeholder, 0, 0, false, true,
     " was not finished: the run that wrote it was cut off, or the drive lost what "
     "was written to it last (some fake drives keep the newest writes in their own memory and "
     "lose them when unplugged). Run Copy again and let it end: Compare then tells which.",
     true},
    {"the last file empty, no record", Damage::CutTo, 2, 0, false, false,
     " is not a valid test file: 0 bytes, shorter than one block (32,768 bytes): "
     "Copy did not write it, or the drive lost what was written to it last (some fake drives "
     "keep the newest writes in their own memory and lose them when unplugged). Run Copy again "
     "and let it end: Compare then tells which.",
     true},
};

class LostWrites : public ::testing::TestWithParam<LostCase> {
protected:
    void SetUp() override
    {
        m_state->check.path = m_folder.File(kTestFileName);
        m_state->SetIdentity(kIdentity);
    }
    std::string Path(unsigned index) const { return TestFilePath(m_state->check.path, index); }

    void Lay(const CSyntheticRun& run, bool mapBeside)
    {
        for (unsigned i = 0; i < run.files.size(); ++i) {
            WriteAll(Path(i), run.files[i]);
        }
        if (mapBeside) {
            WriteAll(m_folder.File(kMapFileName), WriteMap(run.prints));
        }
    }

    void Harm(const LostCase& c)
    {
        const std::filesystem::path path = Path(c.file);
        if (c.damage == Damage::Remove) {
            std::filesystem::remove(path);
            return;
        }
        if (c.damage == Damage::CutTo) {
            std::filesystem::resize_file(path, c.keep);
            return;
        }
        std::vector<uint8_t> bytes = ReadAll(path.string());
        std::memcpy(bytes.data(), kUnfinishedHeader, kTestHeaderSize);
        WriteAll(path, bytes);
    }

    // The verdict's text, or the error's.
    std::string Compare(bool* error)
    {
        CRecordingSink sink;
        RunTestWorker(TestVerifyWorker, *m_state, sink);
        EXPECT_EQ(m_state->worker.m_running, 0);
        const std::vector<std::string> errors = sink.Texts(WM_WORKER_ERROR);
        *error = !errors.empty();
        return *error ? errors.front() : MakeTestVerdict(m_state->checked, m_state->written).text;
    }

    CTempFolder m_folder;
    CTempFolder m_cache;
    CCacheFolderAt m_cacheAt{m_cache.Path()};
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
};

TEST_P(LostWrites, AreTheDrivesVerdictWhereTheCopysEndIsKnown)
{
    const LostCase& c = GetParam();
    const CSyntheticRun run(kSizes);
    Lay(run, c.mapBeside);
    if (c.recorded) {
        ASSERT_EQ(RecordRun(kIdentity, run.prints), "");
    }
    Harm(c);
    bool error = false;
    const std::string text = Compare(&error);
    ASSERT_EQ(error, c.error) << text;
    if (c.error) {
        EXPECT_EQ(text, Path(c.file) + c.answer);
        return;
    }
    const std::string head = std::string("Contents different !\n") + c.answer + kLost;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_FALSE(IsTestFileIntact(m_state->checked));
}

INSTANTIATE_TEST_SUITE_P(Damages, LostWrites, testing::ValuesIn(kLostCases),
                         [](const testing::TestParamInfo<LostCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

// A record of other files proves nothing of these: files of another run, whose last Copy
// this computer never saw end, still give the error that names both causes.
TEST_F(LostWrites, RecordOfOtherFilesIsNotUsed)
{
    const CSyntheticRun recorded(kSizes, 32768, 1);
    const CSyntheticRun onDrive(kSizes, 32768, 2);
    ASSERT_EQ(RecordRun(kIdentity, recorded.prints), "");
    Lay(onDrive, false);
    Harm({"", Damage::Placeholder, 2, 0, true, false, "", true});
    bool error = false;
    const std::string text = Compare(&error);
    EXPECT_TRUE(error);
    EXPECT_EQ(text.rfind(Path(2) + " was not finished: the run that wrote it was cut off", 0), 0u)
        << text;
}

// The last files of a run gone before Compare: the map beside the files knows them, so the
// check fails and says which; with neither map nor record nothing knows they were there.
TEST_F(LostWrites, FilesThatTheMapKnowsPastTheLastOneFailTheCheck)
{
    const CSyntheticRun run(kSizes);
    for (const bool mapBeside : {true, false}) {
        SCOPED_TRACE(mapBeside ? "map beside" : "no map");
        Lay(run, mapBeside);
        std::filesystem::remove(Path(2));
        bool error = false;
        const std::string text = Compare(&error);
        ASSERT_FALSE(error) << text;
        if (!mapBeside) {
            EXPECT_EQ(text.substr(0, 22), "Compare OK (8.00 MB)\nA") << text;
            continue;
        }
        EXPECT_EQ(text.substr(0, 21), "Contents different !\n") << text;
        EXPECT_NE(text.find("Intact: 2 of 3 files, 8.00 MB of 8.00 MB. TESTDATA.002 is missing."),
                  std::string::npos)
            << text;
        const std::vector<CTestFileResult>& results = m_state->checked.results;
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[2].missing);
        EXPECT_TRUE(m_state->checked.findings.mapUsed);
        std::filesystem::remove(m_folder.File(kMapFileName));
    }
}

// The writer forgets the drive's record before it changes a file and records the run once its
// files are whole: the record then holds each file's size and header as written.
TEST_F(LostWrites, WriterRecordsTheFilesItLeftWhole)
{
    const CSyntheticRun old(kSizes);
    ASSERT_EQ(RecordRun(kIdentity, old.prints), "");
    m_state->write.path = m_state->check.path;
    m_state->write.plan = {3 * kBlockSize, 2 * kBlockSize + 5};
    ASSERT_EQ(RunForError(TestWriteWorker, *m_state), "");
    const std::optional<CRunRecord> record = ReadRunRecord(kIdentity);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->files.size(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        const std::vector<uint8_t> bytes = ReadAll(Path(i));
        EXPECT_EQ(record->files[i].size, bytes.size());
        EXPECT_EQ(std::memcmp(record->files[i].header, bytes.data(), kTestHeaderSize), 0);
    }
    // Another drive's record is another file.
    EXPECT_FALSE(ReadRunRecord("uuid 9999-0000 /"));
    EXPECT_NE(RunRecordPath(kIdentity), RunRecordPath("uuid 9999-0000 /"));
    EXPECT_EQ(RunRecordPath(""), "");
}

// A record is read from the user's own folder, but whatever stands there is checked: a record
// that is not wholly one this program writes proves nothing.
TEST(RunRecord, OnlyAWholeRecordIsRead)
{
    const CSyntheticRun run(kSizes);
    const std::string good = FormatRunRecord(run.prints);
    ASSERT_TRUE(ParseRunRecord(good));
    EXPECT_EQ(ParseRunRecord(good)->files.size(), 3u);
    const std::string hex(32, 'a');
    const struct {
        const char* name;
        std::string text;
    } kBad[] = {
        {"empty", ""},
        {"another title", "Tallyvane run 2\nfiles 1\n0 32768 " + hex + "\n"},
        {"no files", "Tallyvane run 1\nfiles 0\n"},
        {"too many files", "Tallyvane run 1\nfiles 1001\n"},
        {"fewer lines than files", "Tallyvane run 1\nfiles 2\n0 32768 " + hex + "\n"},
        {"numbers out of order", "Tallyvane run 1\nfiles 1\n1 32768 " + hex + "\n"},
        {"a size past 4 GiB", "Tallyvane run 1\nfiles 1\n0 4294967296 " + hex + "\n"},
        {"a header not hex", "Tallyvane run 1\nfiles 1\n0 32768 " + std::string(32, 'g') + "\n"},
        {"a short header", "Tallyvane run 1\nfiles 1\n0 32768 abcd\n"},
        {"more than it says", good + "3 32768 " + hex + "\n"},
        {"a negative size", "Tallyvane run 1\nfiles 1\n0 -1 " + hex + "\n"},
        {"too long", good + std::string(70000, ' ')},
    };
    for (const auto& bad : kBad) {
        EXPECT_FALSE(ParseRunRecord(bad.text)) << bad.name;
    }
}

}  // namespace
