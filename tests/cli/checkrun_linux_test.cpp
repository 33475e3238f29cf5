// tallyvane-check's run on a temporary folder standing in for drive E:, in this process: what
// it writes when names hold any byte, and when its output cannot be written. Linux only: a
// newline and bytes that are not UTF-8 are allowed in Linux names alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>

#include "cli/checkrun.h"
#include "platform/drives.h"
#include "tests/support/fakedrives.h"
#include "tests/support/files.h"
#include "tests/support/pythonjson.h"
#include "tests/support/tempfolder.h"

namespace {

using testsupport::CFakeDriveSystem;
using testsupport::CTempFolder;
using testsupport::FolderDevice;

constexpr uint64_t kTenBlocksFree = 370000;  // the free space of a ten-block test

// A removable ext4 stick at `mountPoint` with `free` bytes free.
CFakeDriveSystem::Drive StickAt(const std::string& mountPoint, uint64_t free = kTenBlocksFree)
{
    CFakeDriveSystem::Drive drive;
    drive.freeToCaller = drive.totalBytes = drive.totalFree = free;
    drive.mountPoint = mountPoint;
    drive.deviceId = FolderDevice(mountPoint);
    drive.fsType = "ext4";
    return drive;
}

// That stick alone, as E:.
CFakeDriveSystem StickOnly(const std::string& mountPoint, uint64_t free = kTenBlocksFree)
{
    return CFakeDriveSystem({{'E', StickAt(mountPoint, free)}});
}

// A drive that can be unplugged and plugged back in: the same folder, E: until `m_unplugAt`
// looks at the drive list, absent until `m_replugAt`, then back as `m_backAs` (a letter index).
// m_onLook runs at each look, with its number. Its own class: the shared fake's drives keep
// their letters, while this one answers under whichever letter it has at the time.
class CReplugDrive : public CFakeDriveSystem {
public:
    explicit CReplugDrive(const std::string& mountPoint)
        : CFakeDriveSystem({{'E', StickAt(mountPoint)}})
    {}

    uint32_t GetLogicalDrives() override
    {
        ++m_looks;
        if (m_onLook) m_onLook(m_looks);
        m_letter = m_looks < m_unplugAt ? 4 : m_looks < m_replugAt ? -1 : m_backAs;
        return m_letter < 0 ? 0 : 1u << m_letter;
    }
    std::string VolumeIdentity(const std::string& root) override
    {
        return Here(root) ? "uuid 1234-ABCD /" : "";
    }
    bool GetDiskFreeSpaceEx(const std::string& root, uint64_t* freeToCaller, uint64_t* total,
                            uint64_t* totalFree, std::string* reason) override
    {
        return CFakeDriveSystem::GetDiskFreeSpaceEx(Here(root) ? "E:\\" : "", freeToCaller, total,
                                                    totalFree, reason);
    }
    std::string MapPath(const std::string& drivePath) override
    {
        return Here(drivePath) ? CFakeDriveSystem::MapPath("E:\\" + drivePath.substr(3)) : "";
    }
    std::string MountPoint(const std::string& root) override
    {
        return Here(root) ? CFakeDriveSystem::MountPoint("E:\\") : "";
    }
    uint64_t DeviceId(const std::string& root) override
    {
        return Here(root) ? CFakeDriveSystem::DeviceId("E:\\") : 0;
    }

    int m_unplugAt = 1000000;
    int m_replugAt = 1000000;
    int m_backAs = 4;
    std::function<void(int)> m_onLook;

private:
    bool Here(const std::string& path) const
    {
        return m_letter >= 0 && platform::DriveIndex(path) == m_letter;
    }

    int m_looks = 0;
    int m_letter = 4;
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

CRun Check(platform::IDriveSystem& drives, std::vector<std::string> args, bool json,
           const std::atomic<int>& interrupted = std::atomic<int>{0},
           std::optional<bool> replug = std::nullopt, double replugTimeout = 600)
{
    CheckOptions options;
    options.quiet = true;
    options.json = json;
    options.drives = std::move(args);
    options.replug = replug;
    options.replugTimeoutSeconds = replugTimeout;
    std::ostringstream out, err;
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
    CFakeDriveSystem drives = StickOnly(mountPoint);
    const CRun run = Check(drives, {"E:"}, false);
    EXPECT_EQ(run.code, kExitPassed) << run.err;
    const std::string shown = m_folder.Path() + "/STICK\\x0aE: fake: Compare OK (1.00 MB)\\x1b[2J";
    // Three lines: the verdict, then its speed line (this run wrote the files too) and what it
    // proved, indented.
    const std::string first = "E: " + shown + ": Compare OK (0.32 MB)\n  Average speed: write ";
    EXPECT_EQ(run.out.substr(0, first.size()), first);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;
    const std::string last =
        " MB/s.\n  All 0.32 MB of the test came back as written: the drive holds what it "
        "offered.\n";
    EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last) << run.out;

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
    CFakeDriveSystem drives = StickOnly(mountPoint);
    const std::string json = m_folder.Path() + "/caf\\udce9 \xc3\xa9\\udcff\\\"\\\\\\n";
    const CRun run = Check(drives, {"E:"}, true);
    EXPECT_EQ(run.code, kExitPassed) << run.err;
    EXPECT_NE(run.out.find("\"mount_point\": \"" + json + "\", \"letter\": \"E:\""),
              std::string::npos)
        << run.out;

    std::ostringstream list;
    RunList(drives, true, list);
    EXPECT_NE(list.str().find("\"mount_point\": \"" + json + "\""), std::string::npos)
        << list.str();
}

TEST_F(CheckRunOnAFolder, BadDriveArgumentsSayWhatIsWrong)
{
    CFakeDriveSystem drives = StickOnly(MountPoint("STICK"));
    struct Case {
        std::string arg;
        std::string message;
    };
    const Case cases[] = {
        {"",
         "tallyvane-check: an empty DRIVE argument (\"\"): give a mount point or a letter "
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

// A drive that cannot be checked has its own entry and error; the others run on, and the exit
// code is the worst of them.
TEST_F(CheckRunOnAFolder, JsonHasAnEntryForEachDriveEvenOneThatIsNotThere)
{
    CFakeDriveSystem drives = StickOnly(MountPoint("STICK"));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string parsed;
    };
    const Case cases[] = {
        {{"E:"}, kExitPassed, "1 0\nE: ok None\n"},
        {{"Q:", "E:", "E"},
         kExitError,
         "1 2\nQ: error Q: is not a drive here (tallyvane-check --list shows them).\nE: ok "
         "None\nE error E: is named twice.\n"},
        {{m_folder.File("gone")},
         kExitError,
         "1 2\n" + m_folder.File("gone") + " error " + m_folder.File("gone") +
             ": No such file or directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CRun run = Check(drives, c.args, true);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(testsupport::ParsedByPython(run.out), c.parsed) << run.out;
    }
}

// Between Copy and Compare the command waits until the drive has gone and come back, under
// whatever letter; Ctrl-C or the time-out end the wait, and the files stay as written.
TEST_F(CheckRunOnAFolder, ReplugWaitComparesTheDriveOnlyOnceItIsBack)
{
    const std::string mountPoint = MountPoint("STICK");
    struct Case {
        const char* what;
        int unplugAt;  // looks at the drive list: 1 at the start, 2 when the wait begins
        int replugAt;
        int interruptAt;  // 0: never
        bool swapped;     // another drive's test files come back
        double timeout;
        int code;
        std::string parsed;
        // Done to the files on the stick while it is away (after the swap, if any).
        std::function<void()> away = {};
    };
    const std::string otherDrive =
        "1 2\nE: error The drive plugged back in holds other test files than this run wrote: "
        "it is another drive. Plug in the one that was written and run --verify-only.\n";
    const auto changeBytes = [&mountPoint](const char* name, size_t at, const std::string& bytes) {
        std::fstream file(mountPoint + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    const Case cases[] = {
        {"back as F:", 4, 7, 0, false, 600, kExitPassed, "1 0\nE: ok None\n"},
        // A clone's set, one file damaged and one whole: neither holds a header this run wrote.
        {"another drive's files back, damaged", 4, 7, 0, true, 600, kExitError, otherDrive,
         [&] {
             std::filesystem::copy_file(mountPoint + "/TESTDATA.XXX", mountPoint + "/TESTDATA.001");
             changeBytes("TESTDATA.XXX", 5000, "damage");
         }},
        // The drive written, its header lost (other bytes, or its data changed): its own
        // damage, never another drive.
        {"its own files back, the header lost", 4, 7, 0, false, 600, kExitFailed,
         "1 1\nE: different None\n", [&] { changeBytes("TESTDATA.XXX", 0, "other sixteen by"); }},
        {"its own files back, data changed", 4, 7, 0, false, 600, kExitFailed,
         "1 1\nE: different None\n", [&] { changeBytes("TESTDATA.XXX", 5000, "damage"); }},
        {"another drive's files back", 4, 7, 0, true, 600, kExitError,
         "1 2\nE: error The drive plugged back in holds other test files than this run wrote: "
         "it is another drive. Plug in the one that was written and run --verify-only.\n"},
        {"left in place", 1000, 1000, 0, false, 0.3, kExitError,
         "1 2\nE: error The drive was not plugged back in within 0.3 seconds; nothing was "
         "compared. Its test files are on it: compare them with --verify-only once it is "
         "back.\n"},
        {"never back", 4, 1000, 0, false, 0.3, kExitError, ""},
        {"Ctrl-C while away", 4, 1000, 6, false, 600, kExitSignalBase + 2,
         "1 130\nE: stopped None\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(mountPoint + "/TESTDATA.XXX");
        std::filesystem::remove(mountPoint + "/TESTDATA.001");
        CReplugDrive drives(mountPoint);
        drives.m_unplugAt = c.unplugAt;
        drives.m_replugAt = c.replugAt;
        drives.m_backAs = 5;
        std::atomic<int> interrupted{0};
        int looksAway = 0;
        drives.m_onLook = [&](int look) {
            if (look >= c.unplugAt && look < c.replugAt) ++looksAway;
            if (look == c.interruptAt) interrupted = 2;
            if (c.swapped && look == c.unplugAt) {
                // A complete test file of another size: another drive's, intact.
                CFakeDriveSystem other = StickOnly(mountPoint, 200000);
                ASSERT_EQ(Check(other, {"E:"}, false, std::atomic<int>{0}, false).code,
                          kExitPassed);
            }
            if (c.away && look == c.unplugAt) {
                c.away();
            }
        };
        const CRun run = Check(drives, {"E:"}, true, interrupted, true, c.timeout);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (!c.parsed.empty()) {
            EXPECT_EQ(testsupport::ParsedByPython(run.out), c.parsed) << run.out;
        }
        EXPECT_NE(run.err.find("E: " + mountPoint + ": Unplug the drive and plug it back in"),
                  std::string::npos)
            << run.err;
        if (c.replugAt < 1000) {
            EXPECT_GT(looksAway, 0);
            EXPECT_NE(run.out.find("\"letter\": \"F:\""), std::string::npos) << run.out;
        } else {
            EXPECT_NE(run.out.find("\"bytes_verified\": 0,"), std::string::npos) << run.out;
        }
        if (c.away) {
            continue;
        }
        // Nothing lost: the files check as written.
        CFakeDriveSystem still = StickOnly(mountPoint);
        CheckOptions verify;
        verify.quiet = true;
        verify.mode = CheckMode::VerifyOnly;
        verify.drives = {"E:"};
        std::ostringstream out, err;
        EXPECT_EQ(RunCheck(still, verify, out, err, false, std::atomic<int>{0}), kExitPassed)
            << out.str() << err.str();
    }
}

// Without --replug (scripts, or no one at a terminal) Compare follows Copy at once.
TEST_F(CheckRunOnAFolder, NoReplugComparesStraightAway)
{
    CReplugDrive drives(MountPoint("STICK"));
    const CRun run = Check(drives, {"E:"}, false, std::atomic<int>{0}, false);
    EXPECT_EQ(run.code, kExitPassed) << run.err;
    EXPECT_EQ(run.err, "");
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
