// Compare on a dying drive that keeps its size but stores a bit flipped here and there: the map
// of the run shows a changed stretch where each flip landed, and only there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/support/capacityrig.h"
#include "tests/support/files.h"
#include "tests/support/prerequisite.h"
#include "tests/support/recordingsink.h"
#include "tests/support/tempfolder.h"
#include "tests/unit/syntheticrun.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

namespace {

// The file at path as the device holds it: written back and dropped from memory first.
std::vector<uint8_t> ReadFromDevice(const std::string& path)
{
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return {};
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    EXPECT_EQ(got, bytes.size()) << path;
    return bytes;
}

// A flip every 6 MiB of the disk over some 40 MiB of files: a few flips land in the files,
// most stretches come back whole. (A real dying drive flips far less often; the period only
// keeps the run short.)
TEST(FakeDriveVerifier, FlippedBitsAreChangedStretchesWhereTheyLanded)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    auto drive = std::make_unique<fakedrive::CFakeDrive>(
        fakedrive::Kind::Flip, 64 * kMiB, 64 * kMiB, fakedrive::Format::Ext4, "", 6 * kMiB);
    testsupport::CTempFolder cache;
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);

    const CSyntheticRun run({16 << 20, 16 << 20, 8 << 20}, 32768, 5);
    const std::string folder = drive->MountPoint() + "/";
    for (unsigned i = 0; i < run.files.size(); ++i) {
        testsupport::WriteAll(folder + TestFileName(i), run.files[i]);
    }
    testsupport::WriteAll(folder + kMapFileName, WriteMap(run.prints));

    // Where the flips landed, read back apart from the verifier: the stretches that differ.
    std::set<uint64_t> differing;
    for (unsigned i = 0; i < run.files.size(); ++i) {
        const std::vector<uint8_t> back = ReadFromDevice(folder + TestFileName(i));
        ASSERT_EQ(back.size(), run.files[i].size());
        for (size_t at = 0; at < back.size(); ++at) {
            if (back[at] != run.files[i][at]) {
                differing.insert((run.prints.files[i].runOffset + at) / kMiB);
            }
        }
    }
    ASSERT_GE(differing.size(), 2u) << "too few flips in the files to show anything";

    testsupport::CCapacityRig state;
    state.check.path = folder + "TESTDATA.XXX";
    testsupport::CRecordingSink sink;
    testsupport::RunTestWorker(TestVerifyWorker, state, sink);
    EXPECT_TRUE(sink.Texts(WM_WORKER_ERROR).empty());
    ASSERT_TRUE(state.checked.ran);
    const CCheckFindings& checked = state.checked.findings;
    ASSERT_TRUE(checked.mapUsed) << checked.mapReason;
    std::set<uint64_t> changed;
    for (const CLossRange& range : checked.map.Ranges()) {
        if (range.kind == StretchClass::Intact) continue;
        EXPECT_EQ(range.kind, StretchClass::Changed) << "at " << range.start;
        for (uint64_t at = range.start; at < range.end; at += kMiB) changed.insert(at / kMiB);
    }
    EXPECT_EQ(changed, differing);
    EXPECT_EQ(checked.summary.kind, FailureKind::Failing);
    EXPECT_EQ(checked.summary.intactBytes, checked.summary.testedBytes - differing.size() * kMiB);
    const TestVerdict verdict = MakeTestVerdict(state.checked, state.written);
    EXPECT_FALSE(verdict.intact);
    EXPECT_NE(verdict.text.find(": the drive is failing.\nIntact: "), std::string::npos)
        << verdict.text;

    // The same files without a map, as an older version or another program leaves them: the
    // verdict file by file, as before.
    const std::vector<CTestFileResult> withMap = state.checked.results;
    std::filesystem::remove(folder + kMapFileName);
    testsupport::RunTestWorker(TestVerifyWorker, state, sink);
    ASSERT_TRUE(state.checked.ran);
    EXPECT_FALSE(state.checked.findings.mapUsed);
    ASSERT_EQ(state.checked.results.size(), withMap.size());
    for (size_t i = 0; i < withMap.size(); ++i) {
        EXPECT_EQ(state.checked.results[i].intact, withMap[i].intact) << i;
    }
    EXPECT_EQ(MakeTestVerdict(state.checked, state.written).text,
              "Contents different !\n" + FormatIntactLine(state.checked.results) + "\n" +
                  FormatNextStep(NextStep::Unknown, 0));

    unsetenv("XDG_CACHE_HOME");
    for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

}  // namespace
