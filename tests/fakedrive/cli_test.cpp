// tallyvane-check on fake flash drives: the program itself, run as a user would, its output
// read through a pipe (so progress comes as plain lines), against the machine's drive layer.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captest/captest.h"
#include "captest/testrun.h"
#include "platform/drives_linux.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/fakedrivetest.h"
#include "tests/support/prerequisite.h"

namespace {

using fakedrive::DriveCase;
using fakedrive::Kind;

struct CheckResult {
    int exitCode = -1;
    std::string output;  // standard output and error, interleaved
};

// Runs tallyvane-check with `args`; onLine sees each line as it comes and gets the child's pid.
// asNobody: as user and group nobody (65534), without supplementary groups, through setpriv.
CheckResult RunCheckCommand(const std::vector<std::string>& args,
                            const std::function<void(const std::string&, pid_t)>& onLine = {},
                            bool asNobody = false)
{
    std::vector<std::string> command = {TV_CHECK_PATH};
    if (asNobody) {
        command = {fakedrive::FindTool("setpriv"), "--reuid=65534", "--regid=65534",
                   "--clear-groups", TV_CHECK_PATH};
    }
    command.insert(command.end(), args.begin(), args.end());
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    CheckResult result;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1) {
        result.output += c;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (onLine) onLine(line, pid);
        line.clear();
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CheckCommandTest : public fakedrive::CFakeDriveTest {};

TEST_P(CheckCommandTest, GoodDrivePassesAndFakesFail)
{
    const CheckResult result = RunCheckCommand({m_drive->MountPoint()});
    if (GetParam().kind == Kind::Good) {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Compare OK (")) << result.output;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Contents different !"))
            << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, CheckCommandTest, testing::ValuesIn(fakedrive::kDriveCases),
                         fakedrive::DriveCaseName);

// A fake fails: "Contents different !" (exit 1), or an error of a read the drive failed (exit
// 2). Never "Compare OK", plain or otherwise.
void ExpectTheFakeFailed(const CheckResult& result, const std::string& mountPoint)
{
    const bool different =
        result.exitCode == 1 && Contains(result.output, mountPoint + ": Contents different !");
    const bool readError = result.exitCode == 2 && Contains(result.output, strerror(EIO));
    EXPECT_TRUE(different || readError)
        << (Contains(result.output, "Compare OK") ? "a fake drive passed: " : "") << result.output;
}

// exFAT and NTFS through their FUSE drivers, whose processes read the device through the block
// device's cache. As root the command drops that cache: the good drive passes plainly and the
// fakes fail, with nothing done between writing and reading back.
using FuseCheckCommandTest = CheckCommandTest;

TEST_P(FuseCheckCommandTest, GoodDrivePassesAndFakesFail)
{
    const CheckResult result = RunCheckCommand({m_drive->MountPoint()});
    if (GetParam().kind == Kind::Good) {
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Compare OK (")) << result.output;
        EXPECT_FALSE(Contains(result.output, kFromMemoryText)) << result.output;
    } else {
        ExpectTheFakeFailed(result, m_drive->MountPoint());
    }
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, FuseCheckCommandTest,
                         testing::ValuesIn(fakedrive::kFuseDriveCases), fakedrive::DriveCaseName);

// The same drives, their files nobody's (the FUSE drivers' uid and gid options), checked by
// nobody, who may not open the device: its cache stays, so no verdict can be sure. The good
// drive passes with the memory line and exit code 3; a fake never passes plainly (read from
// memory it may look intact, and then says so).
class FuseCheckCommandAsUser : public testing::TestWithParam<DriveCase> {};

TEST_P(FuseCheckCommandAsUser, AUserWhoCannotDropTheCacheIsToldTheDataMayBeMemorys)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    const DriveCase& c = GetParam();
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingFormatTool(c.format));
    SKIP_OR_FAIL_ON_CI(fakedrive::FindTool("setpriv").empty() ? "setpriv not found (util-linux)"
                                                              : "");
    fakedrive::CFakeDrive drive(c.kind, c.claimedBytes, c.realBytes, c.format,
                                "uid=65534,gid=65534");
    // The drive's folder is root's own (mkdtemp): nobody must reach the mount point in it.
    const std::string folder = drive.MountPoint().substr(0, drive.MountPoint().rfind('/'));
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const CheckResult result = RunCheckCommand({drive.MountPoint()}, {}, true);
    if (c.kind == Kind::Good) {
        EXPECT_EQ(result.exitCode, 3) << result.output;
        EXPECT_TRUE(Contains(result.output, drive.MountPoint() + ": Compare OK (")) << result.output;
        EXPECT_TRUE(Contains(result.output, kFromMemoryText)) << result.output;
    } else {
        EXPECT_NE(result.exitCode, 0) << result.output;
        if (Contains(result.output, "Compare OK")) {
            EXPECT_EQ(result.exitCode, 3) << result.output;
            EXPECT_TRUE(Contains(result.output, kFromMemoryText)) << result.output;
        }
    }
    for (const std::string& problem : drive.Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

INSTANTIATE_TEST_SUITE_P(FuseDrives, FuseCheckCommandAsUser,
                         testing::Values(fakedrive::kFuseDriveCases[0],
                                         fakedrive::kFuseDriveCases[1],
                                         fakedrive::kFuseDriveCases[3],
                                         fakedrive::kFuseDriveCases[4]),
                         fakedrive::DriveCaseName);

class CheckCommandOnGoodDrive : public fakedrive::CFakeDriveTest {
protected:
    std::string TestFile() const { return m_drive->MountPoint() + "/TESTDATA.XXX"; }
};

TEST_P(CheckCommandOnGoodDrive, ProgressIsPlainLinesEveryTenthWhenNotATerminal)
{
    const CheckResult result = RunCheckCommand({m_drive->MountPoint()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Each phase: a line at 0% and at each new tenth reached, never the same tenth twice, no
    // terminal control characters.
    for (const std::string phase : {"Writing", "Comparing"}) {
        std::vector<int> percents;
        size_t at = 0;
        const std::string marker = m_drive->MountPoint() + "  " + phase + "  ";
        while ((at = result.output.find(marker, at)) != std::string::npos) {
            at += marker.size();
            percents.push_back(std::stoi(result.output.substr(at)));
        }
        ASSERT_GE(percents.size(), 2u) << phase << " in:\n" << result.output;
        EXPECT_EQ(percents.front(), 0);
        EXPECT_EQ(percents.back(), 100);
        for (size_t i = 1; i < percents.size(); ++i) {
            EXPECT_GT(percents[i] / 10, percents[i - 1] / 10) << phase << "\n" << result.output;
        }
    }
    EXPECT_FALSE(Contains(result.output, "\x1b")) << result.output;
    EXPECT_FALSE(Contains(result.output, "\r")) << result.output;
}

TEST_P(CheckCommandOnGoodDrive, InterruptedWriteExits130AndLeavesAFileThatVerifies)
{
    bool sent = false;
    const CheckResult result =
        RunCheckCommand({m_drive->MountPoint()}, [&](const std::string& line, pid_t pid) {
            // The first progress line past 0% of the write: the worker is mid-file.
            if (!sent && Contains(line, "Writing") && !Contains(line, "Writing  0%")) {
                sent = kill(pid, SIGINT) == 0;
            }
        });
    ASSERT_TRUE(sent) << result.output;
    EXPECT_EQ(result.exitCode, 130) << result.output;
    EXPECT_TRUE(Contains(result.output, ": Stopped while writing, after ")) << result.output;

    const CheckResult verify = RunCheckCommand({"--verify-only", m_drive->MountPoint()});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_TRUE(Contains(verify.output, "Compare OK (")) << verify.output;
}

// The window's engine, called as the window calls it, on the drive that holds mountPoint.
class CWindowEngine {
public:
    explicit CWindowEngine(const std::string& mountPoint)
    {
        const uint32_t logical = m_drives.GetLogicalDrives();
        for (unsigned i = 2; i < 26; ++i) {
            if ((logical & (1u << i)) && m_drives.MountPoint(platform::DriveRoot(i)) == mountPoint)
                m_drive = static_cast<int>(i);
        }
    }
    // The worker posts to m_sink, which is gone before m_state's own destructor runs.
    ~CWindowEngine() { m_state.StopAndJoinWorker(); }
    bool Found() const { return m_drive >= 0; }
    void Copy()
    {
        uint64_t freeToCaller = 0;
        ASSERT_TRUE(m_drives.GetDiskFreeSpaceEx(platform::DriveRoot(m_drive), &freeToCaller,
                                                nullptr, nullptr, nullptr));
        m_state.m_freeToCaller = freeToCaller;
        ASSERT_TRUE(PlanTestWrite(m_state, m_drives, m_drive));
        AimTestRun(m_state, m_drives, m_drive, m_state.m_dstPath);
        m_state.LaunchWorker([this] { TestWriteWorker(m_state, m_sink); });
        m_state.JoinWorker();
        EXPECT_EQ(m_sink.m_errors, "");
    }
    TestVerdict Compare()
    {
        AimTestRun(m_state, m_drives, m_drive, m_state.m_srcPath);
        m_state.LaunchWorker([this] { TestVerifyWorker(m_state, m_sink); });
        m_state.JoinWorker();
        EXPECT_EQ(m_sink.m_errors, "");
        return MakeTestVerdict(m_state);
    }
    uint64_t PlannedBytes() const
    {
        uint64_t bytes = 0;
        for (uint32_t size : m_state.m_testPlan) bytes += size;
        return bytes;
    }

private:
    struct CErrorSink : IWorkerSink {
        void Post(WorkerMessage, int64_t) override {}
        void PostText(WorkerMessage message, const std::string& text) override
        {
            if (message == WM_WORKER_ERROR) m_errors += text;
        }
        std::string m_errors;
    };
    platform::CLinuxDriveSystem m_drives;
    int m_drive = -1;
    CWorkerState m_state;
    CErrorSink m_sink;
};

TEST_P(CheckCommandOnGoodDrive, FilesOfTheWindowAndOfTheCommandVerifyEitherWay)
{
    CWindowEngine window(m_drive->MountPoint());
    ASSERT_TRUE(window.Found()) << m_drive->MountPoint() << " has no letter";
    ASSERT_NO_FATAL_FAILURE(window.Copy());
    const CheckResult verify = RunCheckCommand({"--verify-only", m_drive->MountPoint()});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_TRUE(Contains(verify.output, ": " + FormatCompareOk(window.PlannedBytes())))
        << verify.output;

    ASSERT_EQ(unlink(TestFile().c_str()), 0);
    const CheckResult write = RunCheckCommand({"--write-only", m_drive->MountPoint()});
    ASSERT_EQ(write.exitCode, 0) << write.output;
    EXPECT_TRUE(window.Compare().intact);
}

INSTANTIATE_TEST_SUITE_P(Good, CheckCommandOnGoodDrive,
                         testing::Values(fakedrive::kDriveCases[0]), fakedrive::DriveCaseName);

TEST(CheckCommand, TwoDrivesAtOnceGiveOneVerdictEach)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    const DriveCase& goodCase = fakedrive::kDriveCases[0];
    const DriveCase& wrapCase = fakedrive::kDriveCases[1];
    fakedrive::CFakeDrive good(goodCase.kind, goodCase.claimedBytes, goodCase.realBytes);
    fakedrive::CFakeDrive wrap(wrapCase.kind, wrapCase.claimedBytes, wrapCase.realBytes);
    const CheckResult result = RunCheckCommand({"-q", good.MountPoint(), wrap.MountPoint()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_TRUE(Contains(result.output, good.MountPoint() + ": Compare OK (")) << result.output;
    EXPECT_TRUE(Contains(result.output, wrap.MountPoint() + ": Contents different !"))
        << result.output;
    for (fakedrive::CFakeDrive* drive : {&good, &wrap}) {
        for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
    }
}

TEST(CheckCommand, FolderThatIsNoMountedDriveIsAnError)
{
    char folder[] = "/tmp/tallyvane-cli-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const CheckResult result = RunCheckCommand({folder});
    rmdir(folder);
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_TRUE(Contains(result.output, std::string(folder) + " is not the mount point of a drive"))
        << result.output;
}

}  // namespace
