// The block-level probe on fake drives: the kind of fault and the usable size of every kind of
// fake, every byte of the disk the same afterwards (also after a probe killed mid-way and a
// restore), and the refusals that write nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "probe/probesession.h"
#include "tests/fakedrive/devicedigest.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/support/prerequisite.h"
#include "tests/support/pythonjson.h"
#include "tests/support/tempfolder.h"
#include "util/md5.h"

namespace {

using fakedrive::CFakeDrive;
using fakedrive::DriveOptions;
using fakedrive::Format;
using fakedrive::Kind;
using fakedrive::kMiB;

using fakedrive::DeviceDigest;

struct ProbeCase {
    const char* name;
    Kind kind;
    uint64_t claimed;
    uint64_t real;
    DriveOptions options;
    CProbeOutcome::Result result;
    ProbeKind probeKind;
};

void PrintTo(const ProbeCase& c, std::ostream* out)
{
    *out << c.name;
}

DriveOptions Bare(uint64_t keepFirst = 0, uint64_t cache = 0, uint64_t flipEvery = 0)
{
    DriveOptions options;
    options.format = Format::None;
    options.keepFirstBytes = keepFirst;
    options.cacheBytes = cache;
    options.flipEveryBytes = flipEvery;
    return options;
}

// Sizes that are no powers of two, as the fakes sold are.
const ProbeCase kCases[] = {
    {"wrap", Kind::Wrap, 2000 * kMiB, 700 * kMiB, Bare(), CProbeOutcome::Result::Fake,
     ProbeKind::Wrap},
    {"wrap_keeping_its_first_20_MiB", Kind::Wrap, 1500 * kMiB, 620 * kMiB, Bare(20 * kMiB),
     CProbeOutcome::Result::Fake, ProbeKind::Wrap},
    {"drop", Kind::Drop, 1500 * kMiB, 600 * kMiB, Bare(), CProbeOutcome::Result::Fake,
     ProbeKind::Drop},
    {"fail", Kind::Fail, 1200 * kMiB, 500 * kMiB, Bare(), CProbeOutcome::Result::Fake,
     ProbeKind::Fail},
    {"flip", Kind::Flip, 1000 * kMiB, 1000 * kMiB, Bare(0, 0, 3 * kMiB),
     CProbeOutcome::Result::Failing, ProbeKind::Changed},
    {"good", Kind::Good, 900 * kMiB, 900 * kMiB, Bare(), CProbeOutcome::Result::NoFakeFound,
     ProbeKind::None},
    {"wrap_with_256_MiB_of_cache", Kind::Wrap, 3000 * kMiB, 1100 * kMiB, Bare(0, 256 * kMiB),
     CProbeOutcome::Result::Fake, ProbeKind::Wrap},
    {"drop_with_256_MiB_of_cache", Kind::Drop, 3000 * kMiB, 1100 * kMiB, Bare(0, 256 * kMiB),
     CProbeOutcome::Result::Fake, ProbeKind::Drop},
};

class ProbeTest : public testing::TestWithParam<ProbeCase> {
protected:
    void SetUp() override { SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite()); }
};

// The kind and the usable size, within 3 % of the real size, and the disk the same afterwards,
// byte for byte: read right after the probe, and for a drive with a cache also after a power
// cut, which throws away what its cache still held. A flip drive alters what is written back
// too (it flips the same bits again), so its disk cannot come back the same: its probe must
// say so and keep its journal instead.
TEST_P(ProbeTest, NamesTheKindAndTheUsableSizeAndPutsEveryByteBack)
{
    const ProbeCase& c = GetParam();
    CFakeDrive drive(c.kind, c.claimed, c.real, c.options);
    // A drive whose reads fail past its real size has only that much to compare.
    const uint64_t compared = c.kind == Kind::Fail ? c.real : 0;
    const std::string before = DeviceDigest(drive.LoopDevice(), compared);
    ASSERT_FALSE(before.empty());
    testsupport::CTempFolder folder;
    CProbeJob job;
    job.journalPath = folder.File("probe.journal");
    std::atomic<bool> stop{false};

    const CProbeSession session = RunProbeSession(drive.LoopDevice(), false, job, nullptr, stop);

    ASSERT_EQ(session.status, CProbeSession::Status::Done) << session.message;
    ASSERT_TRUE(session.probed);
    const CProbeOutcome& outcome = session.outcome;
    std::string text;
    for (const std::string& line : ProbeVerdictLines(outcome)) text += line + "\n";
    EXPECT_EQ(outcome.result, c.result) << text;
    EXPECT_EQ(outcome.kind, c.probeKind) << text;
    EXPECT_EQ(outcome.claimedBytes, c.claimed);
    if (c.result == CProbeOutcome::Result::Fake) {
        EXPECT_LE(outcome.usableBytes, c.real) << text;
        EXPECT_GE(outcome.usableBytes, c.real - c.real * 3 / 100) << text;
    }
    if (c.kind == Kind::Flip) {
        EXPECT_FALSE(outcome.restored) << text;
        EXPECT_TRUE(std::filesystem::exists(job.journalPath));
        return;
    }
    EXPECT_TRUE(outcome.restored) << text;
    EXPECT_FALSE(std::filesystem::exists(job.journalPath));
    EXPECT_EQ(DeviceDigest(drive.LoopDevice(), compared), before);
    if (c.options.cacheBytes != 0) {
        drive.Replug();
        EXPECT_EQ(DeviceDigest(drive.LoopDevice(), compared), before) << "after a power cut";
    }
}

INSTANTIATE_TEST_SUITE_P(Fakes, ProbeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

// The command, run as a program with its own cache folder.
struct Command {
    pid_t pid = -1;
    int output = -1;  // standard output and error
};

Command StartCheck(const std::vector<std::string>& args, const std::string& cacheHome)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
        std::vector<std::string> command = {TV_CHECK_PATH};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Waits for the command's end: its exit code (128 + the signal for a kill) and its output.
int Finish(const Command& command, std::string* output)
{
    char buffer[4096];
    for (ssize_t n; (n = read(command.output, buffer, sizeof buffer)) > 0;)
        output->append(buffer, static_cast<size_t>(n));
    close(command.output);
    int status = 0;
    waitpid(command.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunCheck(const std::vector<std::string>& args, const std::string& cacheHome,
             std::string* output)
{
    return Finish(StartCheck(args, cacheHome), output);
}

uint64_t FileSize(const std::string& path)
{
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// The one journal file in the cache folder's probe folder; empty when there is none.
std::string JournalIn(const std::string& cacheHome)
{
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(cacheHome + "/tallyvane/probe", ec))
        return entry.path().string();
    return {};
}

struct KillPoint {
    const char* name;
    uint64_t journalBytes;  // kill once the journal is this large
    int delayMs;            // ... and this much later
    bool restoreByProbe;    // the next --probe puts the blocks back, not --restore
};

class KilledProbeTest : public testing::TestWithParam<KillPoint> {
protected:
    void SetUp() override { SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite()); }
};

// tallyvane-check --probe killed with SIGKILL while it writes its spread blocks, while it pushes
// the cache out, and once the journal is whole (narrowing the edge down, or putting back):
// the journal stays, and --restore (or the next --probe) puts every byte back. The drive wraps,
// so two places of the claim share blocks and the order of the restore matters.
TEST_P(KilledProbeTest, RestorePutsEveryByteBack)
{
    const KillPoint& point = GetParam();
    CFakeDrive drive(Kind::Wrap, 1800 * kMiB, 650 * kMiB, Bare());
    const std::string before = DeviceDigest(drive.LoopDevice());
    ASSERT_FALSE(before.empty());
    testsupport::CTempFolder cache;

    const Command probe = StartCheck({"-q", "--probe", drive.LoopDevice()}, cache.Path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string journal;
    while (std::chrono::steady_clock::now() < deadline) {
        journal = JournalIn(cache.Path());
        if (!journal.empty() && FileSize(journal) >= point.journalBytes) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
    kill(probe.pid, SIGKILL);
    std::string output;
    ASSERT_EQ(Finish(probe, &output), 128 + SIGKILL)
        << "the probe ended before the kill: " << output;
    ASSERT_FALSE(journal.empty());
    ASSERT_TRUE(std::filesystem::exists(journal)) << "a killed probe leaves its journal";

    std::string restoreOutput;
    if (point.restoreByProbe) {
        const int code =
            RunCheck({"--json", "-q", "--probe", drive.LoopDevice()}, cache.Path(), &restoreOutput);
        EXPECT_EQ(code, 1) << restoreOutput;
        EXPECT_EQ(
            testsupport::PythonReads(restoreOutput,
                                     "p = d[\"probe\"]; print(p[\"earlier_journal_restored\"], "
                                     "p[\"kind\"], p[\"restored\"], d[\"exit_code\"])"),
            "True wrap True 1\n")
            << restoreOutput;
    } else {
        EXPECT_EQ(RunCheck({"--restore", drive.LoopDevice()}, cache.Path(), &restoreOutput), 0)
            << restoreOutput;
    }
    EXPECT_FALSE(std::filesystem::exists(journal)) << restoreOutput;
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before) << restoreOutput;
}

INSTANTIATE_TEST_SUITE_P(Points, KilledProbeTest,
                         testing::Values(KillPoint{"writing_spread_blocks", 64 * 1024, 0, false},
                                         KillPoint{"pushing_the_cache_out", 200 * kMiB, 0, false},
                                         KillPoint{"journal_whole", 520 * kMiB, 1500, false},
                                         KillPoint{"then_probed_again", 300 * kMiB, 0, true}),
                         [](const testing::TestParamInfo<KillPoint>& info) {
                             return std::string(info.param.name);
                         });

class ProbeRefusalTest : public testing::Test {
protected:
    void SetUp() override { SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite()); }
};

// The disk of the running system is never probed, whatever names it.
TEST_F(ProbeRefusalTest, SystemDisk)
{
    testsupport::CTempFolder folder;
    CProbeJob job;
    job.journalPath = folder.File("probe.journal");
    std::atomic<bool> stop{false};
    const CProbeSession session = RunProbeSession("/", false, job, nullptr, stop);
    EXPECT_EQ(session.status, CProbeSession::Status::Refused) << session.message;
    EXPECT_NE(session.message.find("running system"), std::string::npos) << session.message;
    EXPECT_FALSE(std::filesystem::exists(job.journalPath));
}

// A capacity test holds TESTDATA.XXX open for as long as it runs: the probe leaves that drive
// alone, mounted, and writes nothing.
TEST_F(ProbeRefusalTest, DriveAnotherRunHolds)
{
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB);
    const std::string path = drive.MountPoint() + "/TESTDATA.XXX";
    platform::CFile held;
    platform::CFileException error;
    ASSERT_TRUE(held.Open(path, platform::CFile::modeCreate | platform::CFile::modeWrite, &error))
        << error.Describe();
    testsupport::CTempFolder folder;
    CProbeJob job;
    job.journalPath = folder.File("probe.journal");
    std::atomic<bool> stop{false};
    const CProbeSession session = RunProbeSession(drive.MountPoint(), false, job, nullptr, stop);
    EXPECT_EQ(session.status, CProbeSession::Status::Refused) << session.message;
    EXPECT_NE(session.message.find("capacity test is running"), std::string::npos)
        << session.message;
    EXPECT_FALSE(std::filesystem::exists(job.journalPath));
    struct stat mounted {};
    struct stat parent {};
    ASSERT_EQ(stat(drive.MountPoint().c_str(), &mounted), 0);
    ASSERT_EQ(stat((drive.MountPoint() + "/..").c_str(), &parent), 0);
    EXPECT_NE(mounted.st_dev, parent.st_dev) << "the drive stays mounted";
}

// A disk another program holds exclusively cannot be opened so: refused, nothing written.
TEST_F(ProbeRefusalTest, DeviceOpenedExclusivelyElsewhere)
{
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB, Bare());
    const std::string before = DeviceDigest(drive.LoopDevice());
    const int holder = open(drive.LoopDevice().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    testsupport::CTempFolder folder;
    CProbeJob job;
    job.journalPath = folder.File("probe.journal");
    std::atomic<bool> stop{false};
    const CProbeSession session = RunProbeSession(drive.LoopDevice(), false, job, nullptr, stop);
    close(holder);
    EXPECT_EQ(session.status, CProbeSession::Status::Refused) << session.message;
    EXPECT_NE(session.message.find("in use"), std::string::npos) << session.message;
    EXPECT_FALSE(std::filesystem::exists(job.journalPath));
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before);
}

// Named by its mount point, the drive is unmounted for the probe and mounted back where it was,
// its files as they were.
TEST(ProbeMountTest, MountsTheDriveBackWhereItWas)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    CFakeDrive drive(Kind::Good, 400 * kMiB, 400 * kMiB);
    const std::string file = drive.MountPoint() + "/kept.txt";
    std::ofstream(file) << "kept\n";
    sync();
    testsupport::CTempFolder cache;
    std::string output;
    const int code = RunCheck({"--probe", drive.MountPoint()}, cache.Path(), &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("No fake capacity found by the probe"), std::string::npos) << output;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "kept") << output;
}

}  // namespace
