// What may stand at a test file's name on a stick someone else formatted: links (symbolic or
// hard), FIFOs, folders, device nodes, files the system will not let go. Copy and Compare must
// refuse each with an error that says what is there, change nothing, follow nothing and never
// block. Linux's kinds of file; Windows' own
// are in testfile_safety_win32_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/unit/captest_support.h"

namespace {

// A loop device over a small image of a known pattern: a block device whose every byte the
// test can compare afterwards. Detached when the object goes, whatever the test did.
class CPatternLoopDevice {
public:
    explicit CPatternLoopDevice(const std::string& image) : m_image(image)
    {
        std::vector<uint8_t> pattern(1 << 20);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        WriteAll(image, pattern);
        m_pattern = pattern;
        if (FILE* pipe =
                ::popen(("losetup --find --show " + image + " 2>/dev/null").c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, pipe) != nullptr) {
                m_device = line;
                while (!m_device.empty() && m_device.back() == '\n') m_device.pop_back();
            }
            ::pclose(pipe);
        }
    }
    ~CPatternLoopDevice()
    {
        if (!m_device.empty()) {
            EXPECT_EQ(std::system(("losetup -d " + m_device).c_str()), 0);
        }
    }
    CPatternLoopDevice(const CPatternLoopDevice&) = delete;
    CPatternLoopDevice& operator=(const CPatternLoopDevice&) = delete;

    const std::string& Device() const { return m_device; }
    bool Unchanged() const
    {
        return ReadAll(m_device) == m_pattern && ReadAll(m_image) == m_pattern;
    }

private:
    std::string m_image;
    std::string m_device;
    std::vector<uint8_t> m_pattern;
};

using TestFileSafety = TestFileSafetyFixture;

// A valid test file of `blocks` blocks: the MD5 header, then the data.
std::vector<uint8_t> ValidTestFile(uint32_t blocks, uint8_t fill)
{
    const std::vector<uint8_t> data(blocks * kBlockSize - 16, fill);
    std::vector<uint8_t> file = Md5Of(data.data(), data.size());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Sets or clears the immutable flag (chattr +i), which needs root and a filesystem that keeps
// such flags.
bool SetImmutable(const std::string& path, bool immutable)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// What stands in the folder: each name with its kind, and a regular file's bytes (a FIFO is
// never opened).
std::map<std::string, std::string> FolderContents(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto status = std::filesystem::symlink_status(entry.path());
        std::string what = std::to_string(static_cast<int>(status.type()));
        if (std::filesystem::is_regular_file(status)) {
            const std::vector<uint8_t> bytes = ReadAll(entry.path().string());
            what += ":" + std::string(bytes.begin(), bytes.end());
        }
        contents[entry.path().filename().string()] = what;
    }
    return contents;
}

TEST_F(TestFileSafety, NothingButAPlainFileIsWrittenOrRead)
{
    const std::vector<uint8_t> victimBytes(5000, 0x6B);
    const std::string sameDrive = m_folder.File("thesis.odt");
    WriteAll(sameDrive, victimBytes);
    // /dev/shm is a filesystem of its own (tmpfs): a victim on another drive.
    char otherPattern[] = "/dev/shm/tallyvane-victim-XXXXXX";
    const int otherFd = ::mkstemp(otherPattern);
    ASSERT_GE(otherFd, 0);
    ::close(otherFd);
    const std::string otherDrive = otherPattern;
    WriteAll(otherDrive, victimBytes);

    const bool root = ::geteuid() == 0;
    std::unique_ptr<CPatternLoopDevice> loop;
    if (root) {
        loop = std::make_unique<CPatternLoopDevice>(m_folder.File("pattern.img"));
    }

    const std::string notAFile = " of that name, not a file; nothing was changed.";
    struct Case {
        const char* what;
        std::string reason;                            // the error's reason, after the path
        std::function<bool(const std::string&)> make;  // false: cannot be made here
        // An immutable file: Compare may read it (Copy alone must refuse it), and the flag is
        // cleared before the folder goes.
        bool immutable;
    };
    const Case cases[] = {
        {"link to a file on another filesystem", "There is a symbolic link" + notAFile,
         [&](const std::string& at) { return ::symlink(otherDrive.c_str(), at.c_str()) == 0; },
         false},
        {"link to a file on the drive", "There is a symbolic link" + notAFile,
         [&](const std::string& at) { return ::symlink(sameDrive.c_str(), at.c_str()) == 0; },
         false},
        {"dangling link", "There is a symbolic link" + notAFile,
         [&](const std::string& at) {
             return ::symlink(m_folder.File("nowhere").c_str(), at.c_str()) == 0;
         },
         false},
        {"hard link to a file on the drive",
         "The file there is a hard link to another file; nothing was changed.",
         [&](const std::string& at) { return ::link(sameDrive.c_str(), at.c_str()) == 0; }, false},
        {"FIFO", "There is a named pipe (FIFO)" + notAFile,
         [](const std::string& at) { return ::mkfifo(at.c_str(), 0644) == 0; }, false},
        {"folder", "There is a folder" + notAFile,
         [](const std::string& at) { return ::mkdir(at.c_str(), 0755) == 0; }, false},
        {"block device node of a loop device", "There is a block device" + notAFile,
         [&](const std::string& at) {
             struct stat st;
             return loop && !loop->Device().empty() && ::stat(loop->Device().c_str(), &st) == 0 &&
                    ::mknod(at.c_str(), S_IFBLK | 0644, st.st_rdev) == 0;
         },
         false},
        {"character device node (/dev/full)", "There is a character device" + notAFile,
         [](const std::string& at) {
             return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 7)) == 0;
         },
         false},
        // A valid test file Copy cannot remove: found only at its removal, it stopped a run
        // that had removed the numbered files before it.
        {"immutable test file",
         "The file there is marked immutable, so it cannot be replaced; nothing was changed.",
         [](const std::string& at) {
             WriteAll(at, ValidTestFile(2, 0x33));
             return SetImmutable(at, true);
         },
         true},
    };
    // At TESTDATA.XXX, at a numbered name of the two-file run, at one the run does not plan but
    // would remove, and at TESTDATA.MAP, which it removes and writes last. Beside it stand the
    // files of an earlier run (a valid TESTDATA.XXX and TESTDATA.003), which a refused Copy
    // must leave as they are.
    const std::string map = MapFilePath(m_path);
    for (const std::string& at : {m_path, TestFilePath(m_path, 1), TestFilePath(m_path, 5), map}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + at);
            if (at != m_path) {
                WriteAll(m_path, ValidTestFile(3, 0x11));
            }
            WriteAll(TestFilePath(m_path, 3), ValidTestFile(2, 0x22));
            if (!c.make(at)) {
                if (root) {
                    ADD_FAILURE() << "could not make it as root";
                }
                std::filesystem::remove(at);
                continue;
            }
            const std::map<std::string, std::string> before = FolderContents(m_folder.Path());

            EXPECT_EQ(Run(TestWriteWorker), "Could not open " + at + ": " + c.reason);
            EXPECT_EQ(FolderContents(m_folder.Path()), before);
            // The check reads no map yet: only the writer's refusal concerns TESTDATA.MAP.
            if (at != map) {
                const std::string error = Run(TestVerifyWorker);
                if (c.immutable) {
                    EXPECT_EQ(error, "");
                } else {
                    EXPECT_EQ(error, "Could not open " + at + ": " + c.reason);
                }
                EXPECT_EQ(FolderContents(m_folder.Path()), before);
            }

            EXPECT_EQ(ReadAll(sameDrive), victimBytes);
            EXPECT_EQ(ReadAll(otherDrive), victimBytes);
            EXPECT_FALSE(std::filesystem::exists(m_folder.File("nowhere")));
            if (loop) {
                EXPECT_TRUE(loop->Unchanged());
            }
            if (c.immutable) {
                EXPECT_TRUE(SetImmutable(at, false));
            }
            for (unsigned i : {0u, 1u, 3u, 5u}) {
                std::filesystem::remove(TestFilePath(m_path, i));
            }
            std::filesystem::remove(map);
        }
    }
    std::filesystem::remove(otherDrive);
}

}  // namespace
