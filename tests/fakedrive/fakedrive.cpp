#include "tests/fakedrive/fakedrive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/mounts.h"

extern char** environ;

namespace fakedrive {
namespace {

// How long any one step may take before it counts as hung. Mounting and formatting a 64 MiB
// device takes well under a second here.
constexpr int kStepTimeoutMs = 20000;

// The descriptor fakeflash writes its "mounted" byte to (see --ready-fd).
constexpr int kReadyFd = 3;

std::string Tool(const std::string& name)
{
    std::string path = FindTool(name);
    if (path.empty()) throw std::runtime_error(name + " not found");
    return path;
}

std::string Join(const std::vector<std::string>& words, const char* separator)
{
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

std::string ReadAll(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return text;
    }
}

// Runs a command that must succeed; throws with its output otherwise.
std::string RunOrThrow(const std::vector<std::string>& argv)
{
    CommandResult result = RunCommand(argv);
    if (result.status != 0)
        throw std::runtime_error(Join(argv, " ") + " failed (status " +
                                 std::to_string(result.status) + "): " + result.output);
    return result.output;
}

// Runs argv; when it fails, runs fallback (a forceful variant) and reports the first failure.
std::string RunWithFallback(const std::vector<std::string>& argv,
                            const std::vector<std::string>& fallback)
{
    CommandResult result = RunCommand(argv);
    if (result.status == 0) return {};
    std::string problem = Join(argv, " ") + " failed: " + result.output;
    CommandResult forced = RunCommand(fallback);
    if (forced.status != 0) problem += "; " + Join(fallback, " ") + " failed too: " + forced.output;
    return problem;
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Waits up to timeoutMs for the child to end and reaps it. False when it is still running.
bool WaitForExit(pid_t pid, int timeoutMs)
{
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd wait{pidFd, POLLIN, 0};
        int ready;
        while ((ready = poll(&wait, 1, timeoutMs)) < 0 && errno == EINTR) {}
        close(pidFd);
        if (ready == 0) return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return true;
}

}  // namespace

std::string FindTool(const std::string& name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        std::string path = dir + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

CommandResult RunCommand(const std::vector<std::string>& argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + strerror(errno)};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing else is inherited: a FUSE driver that mount leaves running would otherwise keep
    // whatever the test holds open, the machine-wide mounts lock among it, for the mount's life.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int spawnError = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawnError != 0) {
        close(out[0]);
        return {-1, argv[0] + ": " + strerror(spawnError)};
    }
    CommandResult result{0, ReadAll(out[0])};
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Wrap:
        return "wrap";
    case Kind::Drop:
        return "drop";
    case Kind::Fail:
        return "fail";
    case Kind::Good:
        return "good";
    case Kind::Flip:
        return "flip";
    }
    return "?";
}

const char* FormatName(Format format)
{
    switch (format) {
    case Format::Ext4:
        return "ext4";
    case Format::ExFat:
        return "exfat";
    case Format::Ntfs:
        return "ntfs";
    case Format::None:
        return "unformatted";
    }
    return "?";
}

std::string Describe(const DriveCase& drive)
{
    return std::string(KindName(drive.kind)) + " " + FormatName(drive.format) + " drive keeping " +
           std::to_string(drive.realBytes / kMiB) + " MiB of " +
           std::to_string(drive.claimedBytes / kMiB) + " MiB" +
           (drive.keepFirstBytes
                ? ", its first " + std::to_string(drive.keepFirstBytes / kMiB) + " MiB unwrapped"
                : "") +
           (drive.cacheBytes ? ", " + std::to_string(drive.cacheBytes / kMiB) + " MiB of cache"
                             : "");
}

std::string MissingPrerequisite(const std::string& fuseDevice)
{
    std::string missing = testsupport::MissingForLoopMounts();
    if (!missing.empty()) return missing;
    int fuse = open(fuseDevice.c_str(), O_RDWR | O_CLOEXEC);
    if (fuse < 0) return "no usable " + fuseDevice + " (" + strerror(errno) + ")";
    close(fuse);
    struct Need {
        const char* tool;
        const char* package;
    };
    for (Need need :
         {Need{"fusermount3", "fuse3"}, Need{"losetup", "util-linux"},
          Need{"mkfs.ext4", "e2fsprogs"}, Need{"mount", "mount"}, Need{"umount", "mount"}}) {
        if (FindTool(need.tool).empty())
            return std::string(need.tool) + " not found (package " + need.package + ")";
    }
    return {};
}

std::string MissingFormatTool(Format format)
{
    struct Need {
        const char* tool;
        const char* package;
    };
    std::vector<Need> needs;
    if (format == Format::ExFat)
        needs = {{"mkfs.exfat", "exfatprogs"}, {"mount.exfat-fuse", "exfat-fuse"}};
    if (format == Format::Ntfs) needs = {{"mkfs.ntfs", "ntfs-3g"}, {"ntfs-3g", "ntfs-3g"}};
    for (const Need& need : needs) {
        if (FindTool(need.tool).empty())
            return std::string(need.tool) + " not found (package " + need.package + ")";
    }
    return {};
}

CFakeDrive::CFakeDrive(Kind kind, uint64_t claimedBytes, uint64_t realBytes, Format format,
                       const std::string& mountOptions, uint64_t flipEveryBytes)
    : CFakeDrive(kind, claimedBytes, realBytes,
                 DriveOptions{format, mountOptions, flipEveryBytes, 0, 0, false})
{}

CFakeDrive::CFakeDrive(Kind kind, uint64_t claimedBytes, uint64_t realBytes,
                       const DriveOptions& options)
    : m_options(options)
{
    testsupport::ExpectMountsLock();
    std::string pattern = (std::filesystem::temp_directory_path() / "tallyvane-fakedrive-XXXXXX");
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    m_dir = pattern;
    m_fuseDir = m_dir + "/fuse";
    m_mountPoint = m_dir + "/mnt";
    m_logPath = m_dir + "/fakeflash.log";
    // Only the entries made here are removed, one by one and never recursively: should an
    // unmount have failed, the drive's contents stay out of reach of the clean-up.
    Push([this] {
        std::vector<std::string> problems;
        for (const std::string& path : {m_logPath, m_fuseDir, m_mountPoint, m_dir}) {
            std::error_code error;
            std::filesystem::remove(path, error);
            if (error) problems.push_back("remove " + path + ": " + error.message());
        }
        return Join(problems, "; ");
    });

    try {
        std::filesystem::create_directory(m_fuseDir);
        std::filesystem::create_directory(m_mountPoint);
        StartServer(kind, claimedBytes, realBytes, options);
        AttachLoop();
        FormatAndMount();
        // A stick comes formatted, its cache long since written out; the count starts here
        // (mkfs.ntfs writes its backup boot sector at the claimed end).
        WriteControl("settle", "write out the cache");
        WriteControl("stats", "reset the count");
    } catch (const std::exception& error) {
        std::string message = std::string(KindName(kind)) + " fake drive: " + error.what();
        std::vector<std::string> problems = Remove();
        if (!problems.empty()) message += "; clean-up: " + Join(problems, "; ");
        throw std::runtime_error(message);
    }
}

CFakeDrive::~CFakeDrive()
{
    Remove();
}

std::vector<std::string> CFakeDrive::Remove()
{
    std::vector<std::string> problems;
    while (!m_undo.empty()) {
        std::function<std::string()> undo = std::move(m_undo.back());
        m_undo.pop_back();
        std::string problem = undo();
        if (!problem.empty()) problems.push_back(problem);
    }
    return problems;
}

void CFakeDrive::Push(std::function<std::string()> undo)
{
    m_undo.push_back(std::move(undo));
}

void CFakeDrive::StartServer(Kind kind, uint64_t claimedBytes, uint64_t realBytes,
                             const DriveOptions& options)
{
    std::string fusermount = Tool("fusermount3");
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));

    std::vector<std::string> argv = {
        TV_FAKEFLASH_PATH,
        std::string("--kind=") + KindName(kind),
        "--claimed=" + std::to_string(claimedBytes),
        "--real=" + std::to_string(realBytes),
        "--ready-fd=" + std::to_string(kReadyFd),
        "-f",  // foreground: the fixture owns the process
        "-s",  // one thread: the kept bytes need no lock
    };
    if (kind == Kind::Flip)
        argv.push_back("--flip-every=" + std::to_string(options.flipEveryBytes));
    if (options.keepFirstBytes != 0)
        argv.push_back("--keep-first=" + std::to_string(options.keepFirstBytes));
    if (options.cacheBytes != 0) argv.push_back("--cache=" + std::to_string(options.cacheBytes));
    argv.push_back(m_fuseDir);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // With 0 to 2 open the write end is never 3 itself, so this dup2 really moves it and
    // thereby clears close-on-exec on the child's copy.
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    pid_t pid;
    int spawnError = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawnError != 0) {
        close(ready[0]);
        throw std::runtime_error(argv[0] + ": " + strerror(spawnError));
    }

    Push([this, pid, fusermount] {
        std::string problem =
            RunWithFallback({fusermount, "-u", m_fuseDir}, {fusermount, "-u", "-z", m_fuseDir});
        // Unmounted, fakeflash leaves its loop by itself; a kill is only the last resort.
        if (!WaitForExit(pid, kStepTimeoutMs)) {
            kill(pid, SIGKILL);
            WaitForExit(pid, kStepTimeoutMs);
            problem += (problem.empty() ? "" : "; ") + std::string("fakeflash had to be killed");
        }
        return problem;
    });

    pollfd wait{ready[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&wait, 1, kStepTimeoutMs)) < 0 && errno == EINTR) {}
    char byte = 0;
    bool mounted = polled > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!mounted) {
        std::ifstream log(m_logPath);
        std::string why((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error(polled == 0 ? "fakeflash did not mount in time"
                                             : "fakeflash ended before mounting: " + why);
    }
}

void CFakeDrive::AttachLoop()
{
    std::string losetup = Tool("losetup");
    // Direct I/O: the loop device must not keep a page cache of the disk file beneath the
    // file system, or a read-back could come from there instead of from the "flash".
    std::vector<std::string> argv = {losetup, "--direct-io=on", "--find", "--show"};
    // A disk may be given a partition table (--shrink writes one): the kernel shows its
    // partitions only on a loop device made with partscan.
    if (m_options.format == Format::None || m_options.partitionScan) argv.push_back("--partscan");
    argv.push_back(m_fuseDir + "/disk");
    m_loopDevice = Trim(RunOrThrow(argv));
    Push([this, losetup] {
        CommandResult result = RunCommand({losetup, "-d", m_loopDevice});
        return result.status == 0 ? std::string()
                                  : "losetup -d " + m_loopDevice + " failed: " + result.output;
    });

    std::string sysName = std::filesystem::path(m_loopDevice).filename();
    std::ifstream dio("/sys/block/" + sysName + "/loop/dio");
    std::string flag;
    dio >> flag;
    if (flag != "1")
        throw std::runtime_error(m_loopDevice + " runs without direct I/O (dio '" + flag + "')");
}

void CFakeDrive::FormatAndMount()
{
    const Format format = m_options.format;
    if (format == Format::None) return;
    std::string umount = Tool("umount");
    if (format == Format::ExFat) {
        // The whole metadata sits at the start, in the real flash of every fake here.
        RunOrThrow({Tool("mkfs.exfat"), m_loopDevice});
    } else if (format == Format::Ntfs) {
        // -f: no zeroing of the whole volume, which would take as long as a test.
        RunOrThrow({Tool("mkfs.ntfs"), "-f", "-q", m_loopDevice});
    } else {
        // The metadata must stay where a wrapping drive keeps it: 4 KiB blocks give one block
        // group up to 128 MiB (no backup superblocks further out), packed_meta_blocks puts
        // bitmaps and the inode table at the start, 16 inodes fill a single table block, and
        // without a journal or resize inode nothing else is placed. lazy_itable_init=0 makes
        // mkfs write the table now rather than leave it to a kernel thread after mounting;
        // nodiscard, because the fake disk cannot discard.
        RunOrThrow({Tool("mkfs.ext4"), "-F", "-q", "-b", "4096", "-N", "16", "-m", "0", "-O",
                    "^has_journal,^resize_inode", "-E",
                    "packed_meta_blocks=1,nodiscard,lazy_itable_init=0", m_loopDevice});
    }
    Mount();
    Push([this, umount] {
        if (!m_mounted) return std::string();
        m_mounted = false;
        return RunWithFallback({umount, m_mountPoint}, {umount, "-l", m_mountPoint});
    });
}

void CFakeDrive::Mount()
{
    if (m_options.format == Format::None) return;
    std::vector<std::string> options;
    if (!m_options.mountOptions.empty()) options = {"-o", m_options.mountOptions};
    std::vector<std::string> mount;
    if (m_options.format == Format::ExFat)
        mount = {Tool("mount.exfat-fuse")};
    else if (m_options.format == Format::Ntfs)
        mount = {Tool("ntfs-3g")};
    else
        mount = {Tool("mount"), "-t", "ext4"};
    mount.insert(mount.end(), options.begin(), options.end());
    mount.insert(mount.end(), {m_loopDevice, m_mountPoint});
    RunOrThrow(mount);
    m_mounted = true;
}

void CFakeDrive::WriteControl(const char* name, const std::string& why) const
{
    std::string path = m_fuseDir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(why + ": open " + path + ": " + strerror(errno));
    bool written = write(fd, "1\n", 2) == 2;
    int error = errno;
    close(fd);
    if (!written) throw std::runtime_error(why + ": write " + path + ": " + strerror(error));
}

void CFakeDrive::Replug()
{
    if (m_mounted) {
        // Not lazily: a busy filesystem must fail the replug, not outlive the power cut.
        RunOrThrow({Tool("umount"), m_mountPoint});
        m_mounted = false;
    }
    WriteControl("unplug", "unplug");
    // The kernel's buffers of the device may still hold what the filesystem's driver read or
    // wrote through them (exFAT and NTFS are read through them).
    int fd = open(m_loopDevice.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + m_loopDevice + ": " + strerror(errno));
    int flushed = ioctl(fd, BLKFLSBUF, 0);
    int error = errno;
    close(fd);
    if (flushed != 0)
        throw std::runtime_error("BLKFLSBUF " + m_loopDevice + ": " + strerror(error));
    Mount();
}

FlashCount CFakeDrive::ReadCount() const
{
    std::ifstream in(m_fuseDir + "/stats");
    if (!in) throw std::runtime_error("cannot read " + m_fuseDir + "/stats");
    FlashCount count;
    std::string key;
    uint64_t value;
    int seen = 0;
    while (in >> key >> value) {
        if (key == "highest_end") count.highestEnd = value, ++seen;
        if (key == "past_real") count.pastReal = value, ++seen;
        if (key == "cached") count.cached = value, ++seen;
        if (key == "lost") count.lost = value, ++seen;
    }
    if (seen != 4) throw std::runtime_error(m_fuseDir + "/stats lacks the count");
    return count;
}

}  // namespace fakedrive
