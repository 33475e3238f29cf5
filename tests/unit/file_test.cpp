#include "platform/file.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using platform::CFile;
using platform::CFileException;

namespace {

constexpr unsigned kCreate = CFile::modeCreate | CFile::modeWrite | CFile::typeBinary;

class FileTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return m_folder.File(name); }

    CTempFolder m_folder;
};

TEST_F(FileTest, CreateWritesAndReadReadsBack)
{
    const std::string path = PathOf("TESTDATA.XXX");
    CFile out;
    CFileException error;
    ASSERT_TRUE(out.Open(path, kCreate, &error));
    out.Write("0123456789", 10);
    out.SeekTo(2);
    out.Write("ab", 2);
    EXPECT_EQ(out.GetPosition(), 4u);
    EXPECT_EQ(out.GetLength(), 10u);
    out.Close();
    EXPECT_FALSE(out.IsOpen());

    CFile in;
    ASSERT_TRUE(in.Open(path, CFile::modeRead, &error));
    EXPECT_EQ(in.GetFilePath(), path);
    char buffer[16] = {};
    // Fewer bytes than asked only at the end of the file, and 0 after it.
    EXPECT_EQ(in.Read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "01ab456789");
    EXPECT_EQ(in.GetPosition(), 10u);
    EXPECT_EQ(in.Read(buffer, sizeof buffer), 0u);
    in.SeekTo(8);
    EXPECT_EQ(in.Read(buffer, 4), 2u);
    EXPECT_EQ(std::string(buffer, 2), "89");
}

TEST_F(FileTest, CreateTruncatesAnExistingFile)
{
    const std::string path = PathOf("old.dat");
    WriteAll(path, std::string(5000, 'x'));
    CFile file;
    CFileException error;
    ASSERT_TRUE(file.Open(path, kCreate, &error));
    EXPECT_EQ(file.GetLength(), 0u);
    file.Write("new", 3);
    file.Close();
    EXPECT_EQ(ReadAll<std::string>(path), "new");
}

// A file this program holds open cannot be opened a second time, in either mode, and a create
// that is refused leaves the held file's bytes alone.
TEST_F(FileTest, SecondOpenOfAHeldFileFails)
{
    struct Case {
        unsigned first;
        unsigned second;
    };
    const Case cases[] = {
        {CFile::modeRead, CFile::modeRead},
        {CFile::modeRead, kCreate},
        {kCreate, CFile::modeRead},
        {kCreate, kCreate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", second " << c.second);
        const std::string path = PathOf("held.dat");
        WriteAll(path, std::string("payload"));
        CFile first;
        CFileException error;
        ASSERT_TRUE(first.Open(path, c.first, &error));
        if (c.first == kCreate) {
            first.Write("held", 4);
        }
        const std::string heldBytes = c.first == kCreate ? "held" : "payload";

        CFile second;
        CFileException refused;
        EXPECT_FALSE(second.Open(path, c.second, &refused));
        EXPECT_FALSE(second.IsOpen());
        EXPECT_EQ(refused.m_operation, "open");
        EXPECT_EQ(refused.m_path, path);
        EXPECT_EQ(refused.Describe(), "Could not open " + path + ": The file is already in use.");

        // Closing gives the file free again, with the held file's bytes.
        first.Close();
        EXPECT_EQ(ReadAll<std::string>(path), heldBytes);
        EXPECT_TRUE(second.Open(path, c.second, &refused));
    }
}

TEST_F(FileTest, DestructorReleasesTheFile)
{
    const std::string path = PathOf("scoped.dat");
    CFileException error;
    {
        CFile scoped;
        ASSERT_TRUE(scoped.Open(path, kCreate, &error));
    }
    CFile again;
    EXPECT_TRUE(again.Open(path, CFile::modeRead, &error));
}

TEST_F(FileTest, OpenOfAMissingFileGivesTheCause)
{
    const std::string path = PathOf("TESTDATA.XXX");
    CFile file;
    CFileException error;
    EXPECT_FALSE(file.Open(path, CFile::modeRead, &error));
    EXPECT_EQ(error.m_errno, ENOENT);
    EXPECT_EQ(error.m_path, path);
    EXPECT_EQ(error.Describe(), "Could not open " + path + ": No such file or directory.");

    // Create in a folder that does not exist fails the same way.
    EXPECT_FALSE(file.Open(PathOf("nowhere/TESTDATA.XXX"), kCreate, &error));
    EXPECT_EQ(error.m_errno, ENOENT);
}

// Linux opens a folder and refuses only to read it; Windows refuses the open itself.
#if defined(_WIN32)
TEST_F(FileTest, OpenOfAFolderFailsAsADirectory)
{
    CFile dir;
    CFileException error;
    EXPECT_FALSE(dir.Open(m_folder.Path(), CFile::modeRead, &error));
    EXPECT_EQ(error.m_errno, EISDIR);
    EXPECT_EQ(error.Describe(), "Could not open " + m_folder.Path() + ": Is a directory.");
}
#else
TEST_F(FileTest, ReadOfADirectoryThrowsWithPathAndOffset)
{
    CFile dir;
    CFileException error;
    ASSERT_TRUE(dir.Open(m_folder.Path(), CFile::modeRead, &error));
    char buffer[64];
    try {
        dir.Read(buffer, sizeof buffer);
        FAIL() << "reading a directory did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_operation, "read");
        EXPECT_EQ(e.m_errno, EISDIR);
        EXPECT_EQ(e.m_offset, 0u);
        EXPECT_EQ(e.Describe(),
                  "Could not read " + m_folder.Path() + " at byte 0: Is a directory.");
    }
}

// Linux only from here to the #endif: /dev/full and a small tmpfs mount, which Windows has no
// counterpart of that a test could make.
TEST_F(FileTest, WriteToAFullDeviceThrowsNoSpace)
{
    CFile full;
    CFileException error;
    ASSERT_TRUE(full.Open("/dev/full", kCreate, &error)) << error.Describe();
    // /dev/full accepts any seek; the position is what the message reports.
    full.SeekTo(1234567);
    char block[512] = {};
    try {
        full.Write(block, sizeof block);
        FAIL() << "writing to /dev/full did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_operation, "write");
        EXPECT_EQ(e.m_errno, ENOSPC);
        EXPECT_EQ(e.m_path, "/dev/full");
        EXPECT_EQ(e.m_offset, 1234567u);
        EXPECT_EQ(e.Describe(),
                  "Could not write /dev/full at byte 1,234,567: No space left on device.");
    }
}

// A real filesystem running full mid-write: the bytes that fit are written and the message
// says exactly where it stopped. Needs root to mount a tiny tmpfs.
TEST_F(FileTest, WriteThatRunsOutOfSpaceReportsWhereItStopped)
{
    const std::string mountPoint = PathOf("small");
    ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
    testsupport::CMount small;
    SKIP_OR_FAIL_ON_CI(small.Mount("tmpfs", mountPoint, "tmpfs", 0, "size=64k"));
    const std::string path = mountPoint + "/TESTDATA.XXX";
    {
        CFile file;
        CFileException error;
        ASSERT_TRUE(file.Open(path, kCreate, &error));
        const std::vector<char> data(100000, 'd');
        try {
            file.Write(data.data(), static_cast<uint32_t>(data.size()));
            ADD_FAILURE() << "a write larger than the filesystem did not throw";
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_errno, ENOSPC);
            EXPECT_EQ(e.m_offset, 65536u);
            EXPECT_EQ(e.Describe(),
                      "Could not write " + path + " at byte 65,536: No space left on device.");
        }
        EXPECT_EQ(file.GetLength(), 65536u);
    }
}

TEST_F(FileTest, SyncFailureIsThrown)
{
    // /dev/full has no flush of its own: fdatasync refuses it, and the refusal must surface.
    CFile full;
    CFileException error;
    ASSERT_TRUE(full.Open("/dev/full", kCreate, &error));
    try {
        full.SyncToDevice();
        FAIL() << "a failed sync did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_operation, "sync");
        EXPECT_EQ(e.m_errno, EINVAL);
    }
}
#endif

TEST_F(FileTest, PlainOpenRefusesARegularFileOfAnotherFilesystem)
{
    // A file of another filesystem at the name (a bind mount over it on Linux, a drive that
    // changed on Windows) stands for the drive's file only if its device is the drive's.
    const std::string path = PathOf("TESTDATA.XXX");
    WriteAll(path, std::string(4000, 'x'));
    const uint64_t device = FolderDevice(m_folder.Path());
    ASSERT_NE(device, 0u);
    CFile file;
    CFileException error;
    EXPECT_FALSE(file.OpenPlain(path, kCreate, device + 1, &error));
    EXPECT_EQ(error.Describe(), "Could not open " + path +
                                    ": The file there is on another filesystem than the drive; "
                                    "nothing was changed.");
    EXPECT_EQ(ReadAll<std::string>(path).size(), 4000u);
    // The drive's own file is opened, and truncated only now.
    ASSERT_TRUE(file.OpenPlain(path, kCreate, device, &error)) << error.Describe();
    EXPECT_EQ(file.GetLength(), 0u);
}

TEST(FileExceptionTest, DescribeNamesFileOffsetAndReason)
{
    struct Case {
        const char* operation;
        uint64_t offset;
        int error;
        const char* reason;
        const char* expected;
    };
    const Case cases[] = {
        {"read", 999, EIO, "", "Could not read /m/T at byte 999: Input/output error."},
        {"write", 1000, ENOSPC, "", "Could not write /m/T at byte 1,000: No space left on device."},
        {"write", 4294967295u, EIO, "",
         "Could not write /m/T at byte 4,294,967,295: Input/output error."},
        {"sync", 65536, EIO, "",
         "Could not flush /m/T to the device at byte 65,536: Input/output error."},
        {"seek", 12, EINVAL, "", "Could not seek in /m/T at byte 12: Invalid argument."},
        {"open", 0, 0, "The drive is no longer mounted.",
         "Could not open /m/T: The drive is no longer mounted."},
    };
    for (const Case& c : cases) {
        CFileException e;
        e.m_path = "/m/T";
        e.m_operation = c.operation;
        e.m_offset = c.offset;
        e.m_errno = c.error;
        e.m_reason = c.reason;
        EXPECT_EQ(e.Describe(), c.expected);
    }
}

TEST_F(FileTest, PathsLongerThanTheOldLimitWork)
{
    std::string dir = m_folder.Path();
    for (int i = 0; i < 4; ++i) {
        dir += CTempFolder::kSeparator + std::string(80, static_cast<char>('a' + i));
        ASSERT_TRUE(std::filesystem::create_directory(dir));
    }
    const std::string path = dir + CTempFolder::kSeparator + "TESTDATA.XXX";
    ASSERT_GT(path.size(), 300u);
    CFile file;
    CFileException error;
    ASSERT_TRUE(file.Open(path, kCreate, &error)) << error.Describe();
    EXPECT_EQ(file.GetFilePath(), path);
    file.Write("x", 1);
    file.Close();
    EXPECT_EQ(ReadAll<std::string>(path), "x");
}

TEST_F(FileTest, DirectTransfersFallBackToTheCacheWhereTheyCannotBeDirect)
{
    const std::string path = PathOf("TESTDATA.XXX");
    std::string bytes(10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + 1);
    }
    // Odd sizes from and into unaligned buffers: where O_DIRECT is taken at all, these
    // transfers are refused by it and must go through the cache instead, whole.
    std::vector<char> buffer(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + 1);
    CFile out;
    CFileException error;
    ASSERT_TRUE(out.Open(path, kCreate, &error));
    out.GoDirect();
    out.Write(buffer.data() + 1, 3001);
    out.Write(buffer.data() + 1 + 3001, 6999);
    out.Close();
    EXPECT_EQ(ReadAll<std::string>(path), bytes);

    CFile in;
    ASSERT_TRUE(in.Open(path, CFile::modeRead, &error));
    in.GoDirect();
    std::fill(buffer.begin(), buffer.end(), '\0');
    EXPECT_EQ(in.Read(buffer.data() + 1, 3001), 3001u);
    EXPECT_EQ(in.Read(buffer.data() + 1 + 3001, 8000), 6999u);
    EXPECT_EQ(std::string(buffer.data() + 1, bytes.size()), bytes);
}

TEST_F(FileTest, SyncAndDropKeepTheDataReadable)
{
    const std::string path = PathOf("cached.dat");
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    CFile out;
    CFileException error;
    ASSERT_TRUE(out.Open(path, kCreate, &error));
    out.Write(data.data(), static_cast<uint32_t>(data.size()));
    out.SyncToDevice();
    out.DropCachedPages();
    out.Close();

    CFile in;
    ASSERT_TRUE(in.Open(path, CFile::modeRead, &error));
    // A file open for reading can be synced too: the verifier does that before it drops.
    in.SyncToDevice();
    in.DropCachedPages();
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(in.Read(back.data(), static_cast<uint32_t>(back.size())), data.size());
    EXPECT_EQ(back, data);
}

// The writer's samples: what it wrote, read back through its own open, direct or not, while
// its writes go on where they were.
TEST_F(FileTest, ReadFromDeviceReadsWhatWasWrittenAndLeavesThePositionAlone)
{
    const std::string path = PathOf("TESTDATA.XXX");
    constexpr uint32_t kAlign = CFile::kDirectAlignment;
    std::vector<uint8_t> memory(5 * kAlign);
    const uintptr_t address = reinterpret_cast<uintptr_t>(memory.data());
    uint8_t* block = memory.data() + (kAlign - address % kAlign) % kAlign;
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "through the cache");
        CFile file;
        CFileException error;
        ASSERT_TRUE(
            file.Open(path, CFile::modeCreate | CFile::modeReadWrite | CFile::typeBinary, &error))
            << error.Describe();
        if (direct) {
            file.GoDirect();
        }
        for (uint8_t fill : {0x11, 0x22, 0x33}) {
            std::fill(block, block + kAlign, fill);
            file.Write(block, kAlign);
        }
        file.SyncToDevice();
        EXPECT_EQ(file.ReadFromDevice(kAlign, block, 2 * kAlign), 2 * kAlign);
        EXPECT_EQ(std::count(block, block + kAlign, 0x22), kAlign);
        EXPECT_EQ(std::count(block + kAlign, block + 2 * kAlign, 0x33), kAlign);
        // At the end of the file: what there is.
        EXPECT_EQ(file.ReadFromDevice(2 * kAlign, block, 4 * kAlign), kAlign);
        EXPECT_EQ(file.GetPosition(), 3 * kAlign);
        std::fill(block, block + kAlign, 0x44);
        file.Write(block, kAlign);
        file.Close();

        std::vector<uint8_t> expected;
        for (uint8_t fill : {0x11, 0x22, 0x33, 0x44}) {
            expected.insert(expected.end(), kAlign, fill);
        }
        EXPECT_EQ(ReadAll<std::vector<uint8_t>>(path), expected);
    }
}

}  // namespace
