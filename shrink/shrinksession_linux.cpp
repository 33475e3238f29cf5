#include "shrink/shrinksession.h"

#include <fcntl.h>
#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "captest/lossmap.h"
#include "platform/drives_linux.h"
#include "probe/probesession.h"
#include "shrink/shrinksession_common.h"

extern char** environ;

namespace fs = std::filesystem;

using shrinkcommon::EndWrite;
using shrinkcommon::PlanAndConfirm;
using shrinkcommon::Refused;

namespace {

std::string Errno(int number)
{
    return std::error_code(number, std::generic_category()).message();
}

std::string FirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    return line;
}

// A tool's full path: the system's folders first, then PATH, so that a folder early in the
// caller's PATH cannot stand in for mkfs in a run as root. Empty when it is nowhere.
std::string ToolPath(const std::string& name)
{
    std::string folders = "/usr/sbin:/sbin:/usr/bin:/bin:";
    folders += getenv("PATH") ? getenv("PATH") : "";
    size_t at = 0;
    while (at <= folders.size()) {
        const size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder[0] != '/') continue;
        const std::string path = folder + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs argv (argv[0] a full path) with standard input from /dev/null, no shell in between; its
// exit status (-1 when it could not start or was killed), its output and errors in *output.
int RunTool(const std::vector<std::string>& argv, std::string* output)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        *output = argv[0] + ": " + Errno(spawned);
        return -1;
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (output->size() < 64 * 1024) output->append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool's words, on one line, for a message.
std::string OneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

std::string DiskName(const std::string& device)
{
    return fs::path(device).filename().string();
}

// "/dev/sdb, 32 GB, SanDisk Ultra": the node, the claimed size and the make where the system
// knows it.
std::string DescribeDisk(const platform::DiskInfo& disk)
{
    const fs::path sys = fs::path("/sys/block") / DiskName(disk.device) / "device";
    std::string make = FirstLine(sys / "vendor");
    const std::string model = FirstLine(sys / "model");
    if (!model.empty()) make += (make.empty() ? "" : " ") + model;
    std::string text = disk.device + ", " + ClaimedSizeText(disk.size);
    if (!make.empty()) text += ", " + make;
    return text;
}

// The disk looked at again just before the write: the same node, the same identity, still
// nothing the system or another run holds. Empty when it may be written; else why not.
std::string SecondLook(const CShrinkJob& job, const platform::DiskInfo& first,
                       platform::DiskInfo* again)
{
    std::string error;
    if (!platform::FindDisk(first.device, again, &error)) {
        return error + " Nothing was written.";
    }
    if (job.secondLook) job.secondLook(again);
    if (again->device != first.device || again->identity != first.identity) {
        return "The drive behind " + first.device +
               " is no longer the one the size was found on (" + first.identity + ", now " +
               again->identity + "). Nothing was written.";
    }
    return DiskRefusal(*again, "the shrink");
}

// Opens the disk for the table: exclusively, so that no filesystem of it is mounted and no
// other program that asks for exclusivity holds it, and only when it is still the node, the
// size and the device number the second look saw. -1 with *error otherwise.
int OpenForTable(const platform::DiskInfo& disk, dev_t rdev, std::string* error)
{
    int fd = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        fd = ::open(disk.device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        // A FUSE filesystem's daemon lets the device go a moment after its unmount.
        if (fd >= 0 || errno != EBUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (fd < 0) {
        const int number = errno;
        *error = number == EBUSY
                     ? disk.device + " is in use: a filesystem of it is still mounted, or "
                                     "another program holds it. Nothing was written."
                 : number == EACCES || number == EPERM
                     ? "No right to open " + disk.device +
                           " for writing: shrinking a drive needs root. Nothing was written."
                     : "Could not open " + disk.device + ": " + Errno(number) +
                           ". Nothing was written.";
        return -1;
    }
    struct stat st {};
    uint64_t size = 0;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev ||
        ::ioctl(fd, BLKGETSIZE64, &size) != 0 || size != disk.size) {
        ::close(fd);
        *error = disk.device + " changed while it was being opened. Nothing was written.";
        return -1;
    }
    return fd;
}

struct FdiskContextFree {
    void operator()(fdisk_context* cxt) const { fdisk_unref_context(cxt); }
};
struct FdiskPartitionFree {
    void operator()(fdisk_partition* pa) const { fdisk_unref_partition(pa); }
};

// A new MBR table with the plan's one partition, written through `fd` (the caller's exclusive
// open), the old filesystems' signatures wiped, and the kernel told to read it. Empty when
// done, else why not; *written tells whether the disk was touched.
std::string WriteTable(int fd, const std::string& node, const CShrinkPlan& plan, bool* written)
{
    *written = false;
    std::unique_ptr<fdisk_context, FdiskContextFree> cxt(fdisk_new_context());
    if (!cxt || fdisk_assign_device_by_fd(cxt.get(), fd, node.c_str(), 0) != 0)
        return "libfdisk could not read " + node + ". Nothing was written.";
    fdisk_disable_dialogs(cxt.get(), 1);
    fdisk_enable_wipe(cxt.get(), 1);
    const unsigned long sector = fdisk_get_sector_size(cxt.get());
    if (sector == 0 || kShrinkMiB % sector != 0 || fdisk_create_disklabel(cxt.get(), "dos") != 0)
        return "libfdisk could not make an MBR table for " + node + ". Nothing was written.";
    fdisk_label* label = fdisk_get_label(cxt.get(), "dos");
    fdisk_parttype* type =
        label ? fdisk_label_get_parttype_from_code(label, plan.typeCode) : nullptr;
    std::unique_ptr<fdisk_partition, FdiskPartitionFree> partition(fdisk_new_partition());
    if (type == nullptr || !partition ||
        fdisk_partition_set_start(partition.get(), plan.startBytes / sector) != 0 ||
        fdisk_partition_set_size(partition.get(), plan.PartitionBytes() / sector) != 0 ||
        fdisk_partition_set_partno(partition.get(), 0) != 0 ||
        fdisk_partition_set_type(partition.get(), type) != 0 ||
        fdisk_add_partition(cxt.get(), partition.get(), nullptr) != 0)
        return "libfdisk could not place the partition on " + node + ". Nothing was written.";
    *written = true;
    if (fdisk_write_disklabel(cxt.get()) != 0)
        return "Writing the partition table of " + node +
               " failed: the drive's old contents may be damaged.";
    const int reread = fdisk_reread_partition_table(cxt.get());
    fdisk_deassign_device(cxt.get(), 0);
    if (reread != 0)
        return "The system did not take the new partition table of " + node +
               ": unplug the drive, plug it back in and run the shrink again.";
    return {};
}

// The partitions the kernel shows of `device` (their sysfs names), and the first one's name in
// *first (empty when it shows none numbered 1).
std::vector<std::string> ListPartitions(const std::string& device, std::string* first)
{
    const fs::path sys = fs::path("/sys/block") / DiskName(device);
    std::vector<std::string> partitions;
    first->clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sys, ec)) {
        const std::string number = FirstLine(entry.path() / "partition");
        if (number.empty()) continue;
        partitions.push_back(entry.path().filename().string());
        if (number == "1") *first = entry.path().filename().string();
    }
    return partitions;
}

// A kernel built without the MBR reader shows no partition after the re-read: it is told of
// the new one directly, as partx does (BLKPG). Nothing when it shows one already.
void AddPartitionIfUnseen(int fd, const std::string& device, const CShrinkPlan& plan)
{
    std::string first;
    if (!ListPartitions(device, &first).empty()) return;
    blkpg_partition partition {};
    partition.start = static_cast<long long>(plan.startBytes);
    partition.length = static_cast<long long>(plan.PartitionBytes());
    partition.pno = 1;
    blkpg_ioctl_arg request {};
    request.op = BLKPG_ADD_PARTITION;
    request.datalen = sizeof partition;
    request.data = &partition;
    ::ioctl(fd, BLKPG, &request);  // a failure shows as no partition in WaitForPartition
}

// The disk's one partition's node, once the system shows it (up to ten seconds). Empty, with
// *error, when it does not, or when the disk shows other partitions besides.
std::string WaitForPartition(const std::string& device, std::string* error)
{
    const std::string disk = DiskName(device);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string first;
        const std::vector<std::string> partitions = ListPartitions(device, &first);
        struct stat st {};
        const std::string node = "/dev/" + first;
        const std::string dev =
            first.empty() ? "" : FirstLine(fs::path("/sys/block") / disk / first / "dev");
        const bool ready = !first.empty() && ::stat(node.c_str(), &st) == 0 &&
                           S_ISBLK(st.st_mode) &&
                           dev == std::to_string(major(st.st_rdev)) + ":" +
                                      std::to_string(minor(st.st_rdev));
        if (ready && partitions.size() == 1) return node;
        if (std::chrono::steady_clock::now() > deadline) {
            *error = partitions.size() > 1
                         ? device + " shows " + std::to_string(partitions.size()) +
                               " partitions after the new table, not one."
                         : "The system shows no partition of " + device +
                               " after the new table (a loop device needs partscan).";
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Formats the partition: mkfs.vfat -F 32 or mkfs.exfat, with the label. Empty when done.
std::string Format(const std::string& node, const CShrinkPlan& plan, const std::string& label)
{
    const bool fat = plan.filesystem == ShrinkFilesystem::Fat32;
    const std::string tool = ToolPath(fat ? "mkfs.vfat" : "mkfs.exfat");
    std::vector<std::string> argv = {tool};
    if (fat) argv.insert(argv.end(), {"-F", "32"});
    if (!label.empty()) argv.insert(argv.end(), {fat ? "-n" : "-L", FilesystemLabel(label, plan.filesystem)});
    argv.push_back(node);
    std::string output;
    if (RunTool(argv, &output) != 0)
        return std::string("Formatting ") + node + " " + ShrinkFilesystemName(plan.filesystem) +
               " failed: " + OneLine(output);
    ::sync();
    return {};
}

// The formatting tool the plan needs, or why it is missing.
std::string MissingTool(const CShrinkPlan& plan)
{
    const bool fat = plan.filesystem == ShrinkFilesystem::Fat32;
    if (!ToolPath(fat ? "mkfs.vfat" : "mkfs.exfat").empty()) return {};
    return std::string(fat ? "mkfs.vfat (package dosfstools)" : "mkfs.exfat (package exfatprogs)") +
           " is not installed: it formats the new partition. Nothing was written.";
}

}  // namespace

namespace {

// Unmounts what the disk has mounted; false with *error (what could be unmounted mounted back).
bool UnmountAll(const platform::DiskInfo& disk, std::vector<platform::DiskMount>* unmounted,
                std::string* error)
{
    for (auto it = disk.mounts.rbegin(); it != disk.mounts.rend(); ++it) {
        const std::string problem = platform::UnmountDisk(*it);
        if (!problem.empty()) {
            for (const platform::DiskMount& mount : *unmounted) platform::MountDiskBack(mount);
            *error = problem + " Nothing was written.";
            return false;
        }
        unmounted->insert(unmounted->begin(), *it);
    }
    return true;
}

// From the second look to the formatted partition.
void WriteAndFormat(const CShrinkJob& job, const platform::DiskInfo& first, CShrinkResult& result)
{
    platform::DiskInfo disk;
    struct stat node {};
    std::string problem = ::stat(first.device.c_str(), &node) != 0
                              ? first.device + " is gone. Nothing was written."
                              : SecondLook(job, first, &disk);
    if (!problem.empty()) {
        result = Refused(result, problem);
        return;
    }
    std::vector<platform::DiskMount> unmounted;
    if (!UnmountAll(disk, &unmounted, &problem)) {
        result = Refused(result, problem);
        return;
    }
    const int fd = OpenForTable(disk, node.st_rdev, &problem);
    if (fd < 0) {
        for (const platform::DiskMount& mount : unmounted) platform::MountDiskBack(mount);
        result = Refused(result, problem);
        return;
    }
    problem = WriteTable(fd, disk.device, result.plan, &result.written);
    if (problem.empty()) AddPartitionIfUnseen(fd, disk.device, result.plan);
    ::close(fd);
    if (problem.empty()) result.partition = WaitForPartition(disk.device, &problem);
    if (problem.empty()) problem = Format(result.partition, result.plan, job.label);
    if (!problem.empty() && !result.written) {
        for (const platform::DiskMount& mount : unmounted) platform::MountDiskBack(mount);
    }
    EndWrite(result, problem);
}

}  // namespace

CShrinkResult RunShrink(const CShrinkJob& job, IProbeObserver* observer,
                        const std::atomic<bool>& stop)
{
    CShrinkResult result;
    platform::DiskInfo disk;
    if (!shrinkcommon::FindUsableSize(job, observer, stop, DescribeDisk, {}, {}, &disk, result))
        return result;
    if (!PlanAndConfirm(job, disk.size, MissingTool, stop, result)) return result;
    WriteAndFormat(job, disk, result);
    return result;
}

namespace {

// Where the system has `node` mounted already (a desktop that mounts what appears), or empty.
std::string MountedAt(const std::string& node)
{
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return {};
    for (const platform::MountEntry& m : platform::ReadMountTable("/proc/self/mountinfo")) {
        if (m.source == node ||
            (m.major == major(st.st_rdev) && m.minor == minor(st.st_rdev) && m.major != 0))
            return m.mountPoint;
    }
    return {};
}

// udisksctl's "Mounted /dev/sdb1 at /media/alice/STICK" (with or without a full stop).
std::string UdisksMount(const std::string& node)
{
    if (::access("/run/dbus/system_bus_socket", F_OK) != 0) return {};
    const std::string tool = ToolPath("udisksctl");
    std::string output;
    if (tool.empty() ||
        RunTool({tool, "mount", "--no-user-interaction", "-b", node}, &output) != 0)
        return {};
    return MountedAt(node);
}

}  // namespace

CShrinkMount MountShrunk(const CShrinkResult& shrunk)
{
    CShrinkMount mount;
    const std::string& node = shrunk.partition;
    mount.mountPoint = MountedAt(node);
    if (mount.mountPoint.empty()) mount.mountPoint = UdisksMount(node);
    if (mount.mountPoint.empty()) {
        // A folder of our own, made with mode 0700 under a name no one could have prepared.
        std::string folder = (fs::temp_directory_path() / "tallyvane-shrink-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            mount.error = "Could not make a folder to mount " + node + " on: " + Errno(errno) + ".";
            return mount;
        }
        const bool fat = shrunk.plan.filesystem == ShrinkFilesystem::Fat32;
        std::string output;
        bool mounted = RunTool({ToolPath("mount"), "-t", fat ? "vfat" : "exfat", "-o",
                                "nosuid,nodev", node, folder},
                               &output) == 0;
        // Kernels without exFAT: its FUSE driver, as desktops use there.
        const std::string fuse = fat ? "" : ToolPath("mount.exfat-fuse");
        if (!mounted && !fuse.empty())
            mounted = RunTool({fuse, "-o", "nosuid,nodev", node, folder}, &output) == 0;
        if (!mounted) {
            ::rmdir(folder.c_str());
            mount.error = "The new filesystem on " + node + " could not be mounted: " +
                          OneLine(output) + " Mount it and run tallyvane-check on it.";
            return mount;
        }
        mount.mountPoint = folder;
        mount.privateFolder = true;
    }
    struct statvfs vfs {};
    if (::statvfs(mount.mountPoint.c_str(), &vfs) == 0)
        mount.filesystemBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    return mount;
}

std::string ReleaseShrinkMount(const CShrinkMount& mount)
{
    if (!mount.privateFolder) return {};
    ::sync();
    // EINVAL: nothing is mounted there any more (a replug took it away).
    if (::umount2(mount.mountPoint.c_str(), 0) != 0 && errno != EINVAL)
        return "Could not unmount " + mount.mountPoint + ": " + Errno(errno) + ".";
    if (::rmdir(mount.mountPoint.c_str()) != 0)
        return "Could not remove " + mount.mountPoint + ": " + Errno(errno) + ".";
    return {};
}
