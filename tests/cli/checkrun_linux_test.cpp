// tallyvane-check's run on a temporary folder standing in for drive E:, in this process: what
// it writes when names hold any byte, and when its output cannot be written. Linux only: a
// newline and bytes that are not UTF-8 are allowed in Linux names alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>

#include "cli/checkrun.h"
#include "tests/unit/testsupport.h"

namespace {

// One drive, E:, at `mountPoint`, with the free space of a ten-block test.
class CFolderDrive : public platform::IDriveSystem {
public:
    explicit CFolderDrive(std::string mountPoint) : m_mountPoint(std::move(mountPoint)) {}

    uint32_t GetLogicalDrives() override { return 1u << 4; }
    unsigned GetDriveType(const std::string& root) override
    {
        return root == "E:\\" ? platform::DRIVE_REMOVABLE : platform::DRIVE_NO_ROOT_DIR;
    }
    bool GetDiskFreeSpaceEx(const std::string& root, uint64_t* freeToCaller, uint64_t* total,
                            uint64_t* totalFree, std::string*) override
    {
        for (uint64_t* figure : {freeToCaller, total, totalFree}) {
            if (figure != nullptr) *figure = root == "E:\\" ? 370000 : 0;
        }
        return root == "E:\\";
    }
    std::string MapPath(const std::string& drivePath) override
    {
        return drivePath.rfind("E:\\", 0) == 0 ? m_mountPoint + "/" + drivePath.substr(3) : "";
    }
    std::string MountPoint(const std::string& root) override
    {
        return root == "E:\\" ? m_mountPoint : "";
    }
    uint64_t DeviceId(const std::string& root) override
    {
        return root == "E:\\" ? FolderDevice(m_mountPoint) : 0;
    }
    std::string VolumeLabel(const std::string&) override { return ""; }
    std::string FileSystemType(const std::string&) override { return "ext4"; }
    bool IsSystemDrive(const std::string&) override { return false; }

private:
    std::string m_mountPoint;
};

// Output that fails as a full disk does.
class CFullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

struct CRun {
    int code;
    std::string out;
    std::string err;
};

CRun Check(platform::IDriveSystem& drives, std::vector<std::string> args, bool json)
{
    CheckOptions options;
    options.quiet = true;
    options.json = json;
    options.drives = std::move(args);
    std::ostringstream out, err;
    const std::atomic<int> interrupted{0};
    const int code = RunCheck(drives, options, out, err, false, interrupted);
    return {code, out.str(), err.str()};
}

class CheckRunOnAFolder : public testing::Test {
protected:
    // The drive's mount point: a folder in the temporary one named `name`.
    std::string MountPoint(const std::string& name)
    {
        const std::string path = m_folder.File(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        return path;
    }

    CTempFolder m_folder;
};

TEST_F(CheckRunOnAFolder, ControlCharactersInAMountPointNeverSplitAPlainLine)
{
    const std::string mountPoint = MountPoint("STICK\nE: fake: Compare OK (1.00 MB)\x1b[2J");
    CFolderDrive drives(mountPoint);
    const CRun run = Check(drives, {"E:"}, false);
    EXPECT_EQ(run.code, kExitPassed) << run.err;
    const std::string shown = m_folder.Path() + "/STICK\\x0aE: fake: Compare OK (1.00 MB)\\x1b[2J";
    EXPECT_EQ(run.out, "E: " + shown + ": Compare OK (0.32 MB)\n");

    std::ostringstream list;
    RunList(drives, false, list);
    EXPECT_EQ(list.str().rfind("E: " + shown + "  removable  ext4  ", 0), 0u) << list.str();
    EXPECT_EQ(list.str().find('\n'), list.str().size() - 1) << list.str();
}

// Python's json.loads then os.fsencode gives the mount point's bytes back: each byte that is
// not UTF-8 is the lone surrogate U+DC00 + byte.
TEST_F(CheckRunOnAFolder, JsonKeepsEveryByteOfAMountPoint)
{
    const std::string mountPoint = MountPoint("caf\xe9 \xc3\xa9\xff\"\\\n");
    CFolderDrive drives(mountPoint);
    const std::string json = m_folder.Path() + "/caf\\udce9 \xc3\xa9\\udcff\\\"\\\\\\n";
    const CRun run = Check(drives, {"E:"}, true);
    EXPECT_EQ(run.code, kExitPassed) << run.err;
    EXPECT_NE(run.out.find("{\"mount_point\": \"" + json + "\", \"letter\": \"E:\""),
              std::string::npos)
        << run.out;

    std::ostringstream list;
    RunList(drives, true, list);
    EXPECT_NE(list.str().find("\"mount_point\": \"" + json + "\""), std::string::npos)
        << list.str();
}

TEST_F(CheckRunOnAFolder, BadDriveArgumentsSayWhatIsWrong)
{
    CFolderDrive drives(MountPoint("STICK"));
    struct Case {
        std::string arg;
        std::string message;
    };
    const Case cases[] = {
        {"", "tallyvane-check: an empty DRIVE argument (\"\"): give a mount point or a letter "
             "(tallyvane-check --list shows them).\n"},
        {"Q:", "tallyvane-check: Q: is not a drive here (tallyvane-check --list shows them).\n"},
        {m_folder.File("no\nsuch"),
         "tallyvane-check: " + m_folder.Path() + "/no\\x0asuch: No such file or directory.\n"},
    };
    for (const Case& c : cases) {
        const CRun run = Check(drives, {c.arg}, false);
        EXPECT_EQ(run.code, kExitError);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder.File("STICK/TESTDATA.XXX")));
}

TEST(CheckOutput, AVerdictThatCannotBeWrittenIsAnError)
{
    struct Case {
        const char* what;
        int code;
        int expected;
    };
    const Case cases[] = {
        {"a pass", kExitPassed, kExitError},
        {"a failed check", kExitFailed, kExitError},
        {"an error", kExitError, kExitError},
        // The reader of the output went away: the signal says it, as for any other.
        {"ended by SIGPIPE", kExitSignalBase + 13, kExitSignalBase + 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CFullBuffer full;
        std::ostream out(&full);
        out << "E: /media/stick: Compare OK (1.00 MB)\n";
        std::ostringstream err;
        EXPECT_EQ(EndOutput(out, err, c.code), c.expected);
        EXPECT_EQ(err.str(), c.code < kExitSignalBase
                                 ? "tallyvane-check: could not write to standard output; the "
                                   "results are lost.\n"
                                 : "");
    }
    std::ostringstream good, err;
    good << "E: /media/stick: Compare OK (1.00 MB)\n";
    EXPECT_EQ(EndOutput(good, err, kExitFailed), kExitFailed);
    EXPECT_EQ(err.str(), "");
}

}  // namespace
