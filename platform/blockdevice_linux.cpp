#include "platform/blockdevice.h"

#include <fcntl.h>
#include <linux/fs.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <system_error>

#include "platform/drives_linux.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {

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
    return line;
}

// The sysfs folder of the block device with number `dev`, symbolic links resolved; empty when
// sysfs does not know it.
fs::path SysDir(dev_t dev)
{
    std::error_code ec;
    fs::path dir = fs::canonical(
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)), ec);
    return ec ? fs::path() : dir;
}

// The whole disks under a block device's sysfs folder: its own disk (the parent of a
// partition), or for device-mapper and md volumes (an encrypted stick, LVM) the disks under
// their slaves.
void DisksUnder(fs::path dir, std::set<std::string>* disks, int depth)
{
    std::error_code ec;
    if (dir.empty() || depth > 8) return;
    if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
    bool slaves = false;
    for (const auto& slave : fs::directory_iterator(dir / "slaves", ec)) {
        slaves = true;
        DisksUnder(fs::canonical(slave.path(), ec), disks, depth + 1);
    }
    if (!slaves) disks->insert(dir.filename().string());
}

std::set<std::string> DisksOf(dev_t dev)
{
    std::set<std::string> disks;
    DisksUnder(SysDir(dev), &disks, 0);
    return disks;
}

// The device number a mount's filesystem lives on: the table's, or for btrfs (an anonymous
// 0:N) the device node its source names.
bool MountDevice(const MountEntry& m, dev_t* dev)
{
    if (m.major != 0) {
        *dev = makedev(m.major, m.minor);
        return true;
    }
    struct stat st {};
    if (m.source.rfind("/dev/", 0) == 0 && ::stat(m.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode)) {
        *dev = st.st_rdev;
        return true;
    }
    return false;
}

// The per-mount options of a mountinfo line (field 6), which ReadMountTable does not keep.
std::string MountOptions(unsigned id)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        unsigned lineId = 0;
        if (std::sscanf(line.c_str(), "%u", &lineId) != 1 || lineId != id) continue;
        size_t at = 0;
        for (int field = 0; field < 5 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) return {};
        return line.substr(at, line.find(' ', at) - at);
    }
    return {};
}

// The place where the running system keeps something it cannot do without, or empty.
std::string SystemPlace(const std::string& mountPoint)
{
    static const char* const kPlaces[] = {"/",    "/boot", "/boot/efi", "/efi", "/usr",
                                          "/var", "/home", "/opt",      "/srv", "/etc"};
    for (const char* place : kPlaces) {
        if (mountPoint == place) return place;
    }
    for (const std::string& path : SystemPaths()) {
        if (mountPoint == path) return path;
    }
    return {};
}

// Runs argv (argv[0] looked up in PATH) with its output discarded; its exit status, -1 when it
// could not start.
int RunQuiet(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// udisks2 answers on the system bus: the desktop's way to unmount and mount.
bool UdisksRuns()
{
    if (::access("/run/dbus/system_bus_socket", F_OK) != 0) return false;
    return RunQuiet({"udisksctl", "status"}) == 0;
}

// A mount of the disk as it has to be mounted back. A filesystem mounted at several places
// (bind mounts) is unmounted at each, the first one last (the session unmounts in reverse
// table order); each later one is mounted back as a bind of the folder it shows, taken from
// the first mount once that is back (`mount --bind`, then a remount with its own options, as
// a bind takes the flags of its origin first).
DiskMount DiskMountOf(const MountEntry& m, const std::vector<MountEntry>& table,
                      const std::vector<DiskMount>& before)
{
    DiskMount mount;
    mount.source = m.source;
    mount.mountPoint = m.mountPoint;
    mount.fsType = m.fsType;
    mount.options = MountOptions(m.id);
    const auto first = std::find_if(before.begin(), before.end(),
                                    [&](const DiskMount& d) { return d.source == m.source; });
    if (first == before.end()) return mount;
    mount.bind = true;
    std::string firstRoot;
    for (const MountEntry& e : table) {
        if (e.mountPoint == first->mountPoint && e.source == first->source) firstRoot = e.root;
    }
    // The folder the bind shows, inside what the first mount shows.
    const std::string base = firstRoot == "/" ? std::string() : firstRoot;
    if (m.root == firstRoot)
        mount.bindFrom = first->mountPoint;
    else if (m.root.rfind(base + "/", 0) == 0)
        mount.bindFrom = first->mountPoint + m.root.substr(base.size());
    return mount;
}

std::string DiskIdentity(const std::string& disk, uint64_t size)
{
    const fs::path sys = fs::path("/sys/block") / disk;
    std::string identity;
    // udev's stable names of the disk (bus, vendor, model, serial), the same at every plug.
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& link : fs::directory_iterator("/dev/disk/by-id", ec)) {
        std::error_code linkError;
        const fs::path target = fs::canonical(link.path(), linkError);
        if (!linkError && target.filename() == disk) names.push_back(link.path().filename());
    }
    std::sort(names.begin(), names.end());
    if (!names.empty()) identity = "id " + names.front();
    if (identity.empty()) {
        const std::string backing = FirstLine(sys / "loop/backing_file");
        if (!backing.empty()) identity = "loop " + backing;
    }
    if (identity.empty()) {
        const std::string serial = FirstLine(sys / "device/serial");
        const std::string model = FirstLine(sys / "device/model");
        if (!serial.empty() || !model.empty()) identity = "disk " + model + " " + serial;
    }
    if (identity.empty()) identity = "device /dev/" + disk;
    return identity + " size " + std::to_string(size);
}

// Vendor and model from the SCSI layer (USB sticks, card readers), the serial number from the
// nearest device up the path that has one: the USB device for a stick, the card for MMC.
void DescribeDisk(const std::string& disk, DiskInfo* info)
{
    const fs::path sys = fs::path("/sys/block") / disk;
    info->vendor = FirstLine(sys / "device/vendor");
    info->model = FirstLine(sys / "device/model");
    std::error_code ec;
    fs::path dir = fs::canonical(sys / "device", ec);
    for (int up = 0; !ec && up < 8 && dir.has_relative_path(); ++up, dir = dir.parent_path()) {
        if (fs::exists(dir / "serial", ec)) {
            info->serial = FirstLine(dir / "serial");
            break;
        }
    }
}

}  // namespace

bool FindDisk(const std::string& drive, DiskInfo* info, std::string* error)
{
    *info = DiskInfo();
    struct stat st {};
    if (::stat(drive.c_str(), &st) != 0) {
        *error = drive + ": " + Errno(errno) + ".";
        return false;
    }
    dev_t dev = 0;
    const std::vector<MountEntry> table = ReadMountTable("/proc/self/mountinfo");
    if (S_ISBLK(st.st_mode)) {
        dev = st.st_rdev;
    } else if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        const std::string path = fs::canonical(drive, ec).string();
        const MountEntry* mount = nullptr;
        for (const MountEntry& m : table) {
            if (m.mountPoint == path) mount = &m;
        }
        if (mount == nullptr) {
            *error = drive +
                     " is not a mount point (give the mount point of a drive or its "
                     "device, such as /dev/sdb).";
            return false;
        }
        if (!MountDevice(*mount, &dev)) {
            *error = drive + " holds no filesystem of a disk (" + mount->fsType + ").";
            return false;
        }
    } else {
        *error = drive + " is neither a mount point nor a disk device.";
        return false;
    }
    const std::set<std::string> disks = DisksOf(dev);
    if (disks.size() != 1) {
        *error = drive + (disks.empty() ? " lies on no disk the system lists."
                                        : " spans several disks; the probe takes one disk.");
        return false;
    }
    const std::string disk = *disks.begin();
    info->device = "/dev/" + disk;
    struct stat node {};
    if (::stat(info->device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        *error = info->device + " (the disk of " + drive + ") is not there.";
        return false;
    }
    const fs::path sys = fs::path("/sys/block") / disk;
    info->size = std::strtoull(FirstLine(sys / "size").c_str(), nullptr, 10) * 512;
    const unsigned long logical =
        std::strtoul(FirstLine(sys / "queue/logical_block_size").c_str(), nullptr, 10);
    if (logical >= 512 && logical <= 65536 && (logical & (logical - 1)) == 0)
        info->logicalBlock = static_cast<uint32_t>(logical);
    if (info->size == 0) {
        *error = info->device + " holds no medium (its size is 0).";
        return false;
    }
    info->identity = DiskIdentity(disk, info->size);
    DescribeDisk(disk, info);

    for (const MountEntry& m : table) {
        dev_t mountDev = 0;
        if (!MountDevice(m, &mountDev) || DisksOf(mountDev).count(disk) == 0) continue;
        const std::string place = SystemPlace(m.mountPoint);
        if (!place.empty() && info->systemUse.empty())
            info->systemUse = "the system's " + place + " (" + m.source + ")";
        info->mounts.push_back(DiskMountOf(m, table, info->mounts));
    }
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line);  // the heading
    while (info->systemUse.empty() && std::getline(swaps, line)) {
        const std::string source = line.substr(0, line.find_first_of(" \t"));
        struct stat swapStat {};
        if (::stat(source.c_str(), &swapStat) == 0 && S_ISBLK(swapStat.st_mode) &&
            DisksOf(swapStat.st_rdev).count(disk) != 0)
            info->systemUse = "the system's swap (" + source + ")";
    }
    return true;
}

namespace {

std::string MountBindBack(const DiskMount& mount)
{
    if (mount.bindFrom.empty())
        return "Could not mount " + mount.mountPoint + " back: it showed a folder of " +
               mount.source + " that its first mount does not.";
    if (RunQuiet({"mount", "--bind", mount.bindFrom, mount.mountPoint}) != 0)
        return "Could not mount " + mount.mountPoint + " back as a bind of " + mount.bindFrom + ".";
    if (!mount.options.empty() &&
        RunQuiet({"mount", "-o", "remount,bind," + mount.options, mount.mountPoint}) != 0)
        return "Mounted " + mount.mountPoint + " back, but not with its options (" + mount.options +
               ").";
    return {};
}

}  // namespace

bool FindDiskByIdentity(const std::string& identity, DiskInfo* info, std::string* drive)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string disk = entry.path().filename().string();
        const uint64_t size =
            std::strtoull(FirstLine(entry.path() / "size").c_str(), nullptr, 10) * 512;
        if (size == 0 || DiskIdentity(disk, size) != identity) continue;
        std::string error;
        if (!FindDisk("/dev/" + disk, info, &error) || info->identity != identity) continue;
        *drive = info->device;
        return true;
    }
    return false;
}

std::string UnmountDisk(const DiskMount& mount)
{
    if (!mount.bind && UdisksRuns() &&
        RunQuiet({"udisksctl", "unmount", "--no-user-interaction", "-b", mount.source}) == 0)
        return {};
    if (::umount2(mount.mountPoint.c_str(), 0) == 0) return {};
    const int number = errno;
    if (number == EPERM)
        return "Could not unmount " + mount.mountPoint + ": it needs root (or udisks2).";
    return "Could not unmount " + mount.mountPoint + ": " + Errno(number) + ".";
}

std::string MountDiskBack(const DiskMount& mount)
{
    if (mount.bind) return MountBindBack(mount);
    // The mount command, not mount(2): FUSE filesystems (exFAT, NTFS: "fuseblk") are mounted
    // by their helpers, which it finds from the filesystem the device holds.
    std::vector<std::string> argv = {"mount"};
    if (mount.fsType != "fuseblk" && !mount.fsType.empty()) {
        argv.push_back("-t");
        argv.push_back(mount.fsType);
    }
    if (!mount.options.empty()) {
        argv.push_back("-o");
        argv.push_back(mount.options);
    }
    argv.push_back(mount.source);
    argv.push_back(mount.mountPoint);
    if (RunQuiet(argv) == 0) return {};
    if (UdisksRuns() &&
        RunQuiet({"udisksctl", "mount", "--no-user-interaction", "-b", mount.source}) == 0)
        return {};
    return "Could not mount " + mount.source + " back at " + mount.mountPoint + ".";
}

CBlockDevice::~CBlockDevice()
{
    Close();
}

bool CBlockDevice::Open(const std::string& device, std::string* error)
{
    Close();
    // O_EXCL on a block device: the kernel refuses it while a filesystem of the disk is
    // mounted or another program holds it exclusively, and keeps others out while it is open.
    // O_DIRECT: every read and write reaches the device, never the system's cache of it.
    const int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        const int number = errno;
        if (number == EBUSY)
            *error = device +
                     " is in use: a filesystem of it is still mounted, or another "
                     "program holds it. Nothing was written.";
        else if (number == EACCES || number == EPERM)
            *error = "No right to open " + device +
                     " for writing: the probe needs root or the disk group (sudo "
                     "tallyvane-check --probe ...). Nothing was written.";
        else
            *error = "Could not open " + device + ": " + Errno(number) + ".";
        return false;
    }
    struct stat st {};
    uint64_t size = 0;
    int logical = 0;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::ioctl(fd, BLKGETSIZE64, &size) != 0 ||
        ::ioctl(fd, BLKSSZGET, &logical) != 0 || size == 0) {
        *error = device + " is not a disk device with a medium.";
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = size;
    m_logicalBlock = logical >= 512 ? static_cast<uint32_t>(logical) : 512;
    return true;
}

void CBlockDevice::Close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CBlockDevice::IsOpen() const
{
    return m_fd >= 0;
}

bool CBlockDevice::ReadAt(uint64_t offset, void* buffer, uint32_t count, std::string* error,
                          int* errorNumber)
{
    uint32_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(m_fd, static_cast<uint8_t*>(buffer) + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const int number = got < 0 ? errno : EIO;
            if (errorNumber) *errorNumber = number;
            *error = Errno(number);
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

bool CBlockDevice::WriteAt(uint64_t offset, const void* buffer, uint32_t count, std::string* error)
{
    uint32_t done = 0;
    while (done < count) {
        const ssize_t put = ::pwrite(m_fd, static_cast<const uint8_t*>(buffer) + done, count - done,
                                     static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            *error = Errno(put < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<uint32_t>(put);
    }
    return true;
}

bool CBlockDevice::Flush(std::string* error)
{
    if (::fsync(m_fd) == 0) return true;
    *error = Errno(errno);
    return false;
}

CAlignedBuffer::CAlignedBuffer(size_t bytes) : m_size(bytes)
{
    void* memory = nullptr;
    if (::posix_memalign(&memory, CBlockDevice::kBufferAlignment, bytes == 0 ? 1 : bytes) != 0)
        throw std::bad_alloc();
    m_data = static_cast<uint8_t*>(memory);
}

CAlignedBuffer::~CAlignedBuffer()
{
    std::free(m_data);
}

uint64_t FreeBytesAt(const std::string& folder)
{
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool MayWriteDisks()
{
    return ::geteuid() == 0;
}

}  // namespace platform
