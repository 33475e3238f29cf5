// What may stand at a test file's name on a stick someone else formatted: links, FIFOs,
// folders, device nodes. Copy and Compare must refuse each with an error that says what is
// there, change nothing, follow nothing and never block. Linux's kinds of file; Windows' own
// are in testfile_safety_win32_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "tests/unit/captest_support.h"

namespace {

// A loop device over a small image of a known pattern: a block device whose every byte the
// test can compare afterwards. Detached when the object goes, whatever the test did.
class CPatternLoopDevice {
public:
    explicit CPatternLoopDevice(const std::string& image) : m_image(image) {
        std::vector<uint8_t> pattern(1 << 20);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        WriteAll(image, pattern);
        m_pattern = pattern;
        if (FILE* pipe = ::popen(("losetup --find --show " + image + " 2>/dev/null").c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, pipe) != nullptr) {
                m_device = line;
                while (!m_device.empty() && m_device.back() == '\n') m_device.pop_back();
            }
            ::pclose(pipe);
        }
    }
    ~CPatternLoopDevice() {
        if (!m_device.empty()) {
            EXPECT_EQ(std::system(("losetup -d " + m_device).c_str()), 0);
        }
    }
    CPatternLoopDevice(const CPatternLoopDevice&) = delete;
    CPatternLoopDevice& operator=(const CPatternLoopDevice&) = delete;

    const std::string& Device() const { return m_device; }
    bool Unchanged() const { return ReadAll(m_device) == m_pattern && ReadAll(m_image) == m_pattern; }

private:
    std::string m_image;
    std::string m_device;
    std::vector<uint8_t> m_pattern;
};

using TestFileSafety = TestFileSafetyFixture;

TEST_F(TestFileSafety, NothingButAPlainFileIsWrittenOrRead) {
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

    struct Case {
        const char* what;
        const char* kind;  // in the error text
        std::function<bool(const std::string&)> make;  // false: cannot be made here
    };
    const Case cases[] = {
        {"link to a file on another filesystem", "a symbolic link",
         [&](const std::string& at) { return ::symlink(otherDrive.c_str(), at.c_str()) == 0; }},
        {"link to a file on the drive", "a symbolic link",
         [&](const std::string& at) { return ::symlink(sameDrive.c_str(), at.c_str()) == 0; }},
        {"dangling link", "a symbolic link",
         [&](const std::string& at) {
             return ::symlink(m_folder.File("nowhere").c_str(), at.c_str()) == 0;
         }},
        {"FIFO", "a named pipe (FIFO)",
         [](const std::string& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
        {"folder", "a folder",
         [](const std::string& at) { return ::mkdir(at.c_str(), 0755) == 0; }},
        {"block device node of a loop device", "a block device",
         [&](const std::string& at) {
             struct stat st;
             return loop && !loop->Device().empty() && ::stat(loop->Device().c_str(), &st) == 0 &&
                    ::mknod(at.c_str(), S_IFBLK | 0644, st.st_rdev) == 0;
         }},
        {"character device node (/dev/full)", "a character device",
         [](const std::string& at) {
             return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 7)) == 0;
         }},
    };
    // At TESTDATA.XXX, and at a numbered name of a two-file run: nothing may change before the
    // run has looked at every name it writes.
    for (unsigned index : {0u, 1u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + TestFileName(index));
            const std::string at = TestFilePath(m_path, index);
            if (!c.make(at)) {
                if (root) {
                    ADD_FAILURE() << "could not make it as root";
                }
                continue;
            }
            const std::string expected = std::string("There is ") + c.kind +
                                         " of that name, not a file; nothing was changed.";
            std::string error = Run(TestWriteWorker);
            EXPECT_NE(error.find("Could not open " + at + ": " + expected), std::string::npos)
                << error;
            error = Run(TestVerifyWorker);
            // Compare of a two-file run with no TESTDATA.XXX fails on that first.
            EXPECT_NE(error.find(index == 0 ? expected : "No such file or directory"),
                      std::string::npos)
                << error;

            EXPECT_EQ(ReadAll(sameDrive), victimBytes);
            EXPECT_EQ(ReadAll(otherDrive), victimBytes);
            EXPECT_FALSE(std::filesystem::exists(m_folder.File("nowhere")));
            if (loop) {
                EXPECT_TRUE(loop->Unchanged());
            }
            // Nothing else was created: only what the case made is there.
            for (unsigned i = 0; i < 3; ++i) {
                if (i != index) {
                    EXPECT_FALSE(std::filesystem::exists(
                        std::filesystem::symlink_status(TestFilePath(m_path, i))))
                        << TestFileName(i);
                }
            }
            std::filesystem::remove(at);
        }
    }
    std::filesystem::remove(otherDrive);
}

}  // namespace
