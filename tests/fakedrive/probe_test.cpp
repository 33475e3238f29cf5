// The block-level probe on fake drives: the kind of fault and the usable size of every kind of
// fake, every byte of the disk the same afterwards (also after a probe killed mid-way and a
// restore), and the refusals that write nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/blockdevice.h"
#include "probe/probejournal.h"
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
        // The command says so, with what the journal held.
        EXPECT_TRUE(std::regex_search(
            restoreOutput,
            std::regex("A probe of this drive was cut off: [1-9][0-9,]* saved blocks put back "
                       "first\\.")))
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

// A filesystem mounted twice, at its own mount point and by a bind of one of its folders
// elsewhere, as desktops and containers do.
class CBindMount {
public:
    CBindMount(const std::string& folder, const std::string& at) : m_at(at)
    {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(at);
        const fakedrive::CommandResult bound =
            fakedrive::RunCommand({fakedrive::FindTool("mount"), "--bind", folder, at});
        m_bound = bound.status == 0;
        EXPECT_TRUE(m_bound) << bound.output;
    }
    ~CBindMount()
    {
        // Whatever the test did, the bind goes before the drive: it holds its filesystem.
        while (m_bound && umount2(m_at.c_str(), 0) == 0) {}
    }

private:
    std::string m_at;
    bool m_bound = false;
};

bool IsMountPoint(const std::string& path)
{
    struct stat mounted {};
    struct stat parent {};
    return stat(path.c_str(), &mounted) == 0 && stat((path + "/..").c_str(), &parent) == 0 &&
           mounted.st_dev != parent.st_dev;
}

// A journal as a probe cut off leaves it, in the cache folder `cacheHome`, for 16 blocks at the
// end of the disk (free space of the filesystem), whose saved bytes differ from what the blocks
// hold now, as after the probe's own writes. (The kernel lets nobody write to the disk of a
// mounted filesystem, so the test changes the journal's side.) Returns the journal's path and,
// in *saved, the bytes the restore must put there.
std::string LeaveJournal(const std::string& device, const std::string& cacheHome,
                         std::vector<uint8_t>* saved)
{
    platform::DiskInfo disk;
    std::string error;
    EXPECT_TRUE(platform::FindDisk(device, &disk, &error)) << error;
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string restore = old ? old : "";
    setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    const std::string path = ProbeJournalPath(disk.identity);
    old ? setenv("XDG_CACHE_HOME", restore.c_str(), 1) : unsetenv("XDG_CACHE_HOME");
    constexpr uint32_t kBlock = 4096;
    constexpr uint32_t kBlocks = 16;
    const uint64_t first = disk.size - kBlocks * kBlock;
    saved->assign(kBlocks * kBlock, 0);
    for (size_t i = 0; i < saved->size(); ++i) (*saved)[i] = static_cast<uint8_t>(i * 7 + 1);
    CJournalWriter journal;
    EXPECT_TRUE(journal.Create(path, {disk.identity, disk.size, kBlock, 12345}, &error)) << error;
    for (uint32_t i = 0; i < kBlocks; ++i)
        journal.Add(first + i * kBlock, saved->data() + i * kBlock, kBlock, true);
    EXPECT_TRUE(journal.Commit(&error)) << error;
    journal.Close();
    return path;
}

std::vector<uint8_t> LastBlocks(const std::string& device, size_t bytes)
{
    platform::CAlignedBuffer buffer(bytes);
    const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    const off_t end = lseek(fd, 0, SEEK_END);
    const bool read = pread(fd, buffer.data(), bytes, end - static_cast<off_t>(bytes)) ==
                      static_cast<ssize_t>(bytes);
    close(fd);
    return read ? std::vector<uint8_t>(buffer.data(), buffer.data() + bytes)
                : std::vector<uint8_t>();
}

// What the window offers back at start: the journal of a disk present now, named as its
// identity names it; never one of a disk not plugged in, one under another name (a restore of
// the disk would not find it), nor a file that is no journal. None of them is touched.
TEST(LeftJournalsTest, OffersOnlyJournalsOfDisksPresentNow)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    CFakeDrive drive(Kind::Good, 64 * kMiB, 64 * kMiB, Bare());
    testsupport::CTempFolder cache;
    std::vector<uint8_t> saved;
    const std::string present = LeaveJournal(drive.LoopDevice(), cache.Path(), &saved);
    const std::string folder = std::filesystem::path(present).parent_path().string();
    const std::string renamed = folder + "/copy.journal";
    std::filesystem::copy_file(present, renamed);
    platform::DiskInfo disk;
    std::string error;
    ASSERT_TRUE(platform::FindDisk(drive.LoopDevice(), &disk, &error)) << error;
    const std::string absentIdentity = "loop /nowhere/disk size " + std::to_string(disk.size);
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string restore = old ? old : "";
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    const std::string absent = ProbeJournalPath(absentIdentity);
    CJournalWriter writer;
    ASSERT_TRUE(writer.Create(absent, {absentIdentity, disk.size, 4096, 1}, &error)) << error;
    writer.Add(0, saved.data(), 4096, true);
    ASSERT_TRUE(writer.Commit(&error)) << error;
    writer.Close();
    std::ofstream(folder + "/notes.journal") << "no journal\n";

    const std::vector<CLeftJournal> left = FindLeftJournals();
    old ? setenv("XDG_CACHE_HOME", restore.c_str(), 1) : unsetenv("XDG_CACHE_HOME");

    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, present);
    EXPECT_EQ(left[0].device, drive.LoopDevice());
    EXPECT_EQ(left[0].blocks, saved.size() / 4096);
    for (const std::string& kept : {present, renamed, absent, folder + "/notes.journal"})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

class ProbeMountBackTest : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite()); }
};

// --probe and --restore named by the mount point: the drive's filesystem, mounted at its own
// place and bound into another, is unmounted at both and mounted back at both, its files as
// they were; --restore puts the journal's blocks back before.
TEST_P(ProbeMountBackTest, MountsTheDriveAndItsBindBack)
{
    const std::string mode = GetParam();
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB);
    testsupport::CTempFolder place;
    const std::string bound = place.File("bound");
    CBindMount bind(drive.MountPoint() + "/sub", bound);
    std::ofstream(drive.MountPoint() + "/sub/kept.txt") << "kept\n";
    sync();
    testsupport::CTempFolder cache;
    std::vector<uint8_t> saved;
    std::string journal;
    if (mode == "--restore") {
        journal = LeaveJournal(drive.LoopDevice(), cache.Path(), &saved);
        ASSERT_FALSE(LastBlocks(drive.LoopDevice(), saved.size()) == saved);
    }

    std::string output;
    EXPECT_EQ(RunCheck({mode, drive.MountPoint()}, cache.Path(), &output), 0) << output;

    EXPECT_TRUE(IsMountPoint(drive.MountPoint())) << output;
    EXPECT_TRUE(IsMountPoint(bound)) << output;
    std::string line;
    std::getline(std::ifstream(bound + "/kept.txt"), line);
    EXPECT_EQ(line, "kept") << "the bind shows its folder again: " << output;
    if (mode == "--restore") {
        EXPECT_NE(output.find("Put back the 16 blocks an earlier probe of " + drive.LoopDevice() +
                              " had changed"),
                  std::string::npos)
            << output;
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_TRUE(LastBlocks(drive.LoopDevice(), saved.size()) == saved) << "the blocks put back";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ProbeMountBackTest, testing::Values("--probe", "--restore"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 2);
                         });

}  // namespace
