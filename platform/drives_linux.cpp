#include "platform/drives_linux.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

namespace {

// exFAT and NTFS sticks reach Linux through FUSE drivers, which the mount table names only
// "fuseblk". Their boot sector says which: the OEM name at bytes 3 to 10 is "EXFAT   " or
// "NTFS    ". Reading it needs the right to read the device (root, or its group); otherwise,
// and for any other name, "" (the caller keeps "fuseblk").
std::string FuseBlockFileSystem(const std::string& source)
{
    if (source.rfind("/dev/", 0) != 0) return {};
    // O_NONBLOCK: a device node is never a FIFO here, but the open must not wait if it were.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    char sector[11] = {};
    const bool read = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
                      ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
    ::close(fd);
    if (!read) return {};
    const std::string_view oemName(sector + 3, 8);
    if (oemName == "EXFAT   ") return "exfat";
    if (oemName == "NTFS    ") return "ntfs";
    return {};
}

// The kernel writes space, tab, newline and backslash in paths as \040, \011, \012, \134.
std::string Unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// udev writes a space, a '/' and other unsafe bytes of a label in its link names as \xNN.
std::string UnescapeUdev(std::string_view name)
{
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) &&
            hex(name[i + 3])) {
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// One line of mountinfo: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE
// SOURCE SUPEROPTIONS". False for a line that does not have that shape.
bool ParseLine(const std::string& line, MountEntry* entry)
{
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 3)
        return false;
    if (std::sscanf(fields[0].c_str(), "%u", &entry->id) != 1 ||
        std::sscanf(fields[2].c_str(), "%u:%u", &entry->major, &entry->minor) != 2)
        return false;
    entry->root = Unescape(fields[3]);
    entry->mountPoint = Unescape(fields[4]);
    entry->fsType = dash[1];
    entry->source = Unescape(dash[2]);
    return true;
}

// path is dir itself or lies below it.
bool IsUnder(const std::string& path, const std::string& dir)
{
    return path == dir || dir == "/" ||
           (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
            path[dir.size()] == '/');
}

bool IsNetworkFs(const std::string& type)
{
    static const std::set<std::string> kTypes = {
        "nfs",   "nfs4",       "cifs",  "smb3",        "smbfs",
        "ncpfs", "afs",        "ceph",  "glusterfs",   "fuse.glusterfs",
        "sshfs", "fuse.sshfs", "davfs", "fuse.rclone", "fuse.s3fs",
    };
    return kTypes.count(type) != 0;
}

bool IsRamFs(const std::string& type)
{
    return type == "tmpfs" || type == "ramfs";
}

// Filesystems that never hold user files. squashfs is a read-only image (snaps, live
// systems): nothing could be written to it.
bool IsSystemFs(const std::string& type)
{
    static const std::set<std::string> kTypes = {
        "proc",       "sysfs",    "cgroup",    "cgroup2",     "devpts", "devtmpfs",
        "tracefs",    "debugfs",  "mqueue",    "securityfs",  "pstore", "bpf",
        "hugetlbfs",  "configfs", "fusectl",   "binfmt_misc", "autofs", "efivarfs",
        "rpc_pipefs", "nsfs",     "selinuxfs", "squashfs",
    };
    return kTypes.count(type) != 0;
}

bool IsBlockBacked(const MountEntry& m)
{
    // btrfs reports an anonymous 0:N device: its source still names the block device.
    return m.major != 0 || m.source.rfind("/dev/", 0) == 0;
}

bool IsDriveMount(const MountEntry& m)
{
    if (m.mountPoint == "/") return true;
    // Memory holds nothing a capacity test could check, wherever it is mounted.
    if (IsSystemFs(m.fsType) || IsRamFs(m.fsType)) return false;
    const std::string& mp = m.mountPoint;
    if (IsUnder(mp, "/proc") || IsUnder(mp, "/sys") || IsUnder(mp, "/dev")) return false;
    if (IsUnder(mp, "/run") && !IsUnder(mp, "/run/media")) return false;
    if (IsUnder(mp, "/boot") || mp == "/efi") return false;
    if (IsNetworkFs(m.fsType) || IsBlockBacked(m)) return true;
    return IsUnder(mp, "/media") || IsUnder(mp, "/run/media") || IsUnder(mp, "/mnt");
}

std::string ReadFirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The type of the disk whose sysfs directory (a disk or one of its partitions, symlinks
// resolved) is dir. Device-mapper and md volumes (an encrypted stick) take the type of the
// disks under them. sysRoot is canonical.
unsigned DiskType(fs::path dir, const fs::path& sysRoot, int depth)
{
    std::error_code ec;
    if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
    const std::string name = dir.filename().string();
    if (name.rfind("sr", 0) == 0) return DRIVE_CDROM;
    if (ReadFirstLine(dir / "removable") == "1") return DRIVE_REMOVABLE;
    // Built-in SD readers and some USB card readers say removable = 0: the bus tells. An SD
    // card's disk is mmcblkN, so its path has "/mmc" whatever host it hangs from.
    // Built with append: g++ 12 at -O3 warns falsely (-Wrestrict) on "/" + std::string&&.
    std::string rel = "/";
    rel += dir.lexically_relative(sysRoot).string();
    if (rel.find("/usb") != std::string::npos || rel.find("/mmc") != std::string::npos)
        return DRIVE_REMOVABLE;
    if (depth < 4) {
        for (const auto& slave : fs::directory_iterator(dir / "slaves", ec)) {
            const fs::path under = fs::canonical(slave.path(), ec);
            if (!ec && DiskType(under, sysRoot, depth + 1) == DRIVE_REMOVABLE)
                return DRIVE_REMOVABLE;
        }
    }
    return DRIVE_FIXED;
}

unsigned MountType(const MountEntry& m, const std::string& sysRoot)
{
    if (IsNetworkFs(m.fsType)) return DRIVE_REMOTE;
    if (IsRamFs(m.fsType)) return DRIVE_RAMDISK;
    if (m.major == 11) return DRIVE_CDROM;  // SCSI CD-ROM, whether or not sysfs is there
    std::error_code ec;
    const fs::path sys = fs::canonical(sysRoot, ec);
    if (ec) return DRIVE_FIXED;
    fs::path dir;
    if (m.major != 0) {
        dir = fs::canonical(
            sys / "dev/block" / (std::to_string(m.major) + ":" + std::to_string(m.minor)), ec);
    }
    if (dir.empty() && m.source.rfind("/dev/", 0) == 0) {
        // /dev/mapper/x and /dev/disk/by-*/ are links to the kernel's name (dm-0, sdb1).
        fs::path dev = fs::canonical(m.source, ec);
        if (ec) dev = m.source;
        dir = fs::canonical(sys / "class/block" / dev.filename(), ec);
    }
    if (dir.empty()) return DRIVE_FIXED;
    return DiskType(dir, sys, 0);
}

// The kernel's name of the device a mount's source names (/dev/mapper/x and by-uuid links lead
// to it); empty for a source that is no device.
fs::path SourceDevice(const std::string& source)
{
    if (source.rfind("/dev/", 0) != 0) return {};
    std::error_code ec;
    fs::path device = fs::canonical(source, ec);
    if (ec) device = fs::path(source).lexically_normal();
    return device;
}

// The name of the link in `dir` that leads to `device`, as udev wrote it; empty when none does.
std::string LinkTo(const std::string& dir, const fs::path& device)
{
    std::error_code ec;
    for (const auto& link : fs::directory_iterator(dir, ec)) {
        const fs::path target = fs::read_symlink(link.path(), ec);
        if (ec) continue;
        if ((link.path().parent_path() / target).lexically_normal() == device)
            return link.path().filename().string();
    }
    return {};
}

// The UUID in the superblock of the filesystem on `device`, read only; empty when the device
// cannot be opened (no right to) or holds no filesystem with one.
std::string ProbeUuid(const fs::path& device)
{
    blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
    if (probe == nullptr) return {};
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    std::string uuid;
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 &&
        blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr) {
        uuid = value;
    }
    blkid_free_probe(probe);
    return uuid;
}

}  // namespace

std::vector<MountEntry> ReadMountTable(const std::string& path)
{
    std::vector<MountEntry> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        MountEntry entry;
        if (ParseLine(line, &entry)) entries.push_back(std::move(entry));
    }
    return entries;
}

const MountEntry* MountOf(const std::vector<MountEntry>& entries, const std::string& path)
{
    const MountEntry* best = nullptr;
    for (const MountEntry& m : entries) {
        if (IsUnder(path, m.mountPoint) &&
            (!best || m.mountPoint.size() >= best->mountPoint.size()))
            best = &m;
    }
    return best;
}

std::vector<std::string> SystemPaths()
{
    std::vector<std::string> paths = {"/", "/usr", "/home", "/var"};
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') paths.push_back(home);
    // /home may be a link (to /var/home on some systems): what counts is where it leads.
    for (std::string& path : paths) {
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (!ec) path = real.string();
    }
    return paths;
}

CLinuxDriveSystem::CLinuxDriveSystem(std::string mountinfoPath, std::string sysRoot,
                                     std::string labelDir, std::string uuidDir,
                                     std::vector<std::string> systemPaths)
    : m_mountinfoPath(std::move(mountinfoPath)),
      m_sysRoot(std::move(sysRoot)),
      m_labelDir(std::move(labelDir)),
      m_uuidDir(std::move(uuidDir)),
      m_systemPaths(std::move(systemPaths))
{}

uint32_t CLinuxDriveSystem::GetLogicalDrives()
{
    std::vector<MountEntry> entries = ReadMountTable(m_mountinfoPath);
    // The filesystems (MAJ:MIN, whatever subtree or subvolume is mounted) the system lives on.
    std::set<std::pair<unsigned, unsigned>> systemDevices;
    for (const std::string& path : m_systemPaths) {
        if (const MountEntry* m = MountOf(entries, path))
            systemDevices.insert({m->major, m->minor});
    }

    // A later mount on the same mount point hides the earlier one.
    std::vector<MountEntry> visible;
    for (size_t i = 0; i < entries.size(); ++i) {
        const bool hidden = std::any_of(
            entries.begin() + i + 1, entries.end(),
            [&](const MountEntry& later) { return later.mountPoint == entries[i].mountPoint; });
        if (!hidden && IsDriveMount(entries[i])) visible.push_back(std::move(entries[i]));
    }
    // The root claims its tree before any bind mount of it can.
    std::stable_partition(visible.begin(), visible.end(),
                          [](const MountEntry& m) { return m.mountPoint == "/"; });

    std::vector<std::pair<std::string, const MountEntry*>> found;  // key, first mount
    for (const MountEntry& m : visible) {
        std::string key = std::to_string(m.major) + ":" + std::to_string(m.minor) + " " + m.root;
        const bool seen =
            std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.first == key; });
        if (!seen) found.emplace_back(std::move(key), &m);
    }

    // Drives that left give their letters back; those that stay keep them.
    for (auto& slot : m_drives) {
        if (!slot) continue;
        const auto it = std::find_if(found.begin(), found.end(),
                                     [&](const auto& f) { return f.first == slot->key; });
        if (it == found.end()) {
            if (!slot->identity.empty()) {
                m_lettersOfGone[slot->identity] = static_cast<size_t>(&slot - m_drives.data());
            }
            slot.reset();
            continue;
        }
        const MountEntry& m = *it->second;
        found.erase(it);
        slot->mountPoint = m.mountPoint;
        slot->system = systemDevices.count({m.major, m.minor}) != 0;
        // Mounted anew: another card in the same reader, or the same one reformatted. Its
        // device number, type and identity are the new filesystem's, not the last one's.
        if (m.id != slot->mountId && !Describe(m, &*slot)) slot.reset();
    }

    std::vector<Drive> unlettered;
    for (const auto& [key, m] : found) {
        Drive drive;
        if (!Describe(*m, &drive)) continue;
        drive.key = key;
        drive.mountPoint = m->mountPoint;
        drive.system = systemDevices.count({m->major, m->minor}) != 0;

        size_t letter = 2;  // C:, for the root only
        if (m->mountPoint != "/") {
            letter = 3;
            while (letter < m_drives.size() && m_drives[letter]) ++letter;
            // A removable drive's identity is read as it comes, so that it can get its letter
            // back after a replug; another drive's only when some drive that left may be it.
            if (drive.type == DRIVE_REMOVABLE || !m_lettersOfGone.empty()) {
                const auto gone = m_lettersOfGone.find(IdentityOf(drive));
                if (gone != m_lettersOfGone.end() && !m_drives[gone->second]) {
                    letter = gone->second;
                }
            }
        }
        if (letter == m_drives.size() && drive.type == DRIVE_REMOVABLE) {
            // No letter free: a removable drive takes the highest one a drive of another kind
            // holds, so a stick is listed however many disks, shares and containers are
            // mounted. C: stays the root's.
            for (size_t i = m_drives.size() - 1; i > 2 && letter == m_drives.size(); --i) {
                if (m_drives[i]->type != DRIVE_REMOVABLE) {
                    letter = i;
                    unlettered.push_back(std::move(*m_drives[i]));
                    m_drives[i].reset();
                }
            }
        }
        if (letter >= m_drives.size() || m_drives[letter]) {
            unlettered.push_back(std::move(drive));
            continue;
        }
        m_drives[letter] = std::move(drive);
    }
    ReportUnlettered(unlettered);

    uint32_t mask = 0;
    for (size_t i = 0; i < m_drives.size(); ++i)
        if (m_drives[i]) mask |= 1u << i;
    return mask;
}

bool CLinuxDriveSystem::Describe(const MountEntry& m, Drive* drive) const
{
    struct stat st {};
    const bool statable = !IsNetworkFs(m.fsType) && ::stat(m.mountPoint.c_str(), &st) == 0;
    // A file bind-mounted over a file (containers get /etc/hosts so) is no drive root.
    if (statable && !S_ISDIR(st.st_mode)) return false;
    drive->type = MountType(m, m_sysRoot);
    drive->fsType = m.fsType;
    drive->source = m.source;
    drive->root = m.root;
    // stat gives btrfs subvolumes their own st_dev, unlike the table's MAJ:MIN.
    drive->deviceId = statable ? st.st_dev : makedev(m.major, m.minor);
    drive->identity.clear();
    drive->mountId = m.id;
    return true;
}

void CLinuxDriveSystem::ReportUnlettered(const std::vector<Drive>& unlettered)
{
    std::set<std::string> keys;
    for (const Drive& drive : unlettered) {
        keys.insert(drive.key);
        // Once per drive: the table is read again at every mount anywhere on the machine.
        if (m_unlettered.count(drive.key) == 0) {
            std::fprintf(stderr, "tallyvane: no drive letter is left for %s (D: to Z: are taken)\n",
                         drive.mountPoint.c_str());
        }
    }
    m_unlettered = std::move(keys);
}

const CLinuxDriveSystem::Drive* CLinuxDriveSystem::Find(const std::string& path) const
{
    const int index = DriveIndex(path);
    if (index < 0 || !m_drives[index]) return nullptr;
    return &*m_drives[index];
}

unsigned CLinuxDriveSystem::GetDriveType(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->type : DRIVE_NO_ROOT_DIR;
}

bool CLinuxDriveSystem::GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                                           uint64_t* totalBytes, uint64_t* totalFree,
                                           std::string* reason)
{
    uint64_t figures[3] = {0, 0, 0};
    std::string why;
    const Drive* drive = Find(rootPath);
    struct stat st {};
    struct statvfs vfs {};
    if (!drive) {
        why = "No such drive";
    } else if (::stat(drive->mountPoint.c_str(), &st) != 0) {
        why = std::error_code(errno, std::generic_category()).message();
    } else if (st.st_dev != drive->deviceId) {
        // A drive unmounted since it was listed leaves its empty mount-point folder behind,
        // on another filesystem: its figures are not the drive's.
        why = "The drive is no longer mounted there";
    } else if (::statvfs(drive->mountPoint.c_str(), &vfs) != 0) {
        why = std::error_code(errno, std::generic_category()).message();
    } else {
        // Block counts are in f_frsize units, not f_bsize.
        figures[0] = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        figures[1] = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        figures[2] = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    }
    if (freeToCaller) *freeToCaller = figures[0];
    if (totalBytes) *totalBytes = figures[1];
    if (totalFree) *totalFree = figures[2];
    if (reason) *reason = why;
    return why.empty();
}

std::string CLinuxDriveSystem::MapPath(const std::string& drivePath)
{
    const Drive* drive = Find(drivePath);
    if (!drive) return {};
    std::string name = drivePath.substr(3);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty()) return drive->mountPoint;
    return drive->mountPoint == "/" ? "/" + name : drive->mountPoint + "/" + name;
}

std::string CLinuxDriveSystem::MountPoint(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->mountPoint : std::string();
}

uint64_t CLinuxDriveSystem::DeviceId(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->deviceId : 0;
}

std::string CLinuxDriveSystem::VolumeLabel(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? LabelOf(drive->source) : std::string();
}

std::string CLinuxDriveSystem::LabelOf(const std::string& source) const
{
    // Reading the label from the device itself would need read access to it; udev's links
    // are readable by everyone.
    const fs::path device = SourceDevice(source);
    return device.empty() ? std::string() : UnescapeUdev(LinkTo(m_labelDir, device));
}

std::string CLinuxDriveSystem::VolumeIdentity(const std::string& rootPath)
{
    const Drive* found = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    if (!found) return {};
    return IdentityOf(*m_drives[static_cast<size_t>(DriveIndex(rootPath))]);
}

std::string CLinuxDriveSystem::IdentityOf(Drive& drive)
{
    if (!drive.identity.empty()) return drive.identity;
    // Only what is mounted there now: the folder a drive unmounted since the last reading
    // leaves behind is on another filesystem.
    struct stat st {};
    if (::stat(drive.mountPoint.c_str(), &st) != 0 || st.st_dev != drive.deviceId) return {};
    const fs::path device = SourceDevice(drive.source);
    std::string uuid;
    if (!device.empty()) {
        uuid = UnescapeUdev(LinkTo(m_uuidDir, device));
        if (uuid.empty()) uuid = ProbeUuid(device);
    }
    if (!uuid.empty()) {
        drive.identity = "uuid " + uuid + " " + drive.root;
    } else {
        // Weaker: two sticks of one make can look alike. The size is the filesystem's, which
        // no replug changes.
        struct statvfs vfs {};
        if (::statvfs(drive.mountPoint.c_str(), &vfs) != 0) return {};
        drive.identity = drive.fsType + " label \"" + LabelOf(drive.source) + "\" size " +
                         std::to_string(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize) + " " +
                         drive.root;
        // A share's name does not change as a device's may.
        if (device.empty()) drive.identity += " source " + drive.source;
    }
    return drive.identity;
}

std::string CLinuxDriveSystem::FileSystemType(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    if (!drive) return {};
    if (drive->fsType == "fuseblk") {
        const std::string real = FuseBlockFileSystem(drive->source);
        if (!real.empty()) return real;
    }
    return drive->fsType;
}

bool CLinuxDriveSystem::IsSystemDrive(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive && drive->system;
}

std::unique_ptr<IDriveSystem> CreateSystemDriveSystem()
{
    return std::make_unique<CLinuxDriveSystem>();
}

}  // namespace platform
