// Windows' own side of file access: the unbuffered handle that makes a read-back reach the
// device, and how its sector rules are kept.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/unit/testsupport.h"

using platform::CFile;
using platform::CFileException;

namespace {

constexpr uint32_t kSector = CFile::kDirectAlignment;

// Memory on sector bounds, as the capacity test's ring gives it.
struct CAlignedBuffer {
    explicit CAlignedBuffer(size_t size)
        : bytes(static_cast<uint8_t*>(::operator new (size, std::align_val_t{kSector})))
    {}
    ~CAlignedBuffer() { ::operator delete (bytes, std::align_val_t{kSector}); }
    CAlignedBuffer(const CAlignedBuffer&) = delete;
    CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;
    uint8_t* bytes;
};

std::vector<uint8_t> Numbered(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 251);
    }
    return bytes;
}

// A file whose size is no whole number of sectors, read the way the verifier reads: aligned
// requests go through the unbuffered handle; the first request that is not aligned (the
// tail, after the short read at the end) goes through an ordinary handle opened in its place,
// and so does everything after it. Every byte must come back, each from where it belongs.
TEST(UnbufferedRead, AlignedPartThenTheTailThroughASecondHandle)
{
    struct Case {
        const char* what;
        uint32_t size;
        std::vector<uint32_t> requests;  // sizes asked for, in order
        std::vector<uint32_t> got;
        std::vector<bool> directAfter;  // IsDirect after each request
    };
    const Case cases[] = {
        {"short read at the end, then the tail",
         3 * kSector + 1234,
         {2 * kSector, 2 * kSector, kSector},
         {2 * kSector, kSector + 1234, 0},
         {true, false, false}},
        {"whole slots up to the end",
         4 * kSector + 17,
         {4 * kSector, 4 * kSector},
         {4 * kSector, 17},
         {true, false}},
        {"an odd request ends the unbuffered reads",
         3 * kSector + 5,
         {kSector, 1000, kSector, 4 * kSector},
         {kSector, 1000, kSector, kSector - 1000 + 5},
         {true, false, false, false}},
        {"less than a sector", 100, {kSector}, {100}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempFolder folder;
        const std::string path = folder.File("TESTDATA.XXX");
        const std::vector<uint8_t> bytes = Numbered(c.size);
        WriteAll(path, bytes);

        CFile file;
        CFileException error;
        ASSERT_TRUE(file.OpenPlain(path, CFile::modeRead, 0, &error)) << error.Describe();
        ASSERT_TRUE(file.GoDirect());
        EXPECT_TRUE(file.IsDirect());
        CAlignedBuffer buffer(4 * kSector);
        std::vector<uint8_t> back;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            const uint32_t got = file.Read(buffer.bytes, c.requests[i]);
            EXPECT_EQ(got, c.got[i]) << "request " << i;
            EXPECT_EQ(file.IsDirect(), c.directAfter[i]) << "request " << i;
            back.insert(back.end(), buffer.bytes, buffer.bytes + got);
        }
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(file.GetPosition(), c.size);
    }
}

// The writer's side: whole sectors straight to the file, then the unaligned end and the
// header at offset 0 through the ordinary handle that takes over.
TEST(UnbufferedWrite, WholeSectorsThenTheEndAndTheHeader)
{
    CTempFolder folder;
    const std::string path = folder.File("TESTDATA.XXX");
    const std::vector<uint8_t> bytes = Numbered(2 * kSector + 300);
    CAlignedBuffer buffer(2 * kSector);
    std::memcpy(buffer.bytes, bytes.data(), 2 * kSector);

    CFile file;
    CFileException error;
    ASSERT_TRUE(file.OpenPlain(path, CFile::modeCreate | CFile::modeWrite, 0, &error));
    ASSERT_TRUE(file.GoDirect());
    file.Write(buffer.bytes, 2 * kSector);
    EXPECT_TRUE(file.IsDirect());
    file.Write(bytes.data() + 2 * kSector, 300);
    EXPECT_FALSE(file.IsDirect());
    file.SeekTo(0);
    file.Write("HEAD", 4);
    file.SyncToDevice();
    file.Close();

    std::vector<uint8_t> expected = bytes;
    std::memcpy(expected.data(), "HEAD", 4);
    EXPECT_EQ(ReadAll(path), expected);
}

// The handle that takes over is the same file's, and the no-sharing open holds throughout.
TEST(UnbufferedRead, NoOtherOpenWhileTheHandlesChange)
{
    CTempFolder folder;
    const std::string path = folder.File("held.dat");
    WriteAll(path, Numbered(kSector + 10));
    CFile file;
    CFileException error;
    ASSERT_TRUE(file.Open(path, CFile::modeRead, &error));
    ASSERT_TRUE(file.GoDirect());
    CFile other;
    EXPECT_FALSE(other.Open(path, CFile::modeRead, &error));
    EXPECT_EQ(error.ReasonText(), "The file is already in use");
    CAlignedBuffer buffer(2 * kSector);
    EXPECT_EQ(file.Read(buffer.bytes, 2 * kSector), kSector + 10u);
    EXPECT_EQ(file.Read(buffer.bytes, 2 * kSector), 0u);
    EXPECT_FALSE(file.IsDirect());
    EXPECT_FALSE(other.Open(path, CFile::modeRead, &error));
    file.Close();
    EXPECT_TRUE(other.Open(path, CFile::modeRead, &error)) << error.Describe();
}

}  // namespace
