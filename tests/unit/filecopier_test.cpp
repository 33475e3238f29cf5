#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/unit/testsupport.h"

using platform::CFile;
using platform::CFileCopier;
using platform::CFileException;

namespace {

constexpr unsigned kCreate = CFile::modeCreate | CFile::modeWrite | CFile::typeBinary;
constexpr uint32_t kBlock = 32768;

class FileCopierTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return m_folder.File(name); }

    void Open(CFile& file, const std::string& path, unsigned flags)
    {
        CFileException error;
        ASSERT_TRUE(file.Open(path, flags, &error)) << error.Describe();
    }

    // Copies source to destination in blocks as the benchmark's Copy does; returns the counts.
    std::vector<uint32_t> CopyInBlocks(CFile& source, CFile& destination)
    {
        CFileCopier copier;
        std::vector<uint32_t> counts;
        uint32_t got;
        do {
            got = copier.Copy(source, destination, m_buffer.data(), kBlock);
            counts.push_back(got);
        } while (got == kBlock);
        return counts;
    }

    CTempFolder m_folder;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kBlock);
};

TEST_F(FileCopierTest, CopiesEveryByteAndMovesBothPositions)
{
    const struct {
        uint32_t size;
        std::vector<uint32_t> counts;
    } cases[] = {
        {0, {0}}, {1, {1}}, {32767, {32767}}, {32768, {32768, 0}}, {65541, {32768, 32768, 5}},
    };
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        for (uint32_t i = 0; i < c.size; ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 256);
        }
        std::ofstream(PathOf("source"), std::ios::binary | std::ios::trunc) << bytes;

        CFile source, destination;
        Open(source, PathOf("source"), CFile::modeRead);
        Open(destination, PathOf("copy"), kCreate);
        EXPECT_EQ(CopyInBlocks(source, destination), c.counts) << c.size << " bytes";
        EXPECT_EQ(source.GetPosition(), c.size);
        EXPECT_EQ(destination.GetPosition(), c.size);
        destination.Close();
        EXPECT_EQ(ReadAll<std::string>(PathOf("copy")), bytes) << c.size << " bytes";
    }
}

// Linux only to the end: splice's own fallbacks (procfs, /dev/full), and a folder that opens
// for reading, which Windows refuses at the open (file_test.cpp shows that).
#if !defined(_WIN32)
TEST_F(FileCopierTest, SourceThatCannotSpliceGoesThroughTheBuffer)
{
    // procfs gives no splice for this file; its contents are stable for this process.
    CFile source, destination;
    Open(source, "/proc/self/cmdline", CFile::modeRead);
    Open(destination, PathOf("copy"), kCreate);
    CopyInBlocks(source, destination);
    destination.Close();
    const std::string expected = ReadAll<std::string>("/proc/self/cmdline");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ReadAll<std::string>(PathOf("copy")), expected);
}

TEST_F(FileCopierTest, DestinationThatCannotSpliceGetsTheBytesWrittenAndItsErrorReported)
{
    // /dev/full refuses splice: the block already in the pipe is taken back and written, and
    // the write's own error comes out, not splice's EINVAL.
    std::ofstream(PathOf("source"), std::ios::binary) << std::string(40000, 's');
    CFile source, full;
    Open(source, PathOf("source"), CFile::modeRead);
    Open(full, "/dev/full", kCreate);
    CFileCopier copier;
    try {
        copier.Copy(source, full, m_buffer.data(), kBlock);
        FAIL() << "copying to /dev/full did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_operation, "write");
        EXPECT_EQ(e.m_errno, ENOSPC);
        EXPECT_EQ(e.m_path, "/dev/full");
        EXPECT_EQ(e.m_offset, 0u);
    }
    EXPECT_EQ(source.GetPosition(), kBlock);
}

TEST_F(FileCopierTest, ReadErrorOfTheSourceIsThrownWithItsCause)
{
    CFile source, destination;
    Open(source, m_folder.Path(), CFile::modeRead);  // a directory opens for reading but reads fail
    Open(destination, PathOf("copy"), kCreate);
    CFileCopier copier;
    try {
        copier.Copy(source, destination, m_buffer.data(), kBlock);
        FAIL() << "copying a directory did not throw";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_operation, "read");
        EXPECT_EQ(e.m_errno, EISDIR);
        EXPECT_EQ(e.m_path, m_folder.Path());
    }
}
#endif

}  // namespace
