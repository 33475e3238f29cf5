// tallyvane-check on fake flash drives: the program itself, run as a user would, its output
// read through a pipe (so progress comes as plain lines), against the machine's drive layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testrun.h"
#include "captest/testsampler.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "platform/drives_linux.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/fakedrivetest.h"
#include "tests/fakedrive/overshoot.h"
#include "tests/support/prerequisite.h"
#include "tests/support/pythonjson.h"
#include "tests/support/tempfolder.h"

namespace {

using fakedrive::DriveCase;
using fakedrive::Kind;
using testsupport::ParsedByPython;

struct CheckResult {
    int exitCode = -1;
    std::string output;  // standard output and error, interleaved; standard error alone when
                         // standard output is kept apart
    std::string standardOutput;  // when kept apart (Output::OwnPipe, Output::File)
};

// Where the command's standard output goes; standard error always comes through the pipe.
enum class Output {
    Pipe,     // the pipe, with standard error
    DevFull,  // a device that takes nothing: every write fails (ENOSPC)
    Closed,   // no standard output at all (>&-)
    OwnPipe,  // a pipe of its own, read once the command has ended
    File,     // a file, read once the command has ended
};

// Runs tallyvane-check with `args`; onLine sees each line as it comes and gets the child's
// pid. Once it returns false the pipe's reading end is closed, as `| head -1` does when it has
// its line. asNobody: as user and group nobody (65534), without supplementary groups, through
// setpriv.
CheckResult RunCheckCommand(const std::vector<std::string>& args,
                            const std::function<bool(const std::string&, pid_t)>& onLine = {},
                            Output output = Output::Pipe, bool asNobody = false)
{
    std::vector<std::string> command = {TV_CHECK_PATH};
    if (asNobody) {
        command = {fakedrive::FindTool("setpriv"), "--reuid=65534", "--regid=65534",
                   "--clear-groups", TV_CHECK_PATH};
    }
    command.insert(command.end(), args.begin(), args.end());
    int fds[2];
    int own[2];
    char file[] = "/tmp/tallyvane-check-out-XXXXXX";
    const int fileFd = output == Output::File ? mkstemp(file) : -1;
    if (pipe(fds) != 0 || (output == Output::OwnPipe && pipe(own) != 0) ||
        (output == Output::File && fileFd < 0)) {
        ADD_FAILURE() << "pipe or file";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        if (output == Output::Pipe) {
            dup2(fds[1], STDOUT_FILENO);
        } else if (output == Output::DevFull) {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        } else if (output == Output::OwnPipe) {
            dup2(own[1], STDOUT_FILENO);
            close(own[0]);
            close(own[1]);
        } else if (output == Output::File) {
            dup2(fileFd, STDOUT_FILENO);
            close(fileFd);
        } else {
            close(STDOUT_FILENO);
        }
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
    bool reading = true;
    while (reading && read(fds[0], &c, 1) == 1) {
        result.output += c;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (onLine) reading = onLine(line, pid);
        line.clear();
    }
    close(fds[0]);
    // The document is small: the pipe holds it until the command has ended.
    const int kept = output == Output::OwnPipe ? own[0] : fileFd;
    if (output == Output::OwnPipe) close(own[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (kept >= 0) {
        lseek(kept, 0, SEEK_SET);  // the file's; a pipe has no position
        char buffer[4096];
        for (ssize_t n; (n = read(kept, buffer, sizeof buffer)) > 0;) {
            result.standardOutput.append(buffer, static_cast<size_t>(n));
        }
        close(kept);
    }
    if (output == Output::File) unlink(file);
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
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Compare OK ("))
            << result.output;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Contents different !"))
            << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, CheckCommandTest, testing::ValuesIn(fakedrive::kDriveCases),
                         fakedrive::DriveCaseName);

// A fake of 6 GiB that keeps 1 GiB: the write stops soon after the real flash and the verdict
// comes at once, naming the kind of failure, with no Compare; the JSON's usable size is about
// what the drive keeps. A Compare of the files written then maps them: the usable line, and the
// run drawn with the fake's losses past it.
class CheckCommandOnBigFake : public fakedrive::CFakeDriveTest {};

TEST_P(CheckCommandOnBigFake, TheWriteStopsSoonAfterTheRealFlashAndSaysWhatItHolds)
{
    const DriveCase& drive = GetParam();
    const CheckResult result =
        RunCheckCommand({"--json", m_drive->MountPoint()}, {}, Output::OwnPipe);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::istringstream read(testsupport::PythonReads(
        result.standardOutput,
        "r = d[\"drives\"][0]\n"
        "print(r[\"verdict\"], r[\"stopped_early\"], r[\"bytes_written\"], "
        "r[\"bytes_verified\"], r[\"usable_bytes\"])\n"
        "print(r[\"text\"])"));
    std::string verdict, early;
    uint64_t written = 0, verified = 0, usable = 0;
    read >> verdict >> early >> written >> verified >> usable;
    const std::string text(std::istreambuf_iterator<char>(read), {});
    EXPECT_EQ(verdict, "different") << result.standardOutput;
    EXPECT_EQ(early, "True") << result.standardOutput;
    EXPECT_EQ(verified, 0u) << "no Compare after the early stop";
    // The progress lines (standard error with --json) end where the write stopped, short of
    // the set: never at 100%.
    EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + "  Writing stopped early at "))
        << result.output;
    EXPECT_FALSE(Contains(result.output, "Writing 100%")) << result.output;
    EXPECT_FALSE(Contains(result.output, "  done")) << result.output;
    EXPECT_TRUE(Contains(text, "\nContents different !\nData written at ")) << text;
    EXPECT_TRUE(Contains(text, drive.kind == Kind::Wrap
                                   ? ": the drive wraps. It holds about "
                                   : ": the drive drops data. It holds about "))
        << text;
    EXPECT_LE(written, drive.realBytes + kEarlyStopBoundBytes)
        << "written past the real flash: " << (written - drive.realBytes) / fakedrive::kMiB
        << " MiB";
    // Within 5% of what the drive keeps: the filesystem's own blocks, about 40 MiB here, come
    // before the run.
    EXPECT_NEAR(static_cast<double>(usable), static_cast<double>(drive.realBytes),
                0.05 * static_cast<double>(drive.realBytes))
        << result.standardOutput;

    const CheckResult check = RunCheckCommand({"--verify-only", "--map", m_drive->MountPoint()});
    EXPECT_EQ(check.exitCode, 1) << check.output;
    EXPECT_TRUE(
        Contains(check.output, m_drive->MountPoint() + ": Contents different !\n  The first "))
        << check.output;
    EXPECT_TRUE(Contains(check.output, ": a fake drive.")) << check.output;
    EXPECT_TRUE(Contains(check.output, "\n  Map of the run, one character per stretch of 1 MB: "))
        << check.output;
    // A wrap's late data came back over its first stretches; a drop lost the tail.
    EXPECT_TRUE(Contains(check.output, drive.kind == Kind::Wrap ? "oooooooo" : "________"))
        << check.output;
}

INSTANTIATE_TEST_SUITE_P(Drives, CheckCommandOnBigFake,
                         testing::ValuesIn(fakedrive::kEarlyStopDriveCases),
                         fakedrive::DriveCaseName);
// A wrap at whole sectors but no whole block: the samples find it as they find any wrap.
INSTANTIATE_TEST_SUITE_P(SectorWrap, CheckCommandOnBigFake,
                         testing::Values(DriveCase{Kind::Wrap, 6 * fakedrive::kGiB,
                                                   fakedrive::kGiB + 1536}),
                         fakedrive::DriveCaseName);

// A wrap at a size of whole sectors but no whole block moves data by no whole block: still a
// wrap, with the usable size of one at a whole size, never a failing drive.
TEST(CheckCommand, AWrapAtASizeOfNoWholeBlockIsAWrapWithItsUsableSize)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kMiB = fakedrive::kMiB;
    for (const uint64_t real : {16 * kMiB, 16 * kMiB + 1536, 16 * kMiB + 3584}) {
        SCOPED_TRACE(real);
        fakedrive::CFakeDrive drive(Kind::Wrap, 64 * kMiB, real);
        const CheckResult result =
            RunCheckCommand({"--json", drive.MountPoint()}, {}, Output::OwnPipe);
        EXPECT_EQ(result.exitCode, 1) << result.output;
        std::istringstream read(
            testsupport::PythonReads(result.standardOutput,
                                     "r = d[\"drives\"][0]\n"
                                     "print(r[\"verdict\"], r[\"usable_bytes\"])\n"
                                     "print(r[\"text\"])"));
        std::string verdict;
        uint64_t usable = 0;
        read >> verdict >> usable;
        const std::string text(std::istreambuf_iterator<char>(read), {});
        EXPECT_EQ(verdict, "different") << result.standardOutput;
        EXPECT_TRUE(Contains(text, "; data written past them wrapped onto the start: a fake drive."))
            << text;
        EXPECT_FALSE(Contains(text, "failing")) << text << result.standardOutput;
        // The filesystem's own blocks come before the run: a few MiB less than the drive keeps.
        EXPECT_LE(usable, real) << text;
        EXPECT_GE(usable, real - 4 * kMiB) << text;
        for (const std::string& problem : drive.Remove()) ADD_FAILURE() << problem;
    }
}

// The fakes the early stop finds hardest (overshoot.h): where the wrap lands past a gap the
// filesystem left, past the first 64 MiB the drive keeps, behind a write cache. The write stops
// within the bound by the fake's own count, and names a usable size within 5% of the real one.
class CheckCommandOvershoot : public fakedrive::CFakeDriveTest {};

TEST_P(CheckCommandOvershoot, TheWriteStopsWithinTheBoundByTheFakesOwnCount)
{
    const DriveCase& drive = GetParam();
    const CheckResult result =
        RunCheckCommand({"--json", m_drive->MountPoint()}, {}, Output::OwnPipe);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    std::istringstream read(testsupport::PythonReads(
        result.standardOutput,
        "r = d[\"drives\"][0]\n"
        "print(r[\"verdict\"], r[\"stopped_early\"], r[\"usable_bytes\"])\n"
        "print(r[\"text\"])"));
    std::string verdict, early;
    uint64_t usable = 0;
    read >> verdict >> early >> usable;
    const std::string text(std::istreambuf_iterator<char>(read), {});
    EXPECT_EQ(verdict, "different") << result.standardOutput;
    EXPECT_EQ(early, "True") << result.standardOutput;
    EXPECT_TRUE(Contains(text, drive.kind == Kind::Wrap
                                   ? ": the drive wraps. It holds about "
                                   : ": the drive drops data. It holds about "))
        << text;
    fakedrive::ExpectWithinTheBound(drive, *m_drive);
    RecordProperty("usableMiB", std::to_string(usable / fakedrive::kMiB));
    EXPECT_NEAR(static_cast<double>(usable), static_cast<double>(drive.realBytes),
                0.05 * static_cast<double>(drive.realBytes))
        << text;
}

INSTANTIATE_TEST_SUITE_P(Drives, CheckCommandOvershoot,
                         testing::ValuesIn(fakedrive::kOvershootDriveCases),
                         fakedrive::OvershootCaseName);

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
        EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + ": Compare OK ("))
            << result.output;
        EXPECT_FALSE(Contains(result.output, kFromMemoryText)) << result.output;
    } else {
        ExpectTheFakeFailed(result, m_drive->MountPoint());
    }
}

// The mount table says only "fuseblk"; the list names what the stick really holds, as it would
// for a stick the kernel mounted itself.
TEST_P(FuseCheckCommandTest, TheListNamesTheRealFileSystem)
{
    const CheckResult result = RunCheckCommand({"--list"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string expected =
        GetParam().format == fakedrive::Format::ExFat ? "  exfat  " : "  ntfs  ";
    bool listed = false;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (!Contains(line, " " + m_drive->MountPoint() + "  ")) continue;
        listed = true;
        EXPECT_TRUE(Contains(line, expected)) << line;
    }
    EXPECT_TRUE(listed) << result.output;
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
    const CheckResult result = RunCheckCommand({drive.MountPoint()}, {}, Output::Pipe, true);
    if (c.kind == Kind::Good) {
        EXPECT_EQ(result.exitCode, 3) << result.output;
        EXPECT_TRUE(Contains(result.output, drive.MountPoint() + ": Compare OK ("))
            << result.output;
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

// A good drive passes with the speeds of both phases below the verdict, and its map is intact
// throughout.
TEST_P(CheckCommandOnGoodDrive, APassGivesTheSpeedsAndAMapAllIntact)
{
    const CheckResult result = RunCheckCommand({"--map", m_drive->MountPoint()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string head = m_drive->MountPoint() + ": Compare OK (";
    const size_t at = result.output.find(head);
    ASSERT_NE(at, std::string::npos) << result.output;
    std::istringstream lines(result.output.substr(at));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("  Average speed: write ", 0), 0u) << result.output;
    EXPECT_TRUE(Contains(line, " MB/s, read ")) << line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("  All ", 0), 0u) << result.output;
    EXPECT_TRUE(Contains(line, " MB of the test came back as written")) << line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("  Map of the run, one character per stretch of 1 MB", 0), 0u) << line;
    size_t stretches = 0;
    while (std::getline(lines, line)) {
        const size_t marks = line.rfind("  ");
        ASSERT_NE(marks, std::string::npos) << line;
        const std::string drawn = line.substr(marks + 2);
        EXPECT_EQ(drawn.find_first_not_of('.'), std::string::npos) << line;
        stretches += drawn.size();
    }
    // Nine tenths of 64 MiB, less the filesystem's own: about 57 stretches of 1 MiB.
    EXPECT_GT(stretches, 50u) << result.output;
    EXPECT_LE(stretches, 58u) << result.output;
}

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

// The first progress line past 0% of the write: the worker is mid-file.
bool MidWrite(const std::string& line)
{
    return Contains(line, "Writing") && !Contains(line, "Writing  0%");
}

TEST_P(CheckCommandOnGoodDrive, SignalDuringTheWriteEndsItWithFilesThatVerify)
{
    struct Case {
        const char* what;
        int signal;  // SIGPIPE: the reader closes the pipe
        int exitCode;
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, 130},
        {"SIGTERM", SIGTERM, 143},
        {"terminal closed", SIGHUP, 129},
        {"reader of the output gone (| head -1)", SIGPIPE, 141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool sent = false;
        const CheckResult result =
            RunCheckCommand({m_drive->MountPoint()}, [&](const std::string& line, pid_t pid) {
                if (sent || !MidWrite(line)) return true;
                if (c.signal == SIGPIPE) {
                    sent = true;
                    return false;
                }
                sent = kill(pid, c.signal) == 0;
                return true;
            });
        ASSERT_TRUE(sent) << result.output;
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        if (c.signal != SIGPIPE) {
            EXPECT_TRUE(Contains(result.output, ": Stopped while writing, after "))
                << result.output;
            // The last progress line says where the run stopped, never "done".
            EXPECT_TRUE(Contains(result.output, m_drive->MountPoint() + "  Writing stopped at "))
                << result.output;
            EXPECT_FALSE(Contains(result.output, "  done")) << result.output;
        }

        const CheckResult verify = RunCheckCommand({"--verify-only", m_drive->MountPoint()});
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_TRUE(Contains(verify.output, "Compare OK (")) << verify.output;
    }
}

// SIGKILL (or a power cut) leaves the file being written with its placeholder header: Compare
// says the run never finished, and gives no verdict on the drive.
TEST_P(CheckCommandOnGoodDrive, KilledWriteLeavesAFileCompareCallsUnfinished)
{
    bool sent = false;
    const CheckResult result =
        RunCheckCommand({m_drive->MountPoint()}, [&](const std::string& line, pid_t pid) {
            if (!sent && MidWrite(line)) sent = kill(pid, SIGKILL) == 0;
            return true;
        });
    ASSERT_TRUE(sent) << result.output;
    EXPECT_EQ(result.exitCode, -1) << result.output;

    const CheckResult verify = RunCheckCommand({"--verify-only", m_drive->MountPoint()});
    EXPECT_EQ(verify.exitCode, 2) << verify.output;
    EXPECT_TRUE(Contains(verify.output, m_drive->MountPoint() + ": Error: " + TestFile() +
                                            " was not finished: the run that wrote it was "
                                            "cut off, or the drive lost what was written to "
                                            "it last"))
        << verify.output;
    EXPECT_FALSE(Contains(verify.output, "Contents different")) << verify.output;
    EXPECT_FALSE(Contains(verify.output, "Compare OK")) << verify.output;
}

// A drive of honest size that keeps its newest writes in its own RAM and loses them when
// unplugged: the header each file gets last is the first write it loses. The command
// recorded that Copy ended, so Compare after the replug gives the drive's verdict, not "a run
// was cut off". Without the record (a SIGKILL'd run: KilledWriteLeavesAFileCompareCallsUnfinished)
// it stays an error.
class CheckCommandOnCachedDrive : public fakedrive::CFakeDriveTest {};

TEST_P(CheckCommandOnCachedDrive, WritesLostAtTheReplugAreTheDrivesVerdict)
{
    const std::string mountPoint = m_drive->MountPoint();
    const CheckResult write = RunCheckCommand({"-q", "--no-replug", "--write-only", mountPoint});
    ASSERT_EQ(write.exitCode, 0) << write.output;
    // Before the replug the drive's RAM still serves the lost writes: a check passes.
    ASSERT_EQ(RunCheckCommand({"-q", "--verify-only", mountPoint}).exitCode, 0);
    ASSERT_NO_THROW(m_drive->Replug());
    ASSERT_GT(m_drive->ReadCount().lost, 0u) << "the unplug lost nothing";

    const CheckResult verify = RunCheckCommand({"--json", "--verify-only", mountPoint});
    EXPECT_EQ(verify.exitCode, 1) << verify.output;
    EXPECT_TRUE(Contains(verify.output, "Contents different !")) << verify.output;
    EXPECT_TRUE(Contains(verify.output,
                         ": the drive lost data written to it. Some fake drives "
                         "keep the newest writes in their own memory"))
        << verify.output;
    EXPECT_FALSE(Contains(verify.output, "was not finished")) << verify.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cached, CheckCommandOnCachedDrive,
    testing::Values(DriveCase{Kind::Good, 64 * fakedrive::kMiB, 64 * fakedrive::kMiB,
                              fakedrive::Format::Ext4, 0, fakedrive::kMiB},
                    DriveCase{Kind::Good, 64 * fakedrive::kMiB, 64 * fakedrive::kMiB,
                              fakedrive::Format::Ext4, 0, 16 * fakedrive::kMiB},
                    DriveCase{Kind::Good, 512 * fakedrive::kMiB, 512 * fakedrive::kMiB,
                              fakedrive::Format::ExFat, 0, 256 * fakedrive::kMiB}),
    [](const testing::TestParamInfo<DriveCase>& info) {
        return fakedrive::DriveCaseName(info) + "_cache" +
               std::to_string(info.param.cacheBytes / fakedrive::kMiB) + "MiB";
    });

// A set of files whose last one is gone before Compare: the run's map knows it, so the check
// fails and names it, instead of passing on the files left.
TEST(CheckCommandOnLargeGoodDrive, TheLastFileOfASetGoneFailsTheCheck)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    const DriveCase& large = fakedrive::kLargeDriveCases[0];
    fakedrive::CFakeDrive drive(large.kind, large.claimedBytes, large.realBytes);
    const std::string mountPoint = drive.MountPoint();
    ASSERT_EQ(RunCheckCommand({"-q", "--no-replug", "--write-only", mountPoint}).exitCode, 0);
    const std::string first = mountPoint + "/TESTDATA.XXX";
    unsigned last = 0;
    while (std::filesystem::exists(TestFilePath(first, last + 1))) ++last;
    ASSERT_GE(last, 1u) << "not a set";
    ASSERT_TRUE(std::filesystem::remove(TestFilePath(first, last)));

    const CheckResult verify = RunCheckCommand({"--json", "--verify-only", mountPoint});
    EXPECT_EQ(verify.exitCode, 1) << verify.output;
    EXPECT_TRUE(Contains(verify.output, "Contents different !")) << verify.output;
    EXPECT_TRUE(Contains(verify.output, TestFileName(last) + " is missing.")) << verify.output;
    for (const std::string& problem : drive.Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

// A verdict no one can read is no pass: exit 2 and a word on standard error. With no standard
// output at all the command does nothing.
TEST_P(CheckCommandOnGoodDrive, ResultsThatCannotBeWrittenAreAnError)
{
    struct Case {
        Output output;
        const char* message;
        bool runs;
    };
    const Case cases[] = {
        {Output::DevFull,
         "tallyvane-check: could not write to standard output; the results are "
         "lost.",
         true},
        {Output::Closed,
         "tallyvane-check: standard output is closed: the results could not be "
         "written; nothing was done.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        unlink(TestFile().c_str());
        const CheckResult result = RunCheckCommand({m_drive->MountPoint()}, {}, c.output);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_EQ(result.output, std::string(c.message) + "\n");
        EXPECT_EQ(access(TestFile().c_str(), F_OK) == 0, c.runs);
    }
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
    // The worker posts to m_sink, which is declared after the thread.
    ~CWindowEngine() { m_thread.StopAndJoin(); }
    bool Found() const { return m_drive >= 0; }
    // The errors the write posted ("" when none).
    std::string Copy()
    {
        TestPlanError error;
        if (!PlanWriteJob(m_drives, m_drive, 0, &m_writeJob, &error))
            return "no plan: " + error.text;
        m_sink.m_errors.clear();
        m_thread.Launch([this] {
            TestWriteWorker(m_writeJob, m_written, m_progress, m_thread.Context(m_sink));
        });
        m_thread.Join();
        return m_sink.m_errors;
    }
    TestVerdict Compare()
    {
        m_checkJob = AimCheckJob(m_drives, m_drive);
        m_thread.Launch([this] {
            TestVerifyWorker(m_checkJob, m_checked, m_progress, m_thread.Context(m_sink));
        });
        m_thread.Join();
        EXPECT_EQ(m_sink.m_errors, "");
        return MakeTestVerdict(m_checked, m_written);
    }
    uint64_t PlannedBytes() const
    {
        uint64_t bytes = 0;
        for (uint32_t size : m_writeJob.plan) bytes += size;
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
    CWriteJob m_writeJob;
    CWriteOutcome m_written;
    CCheckJob m_checkJob;
    CCheckOutcome m_checked;
    CTestProgress m_progress;
    CWorkerThread m_thread;
    CErrorSink m_sink;
};

TEST_P(CheckCommandOnGoodDrive, FilesOfTheWindowAndOfTheCommandVerifyEitherWay)
{
    CWindowEngine window(m_drive->MountPoint());
    ASSERT_TRUE(window.Found()) << m_drive->MountPoint() << " has no letter";
    ASSERT_EQ(window.Copy(), "");
    const CheckResult verify = RunCheckCommand({"--verify-only", m_drive->MountPoint()});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_TRUE(Contains(verify.output, ": " + FormatCompareOk(window.PlannedBytes())))
        << verify.output;

    ASSERT_EQ(unlink(TestFile().c_str()), 0);
    const CheckResult write = RunCheckCommand({"--write-only", m_drive->MountPoint()});
    ASSERT_EQ(write.exitCode, 0) << write.output;
    EXPECT_TRUE(window.Compare().intact);
}

INSTANTIATE_TEST_SUITE_P(Good, CheckCommandOnGoodDrive, testing::Values(fakedrive::kDriveCases[0]),
                         fakedrive::DriveCaseName);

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
        for (const std::string& problem : drive->Remove())
            ADD_FAILURE() << "tear-down: " << problem;
    }
}

// A drive that needs several files: while one run writes TESTDATA.001, a second Copy (the
// command or the window) or Compare is refused at once, and the first passes. Before, the second
// Copy removed the first's numbered files and rewrote TESTDATA.XXX under it. About 4.5 GiB
// written and read: a minute or two.
TEST(CheckCommand, SecondRunOnADriveIsRefusedWhileTheFirstWritesIt)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    const DriveCase& large = fakedrive::kLargeDriveCases[0];
    fakedrive::CFakeDrive drive(large.kind, large.claimedBytes, large.realBytes);
    const std::string mountPoint = drive.MountPoint();
    CWindowEngine window(mountPoint);
    ASSERT_TRUE(window.Found()) << mountPoint << " has no letter";
    const std::string inUse =
        "Could not open " + mountPoint + "/TESTDATA.XXX: The file is already in use.";
    bool tried = false;
    const CheckResult first = RunCheckCommand({mountPoint}, [&](const std::string& line, pid_t) {
        // TESTDATA.XXX is 4 GiB of the 4.5: at 90% the run writes TESTDATA.001.
        if (tried || !Contains(line, "Writing  90%")) return true;
        tried = true;
        EXPECT_EQ(access((mountPoint + "/TESTDATA.001").c_str(), F_OK), 0);
        for (const char* mode : {"--write-only", "--verify-only"}) {
            const CheckResult second = RunCheckCommand({"-q", mode, mountPoint});
            EXPECT_EQ(second.exitCode, 2) << mode << "\n" << second.output;
            EXPECT_TRUE(Contains(second.output, mountPoint + ": Error: " + inUse)) << mode << "\n"
                                                                                   << second.output;
        }
        EXPECT_EQ(window.Copy(), inUse);
        return true;
    });
    EXPECT_TRUE(tried) << first.output;
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_TRUE(Contains(first.output, mountPoint + ": Compare OK (")) << first.output;
    for (const std::string& problem : drive.Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

// With --json standard output holds the document alone, in a pipe or a file, the progress
// going to standard error; a DRIVE that is not there has its own entry while the others run.
TEST_P(CheckCommandOnGoodDrive, JsonAloneOnStandardOutputWithAnEntryPerDrive)
{
    const std::string missing = "/nonexistent/stick";
    const std::string mountPoint = m_drive->MountPoint();
    struct Case {
        Output output;
        std::vector<std::string> args;
        int code;
        std::string parsed;
    };
    const Case cases[] = {
        {Output::OwnPipe, {"--json", mountPoint}, 0, "1 0\n" + mountPoint + " ok None\n"},
        {Output::File, {"--json", mountPoint}, 0, "1 0\n" + mountPoint + " ok None\n"},
        {Output::OwnPipe,
         {"--json", missing, mountPoint},
         2,
         "1 2\n" + missing + " error " + missing + ": No such file or directory.\n" + mountPoint +
             " ok None\n"},
        {Output::File,
         {"--json", "--verify-only", mountPoint, missing},
         2,
         "1 2\n" + mountPoint + " ok None\n" + missing + " error " + missing +
             ": No such file or directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        const CheckResult result = RunCheckCommand(c.args, {}, c.output);
        EXPECT_EQ(result.exitCode, c.code) << result.output;
        EXPECT_EQ(ParsedByPython(result.standardOutput), c.parsed) << result.standardOutput;
        // The progress and the problem went to standard error.
        EXPECT_TRUE(Contains(result.output, mountPoint + "  Comparing  ")) << result.output;
        EXPECT_EQ(Contains(result.output, "tallyvane-check: " + missing), c.code == 2)
            << result.output;
    }
}

// Ctrl-C during the compare: the verdict says how far it really read, never the whole set.
// The command looks at Ctrl-C every tenth of a second, and a 64 MiB drive reads back in about
// that time: this drive is large enough for the stop to come halfway, sent with the first
// progress line.
TEST(CheckCommandOnLargerGoodDrive, StoppedCompareReportsTheBytesItRead)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kSize = 512 * fakedrive::kMiB;
    fakedrive::CFakeDrive drive(Kind::Good, kSize, kSize);
    const std::string mountPoint = drive.MountPoint();
    ASSERT_EQ(RunCheckCommand({"-q", "--no-replug", "--write-only", mountPoint}).exitCode, 0);
    bool sent = false;
    const CheckResult result =
        RunCheckCommand({"--verify-only", mountPoint}, [&](const std::string& line, pid_t pid) {
            if (!sent && Contains(line, "Comparing")) {
                sent = kill(pid, SIGINT) == 0;
            }
            return true;
        });
    ASSERT_TRUE(sent) << result.output;
    EXPECT_EQ(result.exitCode, 130) << result.output;
    const std::string marker = ": Stopped while comparing, after ";
    const size_t at = result.output.find(marker);
    ASSERT_NE(at, std::string::npos) << result.output;
    double read = 0;
    double total = 0;
    ASSERT_EQ(
        std::sscanf(result.output.c_str() + at + marker.size(), "%lf MB of %lf MB", &read, &total),
        2)
        << result.output;
    EXPECT_GT(read, 0);
    EXPECT_LT(read, total) << result.output;
    EXPECT_TRUE(Contains(result.output, mountPoint + "  Comparing stopped at ")) << result.output;
    EXPECT_FALSE(Contains(result.output, "  done")) << result.output;
    for (const std::string& problem : drive.Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

// The drive unmounted during the wait and mounted again elsewhere, as a replugged stick comes
// back: the command compares it there. Ctrl-C during the wait ends it with 130 and the files
// verify afterwards.
TEST_P(CheckCommandOnGoodDrive, ReplugWaitFindsTheDriveWhereverItComesBack)
{
    const std::string mountPoint = m_drive->MountPoint();
    const testsupport::CTempFolder elsewhereFolder;
    const std::string elsewhere = elsewhereFolder.Path();
    const std::string mount = fakedrive::FindTool("mount");
    const std::string umount = fakedrive::FindTool("umount");
    bool replugged = false;
    const CheckResult result =
        RunCheckCommand({"--replug", mountPoint}, [&](const std::string& line, pid_t) {
            if (replugged || !Contains(line, "Unplug the drive and plug it back in")) return true;
            replugged = true;
            EXPECT_EQ(fakedrive::RunCommand({umount, mountPoint}).status, 0);
            sleep(1);  // a few looks with the drive away
            EXPECT_EQ(fakedrive::RunCommand({mount, m_drive->LoopDevice(), elsewhere}).status, 0);
            return true;
        });
    EXPECT_TRUE(replugged) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(Contains(result.output, elsewhere + ": Compare OK (")) << result.output;
    // Back where the fixture expects it.
    EXPECT_EQ(fakedrive::RunCommand({umount, elsewhere}).status, 0);
    ASSERT_EQ(fakedrive::RunCommand({mount, m_drive->LoopDevice(), mountPoint}).status, 0);

    bool sent = false;
    const CheckResult stopped =
        RunCheckCommand({"--replug", mountPoint}, [&](const std::string& line, pid_t pid) {
            if (!sent && Contains(line, "Unplug the drive and plug it back in")) {
                sent = kill(pid, SIGINT) == 0;
            }
            return true;
        });
    ASSERT_TRUE(sent) << stopped.output;
    EXPECT_EQ(stopped.exitCode, 130) << stopped.output;
    EXPECT_TRUE(Contains(stopped.output, mountPoint + ": Stopped after writing "))
        << stopped.output;
    const CheckResult verify = RunCheckCommand({"-q", "--verify-only", mountPoint});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

// At a terminal (a pseudo-terminal, through script) the wait is the default: the drive left
// in place, the wait ends at the time-out with an error, nothing compared.
TEST_P(CheckCommandOnGoodDrive, AtATerminalTheReplugWaitIsTheDefault)
{
    const std::string script = fakedrive::FindTool("script");
    ASSERT_FALSE(script.empty());
    const fakedrive::CommandResult result = fakedrive::RunCommand(
        {script, "-qec",
         std::string(TV_CHECK_PATH) + " --replug-timeout 1 " + m_drive->MountPoint(), "/dev/null"});
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_TRUE(
        Contains(result.output, m_drive->MountPoint() + "  Unplug the drive and plug it back in"))
        << result.output;
    EXPECT_TRUE(Contains(result.output,
                         ": Error: The drive was not plugged back in within 1 "
                         "seconds; nothing was compared."))
        << result.output;
    const CheckResult verify = RunCheckCommand({"-q", "--verify-only", m_drive->MountPoint()});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

// --version, and --help broken to the terminal's width: 80 without a terminal, the terminal's
// own on one (a pseudo-terminal of 50 columns, through script).
TEST(CheckCommand, VersionAndHelpFitTheTerminal)
{
    const CheckResult version = RunCheckCommand({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("tallyvane-check ") + TV_VERSION + "\n");

    const CheckResult piped = RunCheckCommand({"--help"});
    const std::string script = fakedrive::FindTool("script");
    ASSERT_FALSE(script.empty());
    const fakedrive::CommandResult narrow = fakedrive::RunCommand(
        {script, "-qec", std::string("stty cols 50; ") + TV_CHECK_PATH + " --help", "/dev/null"});
    struct Case {
        const char* what;
        std::string help;
        size_t columns;
    };
    for (const Case& c :
         {Case{"a pipe", piped.output, 80}, Case{"50 columns", narrow.output, 50}}) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Contains(c.help, "--no-replug")) << c.help;
        size_t longest = 0;
        size_t start = 0;
        for (size_t end; (end = c.help.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = c.help.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's
            EXPECT_LE(line.size(), c.columns) << line;
            longest = std::max(longest, line.size());
        }
        // Filled out to the width, not merely short.
        EXPECT_GT(longest, c.columns - 10) << c.help;
    }
}

TEST(CheckCommand, FolderThatIsNoMountedDriveIsAnError)
{
    const testsupport::CTempFolder folder;
    const CheckResult result = RunCheckCommand({folder.Path()});
    EXPECT_EQ(result.exitCode, 2) << result.output;
    EXPECT_TRUE(Contains(result.output, folder.Path() + " is not the mount point of a drive"))
        << result.output;
}

}  // namespace

// --report: one web page of the run to keep or send a seller, the JSON entry of --json in it.
TEST(CheckCommand, ReportHoldsThePictureOfTheRunAndItsJson)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kMiB = fakedrive::kMiB;
    struct Case {
        Kind kind;
        int exitCode;
        const char* headline;
        const char* damagedClass;  // cells drawn in it; null: none but intact
    };
    for (const Case& c : {Case{Kind::Wrap, 1, "Data written past ", "overwritten"},
                          Case{Kind::Good, 0, "tested came back as written.", nullptr}}) {
        SCOPED_TRACE(c.headline);
        fakedrive::CFakeDrive drive(c.kind, 64 * kMiB, 16 * kMiB);
        const testsupport::CTempFolder folder;
        const std::string report = folder.File("report.html");
        const CheckResult result = RunCheckCommand(
            {"--json", "--no-replug", "--report", report, drive.MountPoint()}, {}, Output::OwnPipe);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        std::ifstream in(report);
        const std::string html(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(html.empty()) << result.output;
        // The device's size is the claim, the filesystem's (less its tables) beside it.
        EXPECT_TRUE(Contains(html, "This drive claims 64 MB.")) << html.substr(0, 2000);
        EXPECT_TRUE(Contains(html, "<th>Claimed capacity</th><td>64 MB (67,108,864 bytes)</td>"));
        EXPECT_TRUE(Contains(html, "<th>File system</th><td>ext4, ")) << html.substr(0, 2000);
        EXPECT_TRUE(Contains(html, c.headline)) << html.substr(0, 2000);
        EXPECT_TRUE(Contains(html, "data-class=\"intact\""));
        EXPECT_EQ(c.damagedClass != nullptr,
                  c.damagedClass != nullptr &&
                      Contains(html, std::string("data-class=\"") + c.damagedClass + "\""));
        for (const char* reference : {"src=", "href=", "url(", "<link"}) {
            EXPECT_FALSE(Contains(html, reference)) << reference;
        }
        // The embedded entry is the document's, as a tool reading either would parse it.
        EXPECT_EQ(testsupport::PythonReads(
                      result.standardOutput,
                      "import re\n"
                      "h = open(\"" + report + "\").read()\n"
                      "m = re.search(\"<script type=.application/json. id=.run.>(.*)</script>\", h, re.S)\n"
                      "print(json.loads(m.group(1)) == d[\"drives\"][0])"),
                  "True\n");
        // The disk behind the drive, a loop device: its size, and no vendor it could tell.
        EXPECT_EQ(testsupport::PythonReads(result.standardOutput,
                                           "e = d[\"drives\"][0][\"device\"]\n"
                                           "print(e[\"bytes\"], e[\"vendor\"], e[\"serial\"])"),
                  "67108864 None None\n");
        for (const std::string& problem : drive.Remove()) ADD_FAILURE() << problem;
    }
}
