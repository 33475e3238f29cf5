#include "platform/drives_linux.h"
#include "tests/support/prerequisite.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::CLinuxDriveSystem;
using testsupport::CTempFolder;

namespace {

// Bits of the drive mask.
constexpr uint32_t Bit(char letter)
{
    return 1u << (letter - 'A');
}

// A temp dir with a mount table file and a fake /sys holding the disks of a laptop, laid out
// as the kernel does: /sys/dev/block/MAJ:MIN and /sys/class/block/NAME are relative links
// into /sys/devices, a partition is a subdirectory of its disk with a "partition" file.
class DrivesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_sysFolder = std::make_unique<CTempFolder>();
        s_sys = s_sysFolder->Path();

        const std::string xhci = "devices/pci0000:00/0000:00:14.0/usb2/";
        AddDisk("devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "259:0", "0");
        AddPartition("nvme0n1p1", "259:1");
        AddPartition("nvme0n1p2", "259:2");
        AddPartition("nvme0n1p3", "259:3");
        AddDisk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0",
                "0");
        AddPartition("sda1", "8:1");
        // A USB stick that says it is removable.
        AddDisk(xhci + "2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "8:16", "1");
        AddPartition("sdb1", "8:17");
        // A USB card reader holding a card formatted without a partition table; it says 0.
        AddDisk(xhci + "2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "8:32", "0");
        // A USB stick under LUKS: dm-0 sits on sdd1.
        AddDisk(xhci + "2-3/2-3:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "8:48", "0");
        AddPartition("sdd1", "8:49");
        // A hot-swap bay on SATA: only the flag says removable.
        AddDisk("devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sde", "8:64",
                "1");
        AddPartition("sde1", "8:65");
        // The built-in SD slot: removable = 0, but on the MMC bus.
        AddDisk(
            "devices/pci0000:00/0000:00:1c.0/0000:3b:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0",
            "179:0", "0");
        AddPartition("mmcblk0p1", "179:1");
        AddDisk("devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "11:0",
                "1");
        AddDisk("devices/virtual/block/loop0", "7:0", "0");
        AddDisk("devices/virtual/block/dm-0", "253:0", "0");
        AddSlave("dm-0",
                 "pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0/host8/target8:0:0/8:0:0:0/"
                 "block/sdd/sdd1");
        // LVM on the NVMe disk.
        AddDisk("devices/virtual/block/dm-1", "253:1", "0");
        AddSlave("dm-1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p3");
    }
    static void TearDownTestSuite() { s_sysFolder.reset(); }

    // devPath is relative to /sys; the disk's name is its last component.
    static void AddDisk(const std::string& devPath, const std::string& majMin,
                        const char* removable)
    {
        s_disk = devPath;
        fs::create_directories(s_sys + "/" + devPath);
        std::ofstream(s_sys + "/" + devPath + "/removable") << removable << "\n";
        Link(devPath, majMin);
    }
    static void AddPartition(const std::string& name, const std::string& majMin)
    {
        const std::string devPath = s_disk + "/" + name;
        fs::create_directories(s_sys + "/" + devPath);
        std::ofstream(s_sys + "/" + devPath + "/partition") << name.back() << "\n";
        Link(devPath, majMin);
    }
    static void Link(const std::string& devPath, const std::string& majMin)
    {
        fs::create_directories(s_sys + "/dev/block");
        fs::create_directories(s_sys + "/class/block");
        fs::create_directory_symlink("../../" + devPath, s_sys + "/dev/block/" + majMin);
        fs::create_directory_symlink(
            "../../" + devPath, s_sys + "/class/block/" + fs::path(devPath).filename().string());
    }
    // The volume /sys/devices/virtual/block/NAME sits on under, given relative to /sys/devices.
    static void AddSlave(const std::string& name, const std::string& under)
    {
        const std::string slaves = s_sys + "/devices/virtual/block/" + name + "/slaves";
        fs::create_directories(slaves);
        fs::create_directory_symlink("../../../../" + under,
                                     slaves + "/" + fs::path(under).filename().string());
    }

    void WriteTable(const std::vector<std::string>& lines)
    {
        std::ofstream out(m_table);
        for (const auto& line : lines) out << line << "\n";
    }

    static inline std::unique_ptr<CTempFolder> s_sysFolder;
    static inline std::string s_sys;   // the fake /sys, shared by the suite
    static inline std::string s_disk;  // the disk AddPartition adds to
    CTempFolder m_folder;
    std::string m_dir = m_folder.Path();
    std::string m_table = m_dir + "/mountinfo";
};

const std::string kRoot = "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw";

// A mount line with the fields that matter; the others as the kernel writes them.
std::string Line(const std::string& majMin, const std::string& root, const std::string& mountPoint,
                 const std::string& type, const std::string& source)
{
    return "100 29 " + majMin + " " + root + " " + mountPoint + " rw,relatime shared:7 - " + type +
           " " + source + " rw";
}

struct MountCase {
    const char* what;
    std::string line;
    unsigned type;  // DRIVE_NO_ROOT_DIR: not a drive
};

TEST_F(DrivesTest, WhichMountsAreDrivesAndOfWhatType)
{
    using namespace platform;
    const MountCase cases[] = {
        {"USB stick, removable flag", Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"),
         DRIVE_REMOVABLE},
        {"USB card reader, flag 0, no partition table",
         Line("8:32", "/", "/run/media/ana/CARD", "exfat", "/dev/sdc"), DRIVE_REMOVABLE},
        {"built-in SD slot, flag 0", Line("179:1", "/", "/media/ana/SD", "vfat", "/dev/mmcblk0p1"),
         DRIVE_REMOVABLE},
        {"SATA bay, flag only", Line("8:65", "/", "/srv/bay", "ext4", "/dev/sde1"),
         DRIVE_REMOVABLE},
        {"NTFS stick through FUSE", Line("8:17", "/", "/media/ana/WIN", "fuseblk", "/dev/sdb1"),
         DRIVE_REMOVABLE},
        {"btrfs stick, anonymous device number",
         Line("0:45", "/", "/media/ana/BTR", "btrfs", "/dev/sdb1"), DRIVE_REMOVABLE},
        {"LUKS volume on a USB stick",
         Line("253:0", "/", "/media/ana/SECRET", "ext4", "/dev/mapper/luks-8a1f"), DRIVE_REMOVABLE},
        {"LVM volume on the NVMe disk", Line("253:1", "/", "/home", "ext4", "/dev/mapper/vg-home"),
         DRIVE_FIXED},
        {"SATA disk anywhere", Line("8:1", "/", "/data", "xfs", "/dev/sda1"), DRIVE_FIXED},
        {"loop device backed by a file", Line("7:0", "/", "/mnt/image", "ext4", "/dev/loop0"),
         DRIVE_FIXED},
        {"device unknown to sysfs", Line("8:99", "/", "/media/ana/X", "ext4", "/dev/sdz1"),
         DRIVE_FIXED},
        {"DVD", Line("11:0", "/", "/media/ana/DVD", "iso9660", "/dev/sr0"), DRIVE_CDROM},
        {"NFS", Line("0:43", "/", "/home/ana/nas", "nfs4", "nas:/export"), DRIVE_REMOTE},
        {"SMB", Line("0:44", "/", "/srv/share", "cifs", "//server/share"), DRIVE_REMOTE},
        {"sshfs", Line("0:46", "/", "/home/ana/remote", "fuse.sshfs", "ana@host:"), DRIVE_REMOTE},
        {"tmpfs under /mnt", Line("0:47", "/", "/mnt/ram", "tmpfs", "tmpfs"), DRIVE_NO_ROOT_DIR},
        {"ramfs under /mnt", Line("0:48", "/", "/mnt/ram", "ramfs", "ramfs"), DRIVE_NO_ROOT_DIR},
        {"tmpfs under /media", Line("0:49", "/", "/media/ana/RAM", "tmpfs", "tmpfs"),
         DRIVE_NO_ROOT_DIR},
        {"ramfs under /run/media", Line("0:51", "/", "/run/media/ana/RAM", "ramfs", "none"),
         DRIVE_NO_ROOT_DIR},
        {"proc", Line("0:21", "/", "/proc", "proc", "proc"), DRIVE_NO_ROOT_DIR},
        {"sysfs", Line("0:22", "/", "/sys", "sysfs", "sysfs"), DRIVE_NO_ROOT_DIR},
        {"cgroup2", Line("0:27", "/", "/sys/fs/cgroup", "cgroup2", "cgroup2"), DRIVE_NO_ROOT_DIR},
        {"devpts", Line("0:23", "/", "/dev/pts", "devpts", "devpts"), DRIVE_NO_ROOT_DIR},
        {"tmpfs /dev/shm", Line("0:25", "/", "/dev/shm", "tmpfs", "tmpfs"), DRIVE_NO_ROOT_DIR},
        {"tmpfs /run", Line("0:24", "/", "/run", "tmpfs", "tmpfs"), DRIVE_NO_ROOT_DIR},
        {"tmpfs /tmp", Line("0:36", "/", "/tmp", "tmpfs", "tmpfs"), DRIVE_NO_ROOT_DIR},
        {"tracefs", Line("0:12", "/", "/sys/kernel/tracing", "tracefs", "tracefs"),
         DRIVE_NO_ROOT_DIR},
        {"mqueue", Line("0:20", "/", "/dev/mqueue", "mqueue", "mqueue"), DRIVE_NO_ROOT_DIR},
        {"autofs trigger under /mnt", Line("0:31", "/", "/mnt/auto", "autofs", "systemd-1"),
         DRIVE_NO_ROOT_DIR},
        {"snap image", Line("7:1", "/", "/snap/core22/1122", "squashfs", "/dev/loop1"),
         DRIVE_NO_ROOT_DIR},
        {"EFI partition", Line("259:1", "/", "/boot/efi", "vfat", "/dev/nvme0n1p1"),
         DRIVE_NO_ROOT_DIR},
        {"boot partition", Line("8:1", "/", "/boot", "ext4", "/dev/sda1"), DRIVE_NO_ROOT_DIR},
        {"desktop's FUSE file view",
         Line("0:41", "/", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"),
         DRIVE_NO_ROOT_DIR},
        {"container layer",
         Line("0:50", "/", "/var/lib/docker/overlay2/5d1c/merged", "overlay", "overlay"),
         DRIVE_NO_ROOT_DIR},
    };
    for (const MountCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTable({kRoot, c.line});
        CLinuxDriveSystem drives(m_table, s_sys);
        const uint32_t mask = drives.GetLogicalDrives();
        EXPECT_EQ(mask, c.type == DRIVE_NO_ROOT_DIR ? Bit('C') : Bit('C') | Bit('D'));
        EXPECT_EQ(drives.GetDriveType("D:\\"), c.type);
        EXPECT_EQ(drives.GetDriveType("C:\\"), DRIVE_FIXED);
    }
}

TEST_F(DrivesTest, LaptopTable)
{
    fs::copy_file(TV_TEST_DATA_DIR "/drives/laptop.mountinfo", m_table);
    CLinuxDriveSystem drives(m_table, s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(),
              Bit('C') | Bit('D') | Bit('E') | Bit('F') | Bit('G') | Bit('H'));
    EXPECT_EQ(drives.MountPoint("C:\\"), "/");
    EXPECT_EQ(drives.MountPoint("D:\\"), "/home");
    EXPECT_EQ(drives.MountPoint("E:\\"), "/mnt/nas");
    EXPECT_EQ(drives.MountPoint("F:\\"), "/media/ana/STICK 128G");  // bound again at ~/stick
    EXPECT_EQ(drives.MountPoint("G:\\"), "/media/ana/SDCARD");
    EXPECT_EQ(drives.MountPoint("H:\\"), "/media/ana/DVD");
    EXPECT_EQ(drives.GetDriveType("D:\\"), platform::DRIVE_FIXED);
    EXPECT_EQ(drives.GetDriveType("E:\\"), platform::DRIVE_REMOTE);
    EXPECT_EQ(drives.GetDriveType("F:\\"), platform::DRIVE_REMOVABLE);
    EXPECT_EQ(drives.GetDriveType("G:\\"), platform::DRIVE_REMOVABLE);
    EXPECT_EQ(drives.GetDriveType("H:\\"), platform::DRIVE_CDROM);
}

// The drives that hold the running system: the filesystems of the system's paths, whichever
// subtree or subvolume of them is mounted where, and nothing else.
TEST_F(DrivesTest, SystemDrivesAreTheFilesystemsOfTheSystemsPaths)
{
    fs::copy_file(TV_TEST_DATA_DIR "/drives/laptop.mountinfo", m_table);
    struct SystemCase {
        const char* what;
        std::vector<std::string> systemPaths;
        uint32_t system;  // the letters that are system drives
    };
    const SystemCase cases[] = {
        // C: / and D: /home (the home folder is on it); the stick, also bound under the home
        // folder, the card, the share and the DVD are not.
        {"a laptop", {"/", "/usr", "/home", "/var", "/home/ana"}, Bit('C') | Bit('D')},
        {"a home folder on the stick", {"/", "/media/ana/STICK 128G/ana"}, Bit('C') | Bit('F')},
        {"a home folder on the share", {"/", "/mnt/nas/ana"}, Bit('C') | Bit('E')},
        // The bind mount of the stick at ~/stick is the stick, whichever of its mounts is named.
        {"a home folder inside the stick's second mount",
         {"/", "/home/ana/stick/ana"},
         Bit('C') | Bit('F')},
        {"no system paths", {}, 0},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.what);
        CLinuxDriveSystem drives(m_table, s_sys, "/dev/disk/by-label", "/dev/disk/by-uuid",
                                 c.systemPaths);
        const uint32_t logical = drives.GetLogicalDrives();
        uint32_t system = 0;
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            if (drives.IsSystemDrive(std::string(1, letter) + ":\\")) system |= Bit(letter);
        }
        EXPECT_EQ(system, c.system);
        EXPECT_EQ(system & ~logical, 0u) << "only listed drives";
    }
}

// btrfs mounts its subvolumes under one MAJ:MIN: /home in a subvolume of the root's
// filesystem is on the system disk as well; a second disk mounted at /var holds the system
// too; a data disk does not.
TEST_F(DrivesTest, SubvolumesOfTheRootFilesystemAreTheSystemDisk)
{
    WriteTable({
        "29 1 0:32 /@ / rw,relatime shared:1 - btrfs /dev/nvme0n1p2 rw,subvol=/@",
        "30 29 0:32 /@home /home rw,relatime shared:2 - btrfs /dev/nvme0n1p2 rw,subvol=/@home",
        Line("8:1", "/", "/var", "ext4", "/dev/sda1"),
        Line("259:3", "/", "/srv/data", "xfs", "/dev/nvme0n1p3"),
        Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"),
    });
    CLinuxDriveSystem drives(m_table, s_sys, "/dev/disk/by-label", "/dev/disk/by-uuid",
                             {"/", "/usr", "/home", "/var"});
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E') | Bit('F') | Bit('G'));
    EXPECT_TRUE(drives.IsSystemDrive("C:\\"));
    EXPECT_EQ(drives.MountPoint("D:\\"), "/home");
    EXPECT_TRUE(drives.IsSystemDrive("D:\\"));
    EXPECT_EQ(drives.MountPoint("E:\\"), "/var");
    EXPECT_TRUE(drives.IsSystemDrive("E:\\"));
    EXPECT_FALSE(drives.IsSystemDrive("F:\\"));   // /srv/data
    EXPECT_FALSE(drives.IsSystemDrive("G:\\"));   // the stick
    EXPECT_FALSE(drives.IsSystemDrive("H:\\"));   // no such drive
    EXPECT_FALSE(drives.IsSystemDrive("C:\\x"));  // not a root
}

TEST_F(DrivesTest, LettersStayWhileMountedAndFreedOnesAreReused)
{
    const std::string stick = Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1");
    const std::string reader = Line("8:32", "/", "/media/ana/READER", "exfat", "/dev/sdc");
    const std::string nas = Line("0:43", "/", "/mnt/nas", "nfs4", "nas:/export");
    const std::string sd = Line("179:1", "/", "/media/ana/SD", "vfat", "/dev/mmcblk0p1");
    const std::string dvd = Line("11:0", "/", "/media/ana/DVD", "iso9660", "/dev/sr0");
    CLinuxDriveSystem drives(m_table, s_sys);

    WriteTable({kRoot, stick, reader, nas});
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E') | Bit('F'));

    // The stick leaves: the others keep their letters, D: is free.
    WriteTable({kRoot, reader, nas});
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('E') | Bit('F'));
    EXPECT_EQ(drives.MountPoint("D:\\"), "");
    EXPECT_EQ(drives.MountPoint("E:\\"), "/media/ana/READER");
    EXPECT_EQ(drives.MountPoint("F:\\"), "/mnt/nas");

    // Newcomers take the lowest free letter, in table order, even when listed first.
    WriteTable({kRoot, sd, dvd, reader, nas});
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E') | Bit('F') | Bit('G'));
    EXPECT_EQ(drives.MountPoint("D:\\"), "/media/ana/SD");
    EXPECT_EQ(drives.MountPoint("E:\\"), "/media/ana/READER");
    EXPECT_EQ(drives.MountPoint("G:\\"), "/media/ana/DVD");
    EXPECT_EQ(drives.GetDriveType("G:\\"), platform::DRIVE_CDROM);

    // The stick comes back and is a new drive.
    WriteTable({kRoot, sd, dvd, reader, nas, stick});
    EXPECT_EQ(drives.GetLogicalDrives() & Bit('H'), Bit('H'));
    EXPECT_EQ(drives.MountPoint("H:\\"), "/media/ana/STICK");
}

// A drive known by its identity gets its letter back when it returns, whatever device and
// mount point it comes back with, as long as no other drive took that letter meanwhile.
TEST_F(DrivesTest, AReturningDriveGetsItsLetterBackWhenItIsFree)
{
    const std::string stickDir = m_dir + "/stick";
    const std::string cardDir = m_dir + "/card";
    const std::string stickAgainDir = m_dir + "/stick-again";
    for (const std::string& dir : {stickDir, cardDir, stickAgainDir}) fs::create_directory(dir);
    const std::string uuids = m_dir + "/by-uuid";
    fs::create_directories(uuids);
    fs::create_symlink("/dev/sdb1", uuids + "/1234-ABCD");  // the stick
    fs::create_symlink("/dev/sdc", uuids + "/5678-EF01");   // the card in its reader
    const std::string stick = Line("8:17", "/", stickDir, "vfat", "/dev/sdb1");
    const std::string card = Line("8:32", "/", cardDir, "exfat", "/dev/sdc");
    const std::string nas = Line("0:43", "/", "/mnt/nas", "nfs4", "nas:/export");
    CLinuxDriveSystem drives(m_table, s_sys, m_dir + "/by-label", uuids);

    WriteTable({kRoot, stick, card});
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E'));
    ASSERT_EQ(drives.VolumeIdentity("D:\\"), "uuid 1234-ABCD /");
    ASSERT_EQ(drives.VolumeIdentity("E:\\"), "uuid 5678-EF01 /");

    struct Step {
        const char* what;
        std::vector<std::string> table;
        std::vector<std::pair<const char*, std::string>> letters;  // root, mount point
    };
    // The stick again, on another device (the kernel named it sdd1) and at another folder.
    fs::remove(uuids + "/1234-ABCD");
    fs::create_symlink("/dev/sdd1", uuids + "/1234-ABCD");
    const std::string stickAgain = Line("8:49", "/", stickAgainDir, "vfat", "/dev/sdd1");
    const Step steps[] = {
        {"both unplugged", {kRoot}, {{"D:\\", ""}, {"E:\\", ""}}},
        {"back in the other order: each takes its own letter",
         {kRoot, card, stickAgain},
         {{"D:\\", stickAgainDir}, {"E:\\", cardDir}}},
        {"the stick unplugged again", {kRoot, card}, {{"D:\\", ""}, {"E:\\", cardDir}}},
        {"a newcomer takes the lowest free letter, D:",
         {kRoot, card, nas},
         {{"D:\\", "/mnt/nas"}, {"E:\\", cardDir}}},
        {"the stick back, D: taken: the next free one",
         {kRoot, card, nas, stickAgain},
         {{"D:\\", "/mnt/nas"}, {"E:\\", cardDir}, {"F:\\", stickAgainDir}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        WriteTable(step.table);
        drives.GetLogicalDrives();
        for (const auto& [root, mountPoint] : step.letters) {
            EXPECT_EQ(drives.MountPoint(root), mountPoint) << root;
        }
    }
}

TEST_F(DrivesTest, LettersStopAtZAndNeverUseAOrB)
{
    std::vector<std::string> lines = {kRoot};
    for (int i = 0; i < 30; ++i)
        lines.push_back(Line("0:" + std::to_string(100 + i), "/", "/mnt/nas" + std::to_string(i),
                             "nfs", "nas:/e" + std::to_string(i)));
    WriteTable(lines);
    CLinuxDriveSystem drives(m_table, s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(), 0x03FFFFFCu);  // C: to Z:
    EXPECT_EQ(drives.MountPoint("Z:\\"), "/mnt/nas22");
    // The paths the drive list forms for bits 26 to 31 name nothing.
    for (char c = 'Z' + 1; c <= 'A' + 31; ++c)
        EXPECT_EQ(drives.GetDriveType(std::string(1, c) + ":\\"), platform::DRIVE_NO_ROOT_DIR);
}

// Thirty fixed disks take D: to Z: and leave seven without a letter; a stick still gets
// one, whether it is in the same reading of the table or comes later.
TEST_F(DrivesTest, RemovableDrivesGetLettersBeforeOthers)
{
    std::vector<std::string> fixed = {kRoot};
    for (int i = 0; i < 30; ++i)
        fixed.push_back(Line("8:" + std::to_string(100 + i), "/", "/mnt/disk" + std::to_string(i),
                             "ext4", "/dev/sdx" + std::to_string(i)));
    std::vector<std::string> withStick = fixed;
    withStick.push_back(Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"));
    const auto stickLetter = [](CLinuxDriveSystem& drives) {
        for (char c = 'D'; c <= 'Z'; ++c)
            if (drives.MountPoint(std::string(1, c) + ":\\") == "/media/ana/STICK") return c;
        return '?';
    };
    const auto named = [](const std::string& err, int disk) {
        return err.find("no drive letter is left for /mnt/disk" + std::to_string(disk) + " ") !=
               std::string::npos;
    };
    const auto lines = [](const std::string& err) {
        return std::count(err.begin(), err.end(), '\n');
    };

    {
        SCOPED_TRACE("the stick in the same reading, listed last");
        WriteTable(withStick);
        CLinuxDriveSystem drives(m_table, s_sys);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drives.GetLogicalDrives(), 0x03FFFFFCu);  // C: to Z:
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stickLetter(drives), 'Z');
        EXPECT_EQ(drives.GetDriveType("Z:\\"), platform::DRIVE_REMOVABLE);
        EXPECT_EQ(drives.MountPoint("Y:\\"), "/mnt/disk21");
        EXPECT_EQ(lines(err), 8) << err;  // disks 22 to 29
        EXPECT_TRUE(named(err, 22) && named(err, 29)) << err;
    }
    {
        SCOPED_TRACE("the stick plugged in after the disks");
        WriteTable(fixed);
        CLinuxDriveSystem drives(m_table, s_sys);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drives.GetLogicalDrives(), 0x03FFFFFCu);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines(err), 7) << err;  // disks 23 to 29
        EXPECT_EQ(drives.MountPoint("Z:\\"), "/mnt/disk22");

        WriteTable(withStick);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drives.GetLogicalDrives(), 0x03FFFFFCu);
        err = testing::internal::GetCapturedStderr();
        // The disk with the highest letter gives it up, and is the only one named anew.
        EXPECT_EQ(stickLetter(drives), 'Z');
        EXPECT_EQ(drives.GetDriveType("Z:\\"), platform::DRIVE_REMOVABLE);
        EXPECT_EQ(drives.MountPoint("D:\\"), "/mnt/disk0");
        EXPECT_EQ(drives.MountPoint("Y:\\"), "/mnt/disk21");
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_TRUE(named(err, 22)) << err;

        // Another reading of the same table names nobody again.
        testing::internal::CaptureStderr();
        drives.GetLogicalDrives();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // The stick leaves: its letter goes to the first disk without one.
        WriteTable(fixed);
        testing::internal::CaptureStderr();
        drives.GetLogicalDrives();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(drives.MountPoint("Z:\\"), "/mnt/disk22");
        EXPECT_EQ(drives.GetDriveType("Z:\\"), platform::DRIVE_FIXED);
    }
}

TEST_F(DrivesTest, ATreeMountedTwiceIsOneDrive)
{
    WriteTable({
        // A bind mount of / listed before / itself still leaves / as C: alone.
        Line("259:2", "/", "/srv/rootview", "ext4", "/dev/nvme0n1p2"),
        kRoot,
        Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"),
        Line("8:17", "/", "/home/ana/stick", "vfat", "/dev/sdb1"),
        // A subdirectory of the stick bound elsewhere is another tree.
        Line("8:17", "/photos", "/home/ana/photos", "vfat", "/dev/sdb1"),
    });
    CLinuxDriveSystem drives(m_table, s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E'));
    EXPECT_EQ(drives.MountPoint("C:\\"), "/");
    EXPECT_EQ(drives.MountPoint("D:\\"), "/media/ana/STICK");
    EXPECT_EQ(drives.MountPoint("E:\\"), "/home/ana/photos");

    // The first mount point goes; the drive stays, at the other one, with its letter.
    WriteTable({
        kRoot,
        Line("8:17", "/", "/home/ana/stick", "vfat", "/dev/sdb1"),
        Line("8:17", "/photos", "/home/ana/photos", "vfat", "/dev/sdb1"),
    });
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E'));
    EXPECT_EQ(drives.MountPoint("D:\\"), "/home/ana/stick");
}

TEST_F(DrivesTest, AMountHiddenByALaterOneOnTheSamePointIsGone)
{
    WriteTable({
        kRoot,
        Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"),
        Line("11:0", "/", "/media/ana/STICK", "iso9660", "/dev/sr0"),
    });
    CLinuxDriveSystem drives(m_table, s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D'));
    EXPECT_EQ(drives.GetDriveType("D:\\"), platform::DRIVE_CDROM);
}

TEST_F(DrivesTest, AFileBoundOverAFileIsNoDrive)
{
    // Containers get /etc/hosts like this: a file of the host's disk over a file.
    const std::string file = m_dir + "/hosts";
    std::ofstream(file) << "127.0.0.1 localhost\n";
    WriteTable(
        {kRoot, Line("254:0", "/var/lib/docker/containers/ab/hosts", file, "ext4", "/dev/vda")});
    CLinuxDriveSystem drives(m_table, s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(), Bit('C'));
}

TEST_F(DrivesTest, EscapedMountPointsAndPathMapping)
{
    WriteTable({
        kRoot,
        Line("8:17", "/", "/media/ana/MY\\040STICK", "vfat", "/dev/sdb1"),
        Line("179:1", "/", "/media/ana/tab\\011and\\134slash\\012nl", "vfat", "/dev/mmcblk0p1"),
    });
    CLinuxDriveSystem drives(m_table, s_sys);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E'));
    EXPECT_EQ(drives.MountPoint("D:\\"), "/media/ana/MY STICK");
    EXPECT_EQ(drives.MountPoint("E:\\"), "/media/ana/tab\tand\\slash\nnl");

    struct PathCase {
        const char* drivePath;
        const char* mapped;
    };
    const PathCase cases[] = {
        {"D:\\TESTDATA.XXX", "/media/ana/MY STICK/TESTDATA.XXX"},
        {"d:\\TESTDATA.XXX", "/media/ana/MY STICK/TESTDATA.XXX"},
        {"C:\\TESTDATA.XXX", "/TESTDATA.XXX"},
        {"D:\\dir\\test.dat", "/media/ana/MY STICK/dir/test.dat"},
        {"D:\\", "/media/ana/MY STICK"},
        {"C:\\", "/"},
        {"F:\\TESTDATA.XXX", ""},  // no such drive
        {"D:TESTDATA.XXX", ""},    // not from the root
        {"[:\\TESTDATA.XXX", ""},  // beyond Z:
        {"", ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.drivePath);
        EXPECT_EQ(drives.MapPath(c.drivePath), c.mapped);
    }
    // Only a root names a drive for the root queries.
    EXPECT_EQ(drives.GetDriveType("D:\\TESTDATA.XXX"), platform::DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(drives.MountPoint("D:"), "");
    EXPECT_EQ(drives.DeviceId("D:\\x"), 0u);
}

// Labels come from udev's by-label links, whose names escape unsafe bytes as \xNN; links may
// be relative, as udev makes them, or absolute. The filesystem type is the table's.
TEST_F(DrivesTest, VolumeLabelsAndFileSystemTypes)
{
    WriteTable({
        kRoot,
        Line("8:17", "/", "/media/ana/STICK", "vfat", "/dev/sdb1"),
        Line("179:1", "/", "/media/ana/SD", "exfat", "/dev/mmcblk0p1"),
        Line("8:33", "/", "/media/ana/BARE", "ext4", "/dev/sdc1"),
        Line("0:43", "/", "/mnt/nas", "nfs4", "nas:/export"),
    });
    const std::string labels = m_dir + "/by-label";
    fs::create_directories(labels);
    fs::create_symlink("/dev/sdb1", labels + "/STICK\\x20128G\\x2fA");
    fs::create_symlink(fs::path("/dev/mmcblk0p1").lexically_relative(labels), labels + "/SD");
    fs::create_symlink("/dev/sdz9", labels + "/ELSEWHERE");  // a device not mounted
    fs::create_symlink("/dev/sdc1", labels + "/BARE\\xzz");  // no escape: taken as written
    CLinuxDriveSystem drives(m_table, s_sys, labels);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E') | Bit('F') | Bit('G'));

    struct LabelCase {
        const char* root;
        const char* label;
        const char* type;
    };
    const LabelCase cases[] = {
        {"C:\\", "", "ext4"},    {"D:\\", "STICK 128G/A", "vfat"},
        {"E:\\", "SD", "exfat"}, {"F:\\", "BARE\\xzz", "ext4"},
        {"G:\\", "", "nfs4"},    {"H:\\", "", ""},  // no such drive
        {"D:\\x", "", ""},                          // not a root
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(drives.VolumeLabel(c.root), c.label);
        EXPECT_EQ(drives.FileSystemType(c.root), c.type);
    }
}

// A replugged stick is known again by its filesystem's UUID (udev's by-uuid link), else by its
// type, label and size; the directory of the filesystem that is mounted tells bind mounts apart.
TEST_F(DrivesTest, VolumeIdentityIsTheUuidElseTypeLabelAndSize)
{
    const std::string stick = m_dir + "/stick";
    const std::string card = m_dir + "/card";
    fs::create_directory(stick);
    fs::create_directory(card);
    WriteTable({kRoot, Line("8:17", "/", stick, "vfat", "/dev/sdb1"),
                Line("8:33", "/photos", card, "ext4", "/dev/tv-test-card1"),
                Line("8:49", "/", "/media/ana/GONE", "exfat", "/dev/sdd1")});
    const std::string uuids = m_dir + "/by-uuid";
    const std::string labels = m_dir + "/by-label";
    fs::create_directories(uuids);
    fs::create_directories(labels);
    fs::create_symlink(fs::path("/dev/sdb1").lexically_relative(uuids), uuids + "/1234-ABCD");
    fs::create_symlink("/dev/tv-test-card1", labels + "/CARD");
    CLinuxDriveSystem drives(m_table, s_sys, labels, uuids);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E') | Bit('F'));
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(card.c_str(), &vfs), 0);
    const std::string size = std::to_string(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);

    struct Case {
        const char* root;
        std::string identity;
    };
    const Case cases[] = {
        {"D:\\", "uuid 1234-ABCD /"},
        // No device of that name to read: no UUID.
        {"E:\\", "ext4 label \"CARD\" size " + size + " /photos"},
        {"F:\\", ""},   // its mount point is not there: nothing mounted to tell
        {"G:\\", ""},   // no such drive
        {"D:\\x", ""},  // not a root
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(drives.VolumeIdentity(c.root), c.identity);
    }
}

TEST_F(DrivesTest, FreeSpaceAndDeviceOfARealDirectory)
{
    const std::string mountPoint = m_dir + "/stick";
    fs::create_directory(mountPoint);
    // The table's device numbers are made up: the directory's own st_dev must win.
    WriteTable({kRoot, Line("8:17", "/", mountPoint, "vfat", "/dev/sdb1"),
                Line("8:32", "/", "/media/ana/GONE", "exfat", "/dev/sdc")});
    CLinuxDriveSystem drives(m_table, s_sys);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D') | Bit('E'));

    struct stat st {};
    ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
    EXPECT_EQ(drives.DeviceId("D:\\"), static_cast<uint64_t>(st.st_dev));
    // A mount point that cannot be looked at keeps the table's numbers.
    EXPECT_EQ(drives.DeviceId("E:\\"), static_cast<uint64_t>(makedev(8, 32)));
    EXPECT_EQ(drives.DeviceId("F:\\"), 0u);

    uint64_t toCaller = 0, total = 0, free = 0;
    ASSERT_TRUE(drives.GetDiskFreeSpaceEx("D:\\", &toCaller, &total, &free, nullptr));
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mountPoint.c_str(), &vfs), 0);
    EXPECT_EQ(total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_LE(toCaller, free);
    EXPECT_GT(toCaller, 0u);
    // Null for the figures the caller does not want.
    EXPECT_TRUE(drives.GetDiskFreeSpaceEx("D:\\", nullptr, &total, nullptr, nullptr));

    struct FailCase {
        const char* root;
        const char* why;
        const char* reason;
    };
    const FailCase failures[] = {
        {"E:\\", "listed, but its mount point does not exist", "No such file or directory"},
        {"F:\\", "no such drive", "No such drive"},
        {"[:\\", "beyond Z:", "No such drive"},
    };
    for (const FailCase& f : failures) {
        SCOPED_TRACE(f.why);
        toCaller = total = free = 7;
        std::string reason;
        EXPECT_FALSE(drives.GetDiskFreeSpaceEx(f.root, &toCaller, &total, &free, &reason));
        EXPECT_EQ(toCaller, 0u);
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(free, 0u);
        EXPECT_EQ(reason, f.reason);
    }
    // A query that works leaves no reason behind.
    std::string reason = "stale";
    EXPECT_TRUE(drives.GetDiskFreeSpaceEx("D:\\", nullptr, nullptr, nullptr, &reason));
    EXPECT_EQ(reason, "");
}

TEST_F(DrivesTest, FreeSpaceFailsOnceTheMountPointIsNoLongerTheDrive)
{
    // A stick pulled while listed leaves its empty mount-point folder on the filesystem
    // beneath: here the folder turns into a link to a directory of another filesystem.
    const std::string mountPoint = m_dir + "/stick";
    fs::create_directory(mountPoint);
    WriteTable({kRoot, Line("8:17", "/", mountPoint, "vfat", "/dev/sdb1")});
    CLinuxDriveSystem drives(m_table, s_sys);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D'));
    uint64_t toCaller = 0;
    ASSERT_TRUE(drives.GetDiskFreeSpaceEx("D:\\", &toCaller, nullptr, nullptr, nullptr));

    struct stat here {
    }, shm{};
    ASSERT_EQ(stat(m_dir.c_str(), &here), 0);
    if (stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev)
        SKIP_OR_FAIL_ON_CI("needs /dev/shm on a filesystem other than " + m_dir + "'s");
    fs::remove(mountPoint);
    fs::create_directory_symlink("/dev/shm", mountPoint);
    std::string reason;
    EXPECT_FALSE(drives.GetDiskFreeSpaceEx("D:\\", &toCaller, nullptr, nullptr, &reason));
    EXPECT_EQ(toCaller, 0u);
    EXPECT_EQ(reason, "The drive is no longer mounted there");
}

// A card reader keeps its device (8:17) and its mount point while a card is swapped, or the
// card reformatted: only the mount ID tells the new mount. The drive keeps its letter, and its
// type, identity, device and figures are the new filesystem's; an unchanged table changes none.
TEST_F(DrivesTest, ACardSwappedUnderTheSameMountPointIsReadAgain)
{
    struct stat here {
    }, shm{};
    ASSERT_EQ(stat(m_dir.c_str(), &here), 0);
    if (stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev)
        SKIP_OR_FAIL_ON_CI("needs /dev/shm on a filesystem other than " + m_dir + "'s");
    const std::string reader = m_dir + "/reader";
    fs::create_directory(reader);
    const std::string uuids = m_dir + "/by-uuid";
    fs::create_directories(uuids);
    fs::create_symlink("/dev/sdb1", uuids + "/1111-AAAA");
    const auto mountedAs = [&](const char* id, const char* type) {
        WriteTable({kRoot, std::string(id) + " 29 8:17 / " + reader + " rw,relatime shared:7 - " +
                               type + " /dev/sdb1 rw"});
    };
    mountedAs("100", "vfat");
    CLinuxDriveSystem drives(m_table, s_sys, m_dir + "/by-label", uuids);
    ASSERT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D'));
    ASSERT_EQ(drives.DeviceId("D:\\"), static_cast<uint64_t>(here.st_dev));
    ASSERT_EQ(drives.VolumeIdentity("D:\\"), "uuid 1111-AAAA /");

    // The other card: another filesystem (here /dev/shm's) at the same folder, another UUID.
    fs::remove(reader);
    fs::create_directory_symlink("/dev/shm", reader);
    fs::remove(uuids + "/1111-AAAA");
    fs::create_symlink("/dev/sdb1", uuids + "/2222-BBBB");

    struct Step {
        const char* what;
        const char* id;
        const char* type;
        bool readAgain;
    };
    const Step steps[] = {
        {"the table as it was: the old mount, nothing read again", "100", "vfat", false},
        {"mounted anew", "101", "exfat", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        mountedAs(step.id, step.type);
        EXPECT_EQ(drives.GetLogicalDrives(), Bit('C') | Bit('D'));
        EXPECT_EQ(drives.MountPoint("D:\\"), reader);
        EXPECT_EQ(drives.FileSystemType("D:\\"), step.type);
        EXPECT_EQ(drives.DeviceId("D:\\"),
                  static_cast<uint64_t>((step.readAgain ? shm : here).st_dev));
        EXPECT_EQ(drives.VolumeIdentity("D:\\"),
                  step.readAgain ? "uuid 2222-BBBB /" : "uuid 1111-AAAA /");
        uint64_t toCaller = 0;
        std::string reason;
        EXPECT_EQ(drives.GetDiskFreeSpaceEx("D:\\", &toCaller, nullptr, nullptr, &reason),
                  step.readAgain);
        EXPECT_EQ(reason, step.readAgain ? "" : "The drive is no longer mounted there");
    }
}

TEST_F(DrivesTest, UnreadableTableMeansNoDrives)
{
    CLinuxDriveSystem drives(m_dir + "/no-such-table", s_sys);
    EXPECT_EQ(drives.GetLogicalDrives(), 0u);
    EXPECT_EQ(drives.GetDriveType("C:\\"), platform::DRIVE_NO_ROOT_DIR);
}

TEST(SystemDrives, RootIsCAndHasSpace)
{
    auto drives = platform::CreateSystemDriveSystem();
    EXPECT_EQ(drives->GetLogicalDrives() & (Bit('A') | Bit('B') | Bit('C')), Bit('C'));
    EXPECT_EQ(drives->MountPoint("C:\\"), "/");
    uint64_t toCaller = 0, total = 0, free = 0;
    EXPECT_TRUE(drives->GetDiskFreeSpaceEx("C:\\", &toCaller, &total, &free, nullptr));
    EXPECT_GT(total, 0u);
    struct stat st {};
    ASSERT_EQ(stat("/", &st), 0);
    EXPECT_EQ(drives->DeviceId("C:\\"), static_cast<uint64_t>(st.st_dev));
}

}  // namespace
