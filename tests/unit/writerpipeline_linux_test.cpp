// The writer fills the next file while the one before still goes to the device: an error in
// the earlier file's writes must still end the run, cleanly, with that file's error, the file
// before it whole and the next one without data. A small tmpfs that fills up in TESTDATA.001
// makes the error.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "captest/runfindings.h"
#include "captest/testfiles.h"
#include "captest/testset.h"
#include "captest/testwriter.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/captest_support.h"

namespace {

TEST(WriterPipeline, AFullDriveInTheSecondFileEndsTheRunWithItsErrorAndNoMoreData)
{
    CTempFolder folder;
    const std::string small = folder.File("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    testsupport::CMount mount;
    SKIP_OR_FAIL_ON_CI(::geteuid() != 0 ? std::string("not root: cannot mount a small tmpfs")
                                        : mount.Mount("tmpfs", small, "tmpfs", 0, "size=2m"));
    auto state = std::make_unique<CCapacityRig>();
    state->write.path = small + "/TESTDATA.XXX";
    // 1.16 MiB fit; the second file fills the rest of the 2 MiB while the third is being filled.
    state->write.plan = {kSlotBytes + 5 * kBlockSize, kSlotBytes + 3 * kBlockSize, kSlotBytes};
    CRecordingSink sink;
    RunTestWorker(TestWriteWorker, *state, sink);

    const std::vector<std::string> errors = sink.Texts(WM_WORKER_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Could not write " + TestFilePath(state->write.path, 1) + " at byte"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
    EXPECT_EQ(state->worker.m_running, 0);
    ExpectTestFilesReleased(state->write.path);
    const std::string third = TestFilePath(state->write.path, 2);
    if (std::filesystem::exists(third)) {
        EXPECT_EQ(std::filesystem::file_size(third), 0u) << "the third file got data";
    }
    EXPECT_EQ(std::filesystem::file_size(state->write.path), kSlotBytes + 5 * kBlockSize);
}

// Samples read an earlier numbered file through an open of their own, while the writer already
// fills the next one: the file they read must be closed by then (the writer opens each test
// file exclusively). With files of 128 MiB, the round at the fourth reads the stretch 128 MiB
// behind the newest byte on the device, in the third.
TEST(WriterPipeline, SamplesReadTheFileBeforeWhileTheNextIsWritten)
{
    CTempFolder folder;
    auto state = std::make_unique<CCapacityRig>();
    state->write.path = folder.File("TESTDATA.XXX");
    state->check.path = state->write.path;
    constexpr uint32_t kFile = 128u << 20;
    state->write.plan = {64u << 20, kFile, kFile, kFile};
    CRecordingSink sink;
    RunTestWorker(TestWriteWorker, *state, sink);
    EXPECT_EQ(sink.Texts(WM_WORKER_ERROR), std::vector<std::string>{});
    ASSERT_TRUE(state->written.ran);
    EXPECT_GT(state->written.findings.samplesRead, 6u);
    EXPECT_FALSE(state->written.findings.stoppedEarly);
    EXPECT_EQ(std::filesystem::file_size(TestFilePath(state->write.path, 3)), kFile);
}

}  // namespace
