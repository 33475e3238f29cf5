// tallyvane-check --shrink on fake drives: a wrap and a drop fake cut down to one partition
// inside their real flash that passes the full check; FAT32 as made for drives up to 32 GB;
// and every refusal, with the whole device the same byte for byte afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.h"
#include "shrink/shrinksession.h"
#include "tests/fakedrive/devicedigest.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/support/prerequisite.h"
#include "tests/support/pythonjson.h"
#include "tests/support/tempfolder.h"

namespace {

using fakedrive::CFakeDrive;
using fakedrive::DeviceDigest;
using fakedrive::DriveOptions;
using fakedrive::Format;
using fakedrive::Kind;
using fakedrive::kMiB;

DriveOptions Bare()
{
    DriveOptions options;
    options.format = Format::None;
    return options;
}

// Runs tallyvane-check with its own cache folder, standard input from /dev/null (no one to
// ask), standard output into *output and standard error into *errors. Its exit code.
int RunCommand(const std::vector<std::string>& args, const std::string& cacheHome,
               std::string* output, std::string* errors)
{
    testsupport::CTempFolder files;
    const std::string outPath = files.File("out");
    const std::string errPath = files.File("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
        std::vector<std::string> command = {TV_CHECK_PATH};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream outFile(outPath), errFile(errPath);
    output->assign(std::istreambuf_iterator<char>(outFile), std::istreambuf_iterator<char>());
    errors->assign(std::istreambuf_iterator<char>(errFile), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FirstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

struct PartitionSeen {
    int count = 0;           // partitions the kernel shows
    uint64_t startBytes = 0;  // of the first
    uint64_t endBytes = 0;
};

PartitionSeen Partitions(const std::string& device)
{
    const std::string disk = std::filesystem::path(device).filename();
    const std::filesystem::path sys = std::filesystem::path("/sys/block") / disk;
    PartitionSeen seen;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(sys, ec)) {
        if (FirstLine(entry.path() / "partition").empty()) continue;
        ++seen.count;
        if (FirstLine(entry.path() / "partition") != "1") continue;
        seen.startBytes = std::stoull(FirstLine(entry.path() / "start")) * 512;
        seen.endBytes = seen.startBytes + std::stoull(FirstLine(entry.path() / "size")) * 512;
    }
    return seen;
}

// The type byte of the MBR's first entry.
int FirstPartitionType(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char sector[512] = {};
    const bool read = fd >= 0 && pread(fd, sector, sizeof sector, 0) == 512;
    if (fd >= 0) close(fd);
    if (!read || sector[510] != 0x55 || sector[511] != 0xAA) return -1;
    return sector[446 + 4];
}

struct FakeCase {
    const char* name;
    Kind kind;
    uint64_t claimed;
    uint64_t real;
};

void PrintTo(const FakeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShrinkCommandTest : public testing::TestWithParam<FakeCase> {
protected:
    void SetUp() override
    {
        SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
        SKIP_OR_FAIL_ON_CI(fakedrive::MissingFormatTool(Format::ExFat));
    }
};

// The probe finds the usable size, the new partition ends inside the real flash, and the full
// check of the filesystem on it passes. exFAT, since this machine's kernel has no FAT driver
// to mount FAT32 with (FAT32 is tested as made below).
TEST_P(ShrinkCommandTest, OnePartitionInsideTheRealFlashPassesTheFullCheck)
{
    const FakeCase& c = GetParam();
    CFakeDrive drive(c.kind, c.claimed, c.real, Bare());
    testsupport::CTempFolder cache;
    std::string output, errors;
    const int code = RunCommand({"--shrink", drive.LoopDevice(), "--yes", "--no-replug",
                                 "--filesystem", "exfat", "--label", "Rescued", "--json", "-q"},
                                cache.Path(), &output, &errors);
    ASSERT_EQ(code, 0) << output << errors;
    EXPECT_EQ(testsupport::PythonReads(
                  output, "s = d[\"shrink\"]; c = s[\"check\"][\"drives\"][0]; "
                          "print(d[\"exit_code\"], s[\"result\"], s[\"usable_from\"], "
                          "s[\"filesystem\"], s[\"written\"], c[\"verdict\"]); "
                          "print(s[\"text\"].splitlines()[-1])"),
              "0 shrunk probe exFAT True ok\n"
              "The drive now holds " +
                  testsupport::PythonReads(output, "print(d[\"shrink\"][\"filesystem_bytes\"] "
                                                   "// 1048576, end=\"\")") +
                  " MB, and all of it works.\n")
        << output << errors;

    const PartitionSeen seen = Partitions(drive.LoopDevice());
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.startBytes, kMiB);
    EXPECT_LE(seen.endBytes, c.real) << "the partition must end inside the real flash";
    EXPECT_GE(seen.endBytes, c.real * 9 / 10) << "and take most of it";
    EXPECT_EQ(FirstPartitionType(drive.LoopDevice()), 0x07);
    EXPECT_EQ(testsupport::PythonReads(output, "print(d[\"shrink\"][\"partition_end_bytes\"])"),
              std::to_string(seen.endBytes) + "\n");
    // The private mount is gone, its folder too.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
        EXPECT_EQ(entry.path().filename().string().rfind("tallyvane-shrink-", 0), std::string::npos)
            << entry.path();
}

// Sizes that are no powers of two, as the fakes sold are; under 1 GB, so sizes read in MB.
INSTANTIATE_TEST_SUITE_P(Fakes, ShrinkCommandTest,
                         testing::Values(FakeCase{"wrap", Kind::Wrap, 1300 * kMiB, 500 * kMiB},
                                         FakeCase{"drop", Kind::Drop, 1100 * kMiB, 450 * kMiB}),
                         [](const testing::TestParamInfo<FakeCase>& info) {
                             return std::string(info.param.name);
                         });

// Up to 32 GB the partition is FAT32 (type 0x0c), formatted with the label in capitals. The
// drive named by its mount point has its filesystem unmounted before the table is written.
TEST(ShrinkFat32, FormatsAFat32PartitionWithItsLabel)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    SKIP_OR_FAIL_ON_CI(fakedrive::FindTool("mkfs.vfat").empty()
                           ? "mkfs.vfat not found (package dosfstools)"
                           : "");
    DriveOptions ext4;
    ext4.partitionScan = true;
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB, ext4);
    testsupport::CTempFolder folder;
    CShrinkJob job;
    job.drive = drive.MountPoint();
    job.sizeBytes = 200 * kMiB + 4096;
    job.label = "Backup";
    job.probe.journalPath = folder.File("probe.journal");
    std::string asked;
    job.confirm = [&](const std::string& question) {
        asked = question;
        return true;
    };
    std::atomic<bool> stop{false};
    const CShrinkResult result = RunShrink(job, nullptr, stop);

    ASSERT_EQ(result.status, CShrinkResult::Status::Done) << result.message;
    EXPECT_NE(asked.find(drive.LoopDevice() + ", 300 MB"), std::string::npos) << asked;
    EXPECT_NE(asked.find("FAT32 partition of 195 MB named BACKUP"), std::string::npos) << asked;
    EXPECT_NE(asked.find("Everything on the drive is erased"), std::string::npos) << asked;
    EXPECT_EQ(result.device, drive.LoopDevice());
    EXPECT_EQ(result.partition, drive.LoopDevice() + "p1");
    struct stat mounted {};
    struct stat parent {};
    ASSERT_EQ(stat(drive.MountPoint().c_str(), &mounted), 0);
    ASSERT_EQ(stat((drive.MountPoint() + "/..").c_str(), &parent), 0);
    EXPECT_EQ(mounted.st_dev, parent.st_dev) << "the old filesystem is no longer mounted";
    const PartitionSeen seen = Partitions(drive.LoopDevice());
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.startBytes, kMiB);
    EXPECT_EQ(seen.endBytes, 196 * kMiB);
    EXPECT_EQ(FirstPartitionType(drive.LoopDevice()), 0x0c);
    const std::string blkid = fakedrive::FindTool("blkid");
    const fakedrive::CommandResult type =
        fakedrive::RunCommand({blkid, "-o", "value", "-s", "TYPE", result.partition});
    const fakedrive::CommandResult label =
        fakedrive::RunCommand({blkid, "-o", "value", "-s", "LABEL", result.partition});
    EXPECT_EQ(type.output, "vfat\n");
    EXPECT_EQ(label.output, "BACKUP\n");
}

struct RefusalCase {
    const char* name;
    uint64_t size;  // --size; 0: the probe's answer
    const char* label;
    bool answer;          // to the question
    bool swapIdentity;    // another disk behind the node at the second look
    bool heldElsewhere;   // another program holds the disk exclusively
    const char* message;  // part of the refusal
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ShrinkRefusalTest : public testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override { SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite()); }
};

// Each refusal says why, and the device is the same afterwards, byte for byte.
TEST_P(ShrinkRefusalTest, WritesNothing)
{
    const RefusalCase& c = GetParam();
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB, Bare());
    const std::string before = DeviceDigest(drive.LoopDevice());
    ASSERT_FALSE(before.empty());
    testsupport::CTempFolder folder;
    CShrinkJob job;
    job.drive = drive.LoopDevice();
    job.sizeBytes = c.size;
    job.label = c.label;
    job.probe.journalPath = folder.File("probe.journal");
    job.confirm = [&](const std::string&) { return c.answer; };
    if (c.swapIdentity)
        job.secondLook = [](platform::DiskInfo* disk) { disk->identity += " (another stick)"; };
    const int holder =
        c.heldElsewhere ? open(drive.LoopDevice().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
    std::atomic<bool> stop{false};

    const CShrinkResult result = RunShrink(job, nullptr, stop);
    if (holder >= 0) close(holder);

    EXPECT_EQ(result.status, CShrinkResult::Status::Refused) << result.message;
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_FALSE(result.written);
    EXPECT_EQ(Partitions(drive.LoopDevice()).count, 0);
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before) << result.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShrinkRefusalTest,
    testing::Values(
        RefusalCase{"size_above_the_claim", 300 * kMiB + 4096, "", true, false, false,
                    "more than the drive claims"},
        RefusalCase{"size_under_the_minimum", 16 * kMiB, "", true, false, false,
                    "under the smallest partition"},
        RefusalCase{"label_of_other_characters", 100 * kMiB, "MY/STICK", true, false, false,
                    "other than letters"},
        RefusalCase{"label_too_long_for_fat32", 100 * kMiB, "BACKUPS_2024", true, false, false,
                    "at most 11"},
        RefusalCase{"question_answered_no", 100 * kMiB, "", false, false, false, "Not shrunk"},
        RefusalCase{"identity_changed_before_the_write", 100 * kMiB, "", true, true, false,
                    "no longer the one"},
        RefusalCase{"disk_held_by_another_program", 100 * kMiB, "", true, false, true, "in use"},
        RefusalCase{"good_drive_without_size", 0, "", true, false, false,
                    "Give --size to shrink it anyway"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A verdict's size holds for its own disk: the window's job names that disk's identity, and a
// drive that is another disk now is refused before the probe and the question.
TEST(ShrinkRefusal, DiskOtherThanTheVerdicts)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    CFakeDrive drive(Kind::Wrap, 300 * kMiB, 100 * kMiB, Bare());
    const std::string before = DeviceDigest(drive.LoopDevice());
    ASSERT_FALSE(before.empty());
    testsupport::CTempFolder folder;
    CShrinkJob job;
    job.drive = drive.LoopDevice();
    job.diskIdentity = "the stick the verdict was about";
    job.probe.journalPath = folder.File("probe.journal");
    bool asked = false;
    job.confirm = [&](const std::string&) { return asked = true; };
    std::atomic<bool> stop{false};
    const CShrinkResult result = RunShrink(job, nullptr, stop);
    EXPECT_EQ(result.status, CShrinkResult::Status::Refused) << result.message;
    EXPECT_NE(result.message.find("no longer the one the verdict was about"), std::string::npos)
        << result.message;
    EXPECT_FALSE(result.probed);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(result.written);
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before);
}

// The disk of the running system, whatever names it.
TEST(ShrinkRefusal, SystemDisk)
{
    CShrinkJob job;
    job.drive = "/";
    job.sizeBytes = 100 * kMiB;
    bool asked = false;
    job.confirm = [&](const std::string&) { return asked = true; };
    std::atomic<bool> stop{false};
    const CShrinkResult result = RunShrink(job, nullptr, stop);
    EXPECT_EQ(result.status, CShrinkResult::Status::Refused) << result.message;
    EXPECT_NE(result.message.find("running system"), std::string::npos) << result.message;
    EXPECT_FALSE(asked);
    EXPECT_FALSE(result.written);
}

// A capacity test runs on the drive (it holds TESTDATA.XXX open): left alone, still mounted.
TEST(ShrinkRefusal, DriveAnotherRunHolds)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB);
    platform::CFile held;
    platform::CFileException error;
    ASSERT_TRUE(held.Open(drive.MountPoint() + "/TESTDATA.XXX",
                          platform::CFile::modeCreate | platform::CFile::modeWrite, &error))
        << error.Describe();
    sync();
    const std::string before = DeviceDigest(drive.LoopDevice());
    CShrinkJob job;
    job.drive = drive.MountPoint();
    job.sizeBytes = 100 * kMiB;
    job.confirm = [](const std::string&) { return true; };
    std::atomic<bool> stop{false};
    const CShrinkResult result = RunShrink(job, nullptr, stop);
    EXPECT_EQ(result.status, CShrinkResult::Status::Refused) << result.message;
    EXPECT_NE(result.message.find("capacity test is running"), std::string::npos)
        << result.message;
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before);
}

// The command asks before it erases a drive: with no terminal to ask at and no --yes, it
// refuses and writes nothing.
TEST(ShrinkCommand, WithoutATerminalOrYesItRefuses)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    CFakeDrive drive(Kind::Good, 300 * kMiB, 300 * kMiB, Bare());
    const std::string before = DeviceDigest(drive.LoopDevice());
    testsupport::CTempFolder cache;
    std::string output, errors;
    const int code = RunCommand({"--shrink", drive.LoopDevice(), "--size", "200M", "--no-replug"},
                                cache.Path(), &output, &errors);
    EXPECT_EQ(code, 2) << output << errors;
    EXPECT_NE(output.find("give --yes"), std::string::npos) << output << errors;
    EXPECT_EQ(DeviceDigest(drive.LoopDevice()), before);
}

}  // namespace
