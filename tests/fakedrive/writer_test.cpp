// The writer on fake drives, called as the front ends call it: a drive that wraps or drops is
// found while the write goes on, long before the run would have filled the claimed size, and
// the files written up to there stay whole; a good drive is written to the end. The fakes claim
// 6 GiB and keep 1 GiB, so the run without samples would write several GiB past the flash.
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "captest/mapfile.h"
#include "captest/runfindings.h"
#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testsampler.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "platform/file.h"
#include "tests/fakedrive/fakedrivetest.h"
#include "tests/support/capacityrig.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

namespace {

using fakedrive::DriveCase;
using fakedrive::Format;
using fakedrive::kGiB;
using fakedrive::Kind;
using fakedrive::kMiB;
using testsupport::CTempFolder;
using testsupport::ReadAll;

struct CErrorSink : IWorkerSink {
    void Post(WorkerMessage, int64_t) override {}
    void PostText(WorkerMessage message, const std::string& text) override
    {
        if (message == WM_WORKER_ERROR) m_errors += text;
    }
    std::string m_errors;
};

// A write of nine tenths of the drive's free space, as a front end plans and launches it.
// The map's cache copy goes to a folder of the test's own.
class WriterOnFakeDrive : public fakedrive::CFakeDriveTest {
protected:
    void SetUp() override
    {
        fakedrive::CFakeDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ::setenv("XDG_CACHE_HOME", m_cache.Path().c_str(), 1);
        m_path = m_drive->MountPoint() + "/TESTDATA.XXX";
        m_state->write.path = m_path;
        m_state->check.path = m_path;
        struct statvfs fs;
        ASSERT_EQ(::statvfs(m_drive->MountPoint().c_str(), &fs), 0);
        m_state->write.plan = PlanTestFiles(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
        platform::CFileException error;
        uint64_t device = 0;
        ASSERT_TRUE(platform::GetFolderDevice(m_drive->MountPoint(), &device, &error));
        m_state->SetDevice(device);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_CACHE_HOME");
        fakedrive::CFakeDriveTest::TearDown();
    }

    // Runs the writer; the errors it posted.
    std::string Write()
    {
        CErrorSink sink;
        testsupport::RunTestWorker(TestWriteWorker, *m_state, sink);
        EXPECT_EQ(m_state->worker.m_running, 0);
        return sink.m_errors;
    }

    // The files on the drive against the prints: sizes, and headers that are the digests the
    // writer computed (TESTDATA.XXX's header is written last, after its data); each file ends
    // at a block boundary or is whole. Headers in the first `overwrittenBelow` bytes of the run
    // are not compared: a drive that wraps has written later data over them. Returns the bytes
    // of the run.
    uint64_t CheckFiles(const CWriteFindings& findings, uint64_t overwrittenBelow = 0)
    {
        const std::vector<uint32_t>& plan = m_state->write.plan;
        uint64_t runBytes = 0;
        EXPECT_FALSE(findings.prints.files.empty());
        for (const CPrintedFile& printed : findings.prints.files) {
            SCOPED_TRACE(TestFileName(printed.number));
            const std::string path = TestFilePath(m_path, printed.number);
            platform::CFile file;
            platform::CFileException error;
            EXPECT_TRUE(file.Open(path, platform::CFile::modeRead, &error)) << error.Describe();
            if (!file.IsOpen()) continue;
            EXPECT_EQ(file.GetLength(), printed.size);
            EXPECT_TRUE(printed.size == plan[printed.number] || printed.size % kBlockSize == 0)
                << printed.size;
            runBytes += printed.size;
            if (printed.runOffset < overwrittenBelow) continue;
            uint8_t header[kTestHeaderSize] = {};
            EXPECT_EQ(file.Read(header, kTestHeaderSize), kTestHeaderSize);
            EXPECT_EQ(std::memcmp(header, printed.header, kTestHeaderSize), 0);
            EXPECT_NE(std::memcmp(header, kUnfinishedHeader, kTestHeaderSize), 0);
        }
        EXPECT_EQ(std::memcmp(findings.prints.files.back().header, m_state->written.digest,
                              kTestHeaderSize),
                  0);
        EXPECT_FALSE(TestFileExists(findings.prints.files.size()));
        return runBytes;
    }

    bool TestFileExists(unsigned number) const
    {
        return ::access(TestFilePath(m_path, number).c_str(), F_OK) == 0;
    }

    // TESTDATA.MAP and the cache's copy hold the run's prints.
    // driveMayLoseIt: a wrap may have overwritten the filesystem's own tables before the map,
    // written last, could be made on the drive; the copy in the cache is then the one Compare
    // finds, and it must be whole.
    void CheckMap(const CWriteFindings& findings, bool driveMayLoseIt = false)
    {
        EXPECT_EQ(findings.cacheMapProblem, "");
        if (driveMayLoseIt && !findings.driveMapProblem.empty()) {
            ASSERT_FALSE(findings.prints.files.empty());
            EXPECT_EQ(ReadAll(MapCachePath(findings.prints.files[0].header)), WriteMap(findings.prints))
                << findings.driveMapProblem;
            return;
        }
        EXPECT_EQ(findings.driveMapProblem, "");
        const std::vector<uint8_t> bytes = ReadAll(MapFilePath(m_path));
        const CMapRead map = ReadMap(bytes.data(), bytes.size());
        ASSERT_EQ(map.problem, MapProblem::None) << map.reason;
        EXPECT_EQ(bytes, WriteMap(findings.prints));
        ASSERT_EQ(map.run.files.size(), findings.prints.files.size());
        EXPECT_EQ(ReadAll(MapCachePath(map.run.files[0].header)), bytes);
    }

    CTempFolder m_cache;
    std::string m_path;
    std::unique_ptr<testsupport::CCapacityRig> m_state =
        std::make_unique<testsupport::CCapacityRig>();
};

using WriterStopsAFake = WriterOnFakeDrive;

TEST_P(WriterStopsAFake, WithinTheBoundOfItsRealSizeAndSaysWhatItHolds)
{
    const DriveCase& drive = GetParam();
    const std::string errors = Write();
    // exFAT keeps its tables at the start of the flash, which a wrap overwrites before the run's
    // own start: once the samples have emptied the device's cache, the FUSE driver may find
    // them broken, and the file's last flush fail. What the samples found stands all the same.
    const bool tablesOverwritten = drive.kind == Kind::Wrap && drive.format == Format::ExFat;
    if (tablesOverwritten && !errors.empty()) {
        EXPECT_NE(errors.find("Could not flush " + m_path), std::string::npos) << errors;
    } else {
        EXPECT_EQ(errors, "");
    }
    ASSERT_TRUE(m_state->written.ran);
    const CWriteFindings* findings = &m_state->written.findings;
    ASSERT_TRUE(findings->stoppedEarly) << findings->samplesRead << " samples";
    EXPECT_EQ(m_state->worker.m_stop.m_requested, 0);
    EXPECT_EQ(findings->earlyFinding.kind,
              drive.kind == Kind::Wrap ? StretchClass::Overwritten : StretchClass::Lost);
    uint64_t runBytes = 0;
    for (unsigned n = 0; TestFileExists(n); ++n) {
        runBytes += std::filesystem::file_size(TestFilePath(m_path, n));
    }
    // In the test's record (--gtest_output=xml): how far past the flash the run went.
    RecordProperty("runMiB", std::to_string(runBytes / kMiB));
    RecordProperty("holdsMiB", std::to_string(findings->holdsBytes / kMiB));
    RecordProperty("samples", std::to_string(findings->samplesRead));
    EXPECT_LE(runBytes, drive.realBytes + kEarlyStopBoundBytes);
    EXPECT_LT(findings->earlyAt, runBytes);
    // The filesystem's own data sit on the flash too, so the run holds a little less. mkfs.ntfs
    // also keeps an eighth of the volume free for the MFT to grow into, here in the middle of
    // the flash: files go around it, so a drop takes the run's data that much sooner. A wrap's
    // shift is the flash's own size, whatever the filesystem.
    const uint64_t keptFromFiles =
        drive.kind == Kind::Drop && drive.format == Format::Ntfs ? drive.claimedBytes / 8 : 0;
    EXPECT_LE(findings->holdsBytes, drive.realBytes);
    EXPECT_GE(findings->holdsBytes, (drive.realBytes - keptFromFiles) / 100 * 95)
        << findings->earlyLine;
    EXPECT_NE(findings->earlyLine.find(drive.kind == Kind::Wrap ? "the drive wraps"
                                                                : "the drive drops data"),
              std::string::npos)
        << findings->earlyLine;
    EXPECT_NE(findings->earlyLine.find("not 6.0 GB"), std::string::npos) << findings->earlyLine;
    if (errors.empty()) {
        // What a wrap wrote past the flash landed on the run's start.
        const uint64_t overwrittenBelow =
            drive.kind == Kind::Wrap && runBytes > findings->holdsBytes
                ? runBytes - findings->holdsBytes
                : 0;
        EXPECT_EQ(CheckFiles(*findings, overwrittenBelow), runBytes);
        CheckMap(*findings, drive.kind == Kind::Wrap);
    }
}

constexpr DriveCase kFakes[] = {
    {Kind::Wrap, 6 * kGiB, kGiB, Format::Ext4},
    {Kind::Drop, 6 * kGiB, kGiB, Format::Ext4},
    {Kind::Wrap, 6 * kGiB, kGiB, Format::ExFat},
    {Kind::Drop, 6 * kGiB, kGiB, Format::ExFat},
    // NTFS keeps its MFT near the middle of the volume, which must lie in the real flash.
    {Kind::Wrap, 6 * kGiB, 4 * kGiB, Format::Ntfs},
    {Kind::Drop, 6 * kGiB, 4 * kGiB, Format::Ntfs},
};

INSTANTIATE_TEST_SUITE_P(Drives, WriterStopsAFake, testing::ValuesIn(kFakes),
                         fakedrive::DriveCaseName);

using WriterOnAGoodDrive = WriterOnFakeDrive;

// Large enough for several rounds of samples.
TEST_P(WriterOnAGoodDrive, WritesToTheEndAndItsFilesVerify)
{
    ASSERT_EQ(Write(), "");
    ASSERT_TRUE(m_state->written.ran);
    const CWriteFindings* findings = &m_state->written.findings;
    EXPECT_FALSE(findings->stoppedEarly) << findings->earlyLine;
    EXPECT_GE(findings->samplesRead, 10u);
    uint64_t planned = 0;
    for (uint32_t size : m_state->write.plan) planned += size;
    EXPECT_EQ(CheckFiles(*findings), planned);
    EXPECT_EQ(findings->speed.bytes, planned);
    EXPECT_GT(findings->speed.slowestMBps, 0);
    EXPECT_LE(findings->speed.slowestMBps, findings->speed.averageMBps * 1.5);
    CheckMap(*findings);

    CErrorSink sink;
    testsupport::RunTestWorker(TestVerifyWorker, *m_state, sink);
    EXPECT_EQ(sink.m_errors, "");
    EXPECT_TRUE(IsTestFileIntact(m_state->checked));
}

constexpr DriveCase kGood[] = {
    {Kind::Good, 1200 * kMiB, 1200 * kMiB, Format::Ext4},
    {Kind::Good, 1200 * kMiB, 1200 * kMiB, Format::ExFat},
};

INSTANTIATE_TEST_SUITE_P(Drives, WriterOnAGoodDrive, testing::ValuesIn(kGood),
                         fakedrive::DriveCaseName);

using WriterOnAFailingDrive = WriterOnFakeDrive;

// Past its real size the drive fails every read: the sample that meets it ends the write
// with the file and the place, as any I/O error does.
TEST_P(WriterOnAFailingDrive, UnreadableSampleIsAnErrorNamingTheFile)
{
    const std::string errors = Write();
    EXPECT_NE(errors.find("Could not read " + m_path + " at byte "), std::string::npos) << errors;
    EXPECT_NE(errors.find("Input/output error"), std::string::npos) << errors;
    EXPECT_EQ(::access(MapFilePath(m_path).c_str(), F_OK), -1);
}

constexpr DriveCase kFailing[] = {
    {Kind::Fail, 6 * kGiB, kGiB, Format::ExFat},
};

INSTANTIATE_TEST_SUITE_P(Drives, WriterOnAFailingDrive, testing::ValuesIn(kFailing),
                         fakedrive::DriveCaseName);

}  // namespace
