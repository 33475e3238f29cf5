// Compare of a set of several test files, two of them read at once on two threads: what it
// leaves is what the files give checked one by one, in file order, whichever ends first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testverifier.h"
#include "tests/unit/captest_support.h"
#include "tests/unit/syntheticrun.h"

namespace {

class VerifierSet : public ::testing::Test {
protected:
    void SetUp() override { m_state->check.path = m_folder.File(kTestFileName); }

    std::string Path(unsigned index) const { return TestFilePath(m_state->check.path, index); }

    // The run's files and its map on the "drive".
    void Lay(const CSyntheticRun& run)
    {
        for (unsigned i = 0; i < run.files.size(); ++i) {
            WriteAll(Path(i), run.files[i]);
        }
        WriteAll(m_folder.File(kMapFileName), WriteMap(run.prints));
    }

    // Runs the check; the threads that posted its progress are counted.
    void Verify()
    {
        m_sink = CRecordingSink();
        m_threads.clear();
        m_sink.m_onPost = [this](WorkerMessage message, int64_t) {
            if (message == WM_TEST_PERCENT) {
                const std::lock_guard<std::mutex> lock(m_threadsMutex);
                m_threads.insert(std::this_thread::get_id());
            }
            if (m_onPercent && message == WM_TEST_PERCENT) {
                m_onPercent();
            }
        };
        RunTestWorker(TestVerifyWorker, *m_state, m_sink);
        EXPECT_EQ(m_state->worker.m_running, 0);
        ASSERT_FALSE(m_sink.m_posts.empty());
        EXPECT_EQ(m_sink.m_posts.back().message, WM_TEST_VERIFIED);
        const std::vector<int64_t> percents = m_sink.Values(WM_TEST_PERCENT);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << "percent went back";
    }

    std::string Error() const
    {
        const std::vector<std::string> errors = m_sink.Texts(WM_WORKER_ERROR);
        return errors.empty() ? std::string() : errors.front();
    }

    CTempFolder m_folder;
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
    CRecordingSink m_sink;
    std::function<void()> m_onPercent;
    std::mutex m_threadsMutex;
    std::set<std::thread::id> m_threads;
};

std::string UpperHex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

std::vector<uint8_t> Unfinished(std::vector<uint8_t> file)
{
    std::memcpy(file.data(), kUnfinishedHeader, kTestHeaderSize);
    return file;
}

// Blocks and tails of uneven sizes: the two threads end their files at other times.
const std::vector<uint32_t> kFiveFiles = {5 * kBlockSize + 1000, 3 * kBlockSize + 77,
                                          7 * kBlockSize + 4101, 2 * kBlockSize + 300,
                                          3 * kBlockSize + 11};

}  // namespace

// Each file's verdict is its own digest's (intact when its header is the MD5 of the rest, as
// worked out here from the bytes on the "drive"); the results stand in file order, the last
// file present leaves its header and digest; an error names the first file in order that is no
// test file, with the results of the files before it.
TEST_F(VerifierSet, TwoAtATimeGivesWhatEachFileGivesInFileOrder)
{
    const CSyntheticRun run(kFiveFiles, 32768, 11);
    struct Case {
        const char* what;
        std::function<void()> damage;
        unsigned errorFile;  // the file the error names; kFiveFiles.size(): none
    };
    const unsigned kNone = static_cast<unsigned>(kFiveFiles.size());
    const auto changeByte = [&](unsigned file, size_t at) {
        std::vector<uint8_t> bytes = run.files[file];
        bytes[at] ^= 0x20;
        WriteAll(Path(file), bytes);
    };
    const Case cases[] = {
        {"all intact", [] {}, kNone},
        {"a byte changed in TESTDATA.XXX", [&] { changeByte(0, 40000); }, kNone},
        {"a byte changed in the middle file", [&] { changeByte(2, 7 * kBlockSize + 4000); }, kNone},
        {"a byte changed in the last file", [&] { changeByte(4, 100); }, kNone},
        {"TESTDATA.002 missing", [&] { std::filesystem::remove(Path(2)); }, kNone},
        {"TESTDATA.001 and .003 missing",
         [&] {
             std::filesystem::remove(Path(1));
             std::filesystem::remove(Path(3));
         },
         kNone},
        {"TESTDATA.003 cut short", [&] { std::filesystem::resize_file(Path(3), kBlockSize + 9); },
         kNone},
        {"the last file cut short", [&] { std::filesystem::resize_file(Path(4), 3 * kBlockSize); },
         kNone},
        {"TESTDATA.002 unfinished", [&] { WriteAll(Path(2), Unfinished(run.files[2])); }, 2},
        {"TESTDATA.XXX unfinished", [&] { WriteAll(Path(0), Unfinished(run.files[0])); }, 0},
        {"TESTDATA.002 and .004 unfinished",
         [&] {
             WriteAll(Path(2), Unfinished(run.files[2]));
             WriteAll(Path(4), Unfinished(run.files[4]));
         },
         2},
        // The second thread's file fails first, at its open; the first thread's file, found
        // unfinished only once its first block is read, is the one named.
        {"TESTDATA.XXX unfinished, .001 shorter than a block",
         [&] {
             WriteAll(Path(0), Unfinished(run.files[0]));
             std::filesystem::resize_file(Path(1), 1000);
         },
         0},
        {"TESTDATA.001 shorter than a block, .003 unfinished",
         [&] {
             std::filesystem::resize_file(Path(1), 1000);
             WriteAll(Path(3), Unfinished(run.files[3]));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay(run);
        c.damage();
        // What each file gives read whole, one at a time.
        std::vector<CTestFileResult> expected;
        std::vector<std::vector<uint8_t>> onDrive(kFiveFiles.size());
        uint64_t setBytes = 0;
        unsigned present = 0;
        for (unsigned i = 0; i < kFiveFiles.size(); ++i) {
            CTestFileResult r;
            r.name = TestFileName(i);
            r.missing = !std::filesystem::exists(Path(i));
            if (!r.missing) {
                onDrive[i] = ReadAll(Path(i));
                r.size = onDrive[i].size();
                r.intact = HeaderMatchesData(onDrive[i]);
                setBytes += r.size;
                ++present;
            }
            expected.push_back(r);
        }
        Verify();

        const unsigned count = c.errorFile == kNone ? kNone : c.errorFile;
        ASSERT_EQ(m_state->checked.results.size(), count);
        uint64_t fileBytes = 0;
        for (unsigned i = 0; i < count; ++i) {
            const CTestFileResult& r = m_state->checked.results[i];
            EXPECT_EQ(r.name, expected[i].name);
            EXPECT_EQ(r.size, expected[i].size) << r.name;
            EXPECT_EQ(r.intact, expected[i].intact) << r.name;
            EXPECT_EQ(r.missing, expected[i].missing) << r.name;
            fileBytes += r.size;
        }
        EXPECT_EQ(m_state->checked.totalSize, fileBytes);
        EXPECT_FALSE(m_state->checked.stopped);
        if (c.errorFile != kNone) {
            const std::string reason =
                onDrive[c.errorFile].size() < kBlockSize
                    ? " is not a valid test file: 1000 bytes, shorter than one block (32,768 "
                      "bytes): Copy did not write it, or the drive lost what was written to it "
                      "last (some fake drives keep the newest writes in their own memory and "
                      "lose them when unplugged). Run Copy again and let it end: Compare then "
                      "tells which."
                    : " was not finished: the run that wrote it was cut off, or the drive lost "
                      "what was written to it last (some fake drives keep the newest writes in "
                      "their own memory and lose them when unplugged). Run Copy again and let "
                      "it end: Compare then tells which.";
            EXPECT_EQ(Error(), Path(c.errorFile) + reason);
            continue;
        }
        EXPECT_EQ(Error(), "");
        EXPECT_EQ(m_state->progress.bytesDone, setBytes);
        EXPECT_EQ(m_state->progress.setBytes, setBytes);
        EXPECT_EQ(m_sink.Values(WM_TEST_PERCENT).back(), 100);
        EXPECT_EQ(m_threads.size(), present > 1 ? 2u : 1u) << "threads that posted progress";
        // The last file present leaves its header and the digest of what follows it.
        const std::vector<uint8_t>& last = onDrive.back();
        const std::vector<uint8_t> digest = Md5Of(last.data() + 16, last.size() - 16);
        EXPECT_EQ(
            std::vector<uint8_t>(m_state->checked.storedDigest, m_state->checked.storedDigest + 16),
            std::vector<uint8_t>(last.begin(), last.begin() + 16));
        EXPECT_EQ(std::vector<uint8_t>(m_state->checked.digest, m_state->checked.digest + 16),
                  digest);
        EXPECT_EQ(m_state->checked.strDigest, UpperHex(digest));
        EXPECT_EQ(m_state->checked.lastFileBytes, last.size());
        const CCheckFindings& checked = m_state->checked.findings;
        ASSERT_TRUE(checked.headerRead);
        EXPECT_EQ(std::vector<uint8_t>(checked.header, checked.header + 16),
                  std::vector<uint8_t>(onDrive[0].begin(), onDrive[0].begin() + 16));
        EXPECT_EQ(checked.speed.bytes, setBytes);
    }
}

// One file present: the worker's thread alone reads it.
TEST_F(VerifierSet, ASingleFileIsReadOnTheWorkersThreadAlone)
{
    const CSyntheticRun run(kFiveFiles, 32768, 12);
    Lay(run);
    for (unsigned i = 1; i < kFiveFiles.size(); ++i) {
        std::filesystem::remove(Path(i));
    }
    // The map knows the files removed, and would fail the check for them.
    std::filesystem::remove(m_folder.File(kMapFileName));
    Verify();
    // RunTestWorker runs the worker on this thread.
    EXPECT_EQ(m_threads, std::set<std::thread::id>{std::this_thread::get_id()});
    ASSERT_EQ(m_state->checked.results.size(), 1u);
    EXPECT_TRUE(m_state->checked.results[0].intact);
}

// A stop while the first two files are read: both end at a block boundary (each has read at
// most the block under way when the stop came, and its tail step), no later file is begun, and
// the bytes counted are those read.
TEST_F(VerifierSet, AStopEndsBothFilesAtABlockAndBeginsNoMore)
{
    const CSyntheticRun run(kFiveFiles, 32768, 13);
    Lay(run);
    m_onPercent = [this] { m_state->worker.RequestStop(); };
    Verify();
    m_state->worker.ClearStopRequest();

    EXPECT_EQ(Error(), "");
    EXPECT_TRUE(m_state->checked.stopped);
    ASSERT_EQ(m_state->checked.results.size(), 2u) << "both files were under way, and no more";
    EXPECT_FALSE(m_state->checked.results[0].intact);
    EXPECT_FALSE(m_state->checked.results[1].intact);
    EXPECT_EQ(m_state->checked.totalSize, uint64_t{kFiveFiles[0]} + kFiveFiles[1]);
    // The first post came after one block of one file; the other file had done at most one.
    const uint64_t tails = kFiveFiles[0] % kBlockSize + kFiveFiles[1] % kBlockSize;
    EXPECT_TRUE(m_state->progress.bytesDone == kBlockSize + tails ||
                m_state->progress.bytesDone == 2 * kBlockSize + tails)
        << m_state->progress.bytesDone;
    EXPECT_GE(m_state->checked.findings.speed.bytes, m_state->progress.bytesDone)
        << "the reads ahead count too";
    EXPECT_EQ(m_state->checked.findings.mapReason, "The check was stopped before its end.");
}

// The map of a set read two files at a time is that of the files fed to one checker in file
// order: damage in two files, a file missing and one cut short.
TEST_F(VerifierSet, TheMapIsTheOneTheFilesGiveInOrder)
{
    const std::vector<uint32_t> sizes = {(3 << 20) + 5000, (2 << 20) + 777, (3 << 20) - 5777,
                                         (1 << 20) + 3, (2 << 20) + 4096};
    const CSyntheticRun run(sizes, 32768, 14);
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const auto change = [&](unsigned file, size_t from, size_t to, int fill) {
        std::vector<uint8_t> bytes = ReadAll(Path(file));
        for (size_t i = from; i < to; ++i) {
            bytes[i] = fill < 0 ? static_cast<uint8_t>(bytes[i] ^ 1) : static_cast<uint8_t>(fill);
        }
        WriteAll(Path(file), bytes);
    };
    const Case cases[] = {
        {"a changed byte in TESTDATA.001, zeros at the end of .004",
         [&] {
             change(1, kMiB + 10, kMiB + 11, -1);
             change(4, kMiB, sizes[4], 0);
         }},
        {"TESTDATA.XXX's second stretch from .002, .003 changed",
         [&] {
             std::vector<uint8_t> bytes = run.files[0];
             std::memcpy(bytes.data() + kMiB, run.files[2].data() + kMiB, kMiB);
             WriteAll(Path(0), bytes);
             change(3, 5000, 5001, -1);
         }},
        {"TESTDATA.002 missing, .003 cut short",
         [&] {
             std::filesystem::remove(Path(2));
             std::filesystem::resize_file(Path(3), kMiB / 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lay(run);
        c.damage();
        // One checker fed the files in order, as the files were read one by one.
        CLossMap expected;
        CStretchChecker checker(run.prints);
        checker.SetSink(
            [&](uint64_t, uint64_t runOffset, uint64_t length, const CStretchFinding& finding) {
                expected.Add(runOffset, length, finding);
            });
        for (unsigned i = 0; i < sizes.size(); ++i) {
            if (!std::filesystem::exists(Path(i))) {
                checker.MissingFile(i);
                continue;
            }
            const std::vector<uint8_t> bytes = ReadAll(Path(i));
            checker.BeginFile(i);
            checker.Feed(bytes.data(), bytes.size());
            checker.EndFile();
        }
        Verify();
        EXPECT_EQ(Error(), "");
        const CCheckFindings& checked = m_state->checked.findings;
        ASSERT_TRUE(checked.mapUsed) << checked.mapReason;
        const std::vector<CLossRange>& got = checked.map.Ranges();
        ASSERT_EQ(got.size(), expected.Ranges().size());
        ASSERT_GT(got.size(), 2u) << "damage in two places";
        for (size_t i = 0; i < got.size(); ++i) {
            const CLossRange& want = expected.Ranges()[i];
            EXPECT_EQ(StretchClassName(got[i].kind), StretchClassName(want.kind)) << i;
            EXPECT_EQ(got[i].start, want.start) << i;
            EXPECT_EQ(got[i].end, want.end) << i;
            EXPECT_EQ(got[i].stretches, want.stretches) << i;
            EXPECT_EQ(got[i].fill, want.fill) << i;
            EXPECT_EQ(got[i].shift, want.shift) << i;
        }
        const CLossSummary summary = SummarizeLosses(expected);
        EXPECT_EQ(FormatLossLines(checked.summary), FormatLossLines(summary));
        EXPECT_EQ(checked.summary.testedBytes, summary.testedBytes);
        EXPECT_EQ(checked.summary.intactBytes, summary.intactBytes);
        EXPECT_EQ(checked.summary.usableBytes, summary.usableBytes);
        EXPECT_EQ(checked.summary.damagedStretches, summary.damagedStretches);
    }
}
