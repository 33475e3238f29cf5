// The fixture itself: a file written and synced reads back intact from a good drive only, once
// its cached pages are dropped; a drive's write cache and a replug; the fake's count. This is what
// makes the fake drives worth testing the program on.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/fakedrive/fakedrive.h"
#include "tests/fakedrive/fakedrivetest.h"

namespace {

using fakedrive::Kind;

constexpr size_t kChunk = 1024 * 1024;

enum class ReadBack { Intact, Different, IoError };

// Chunk number index of the file's contents: the same bytes every time it is asked for.
void FillChunk(uint64_t index, std::vector<unsigned char>& chunk)
{
    std::mt19937_64 generator(index + 1);
    for (size_t i = 0; i < chunk.size(); i += sizeof(uint64_t)) {
        uint64_t word = generator();
        memcpy(&chunk[i], &word, sizeof word);
    }
}

// Writes size bytes (a multiple of kChunk) to path with fsync, drops the file's cached pages
// and reads it back. *detail says where it differed or what failed.
ReadBack WriteSyncDropAndReadBack(const std::string& path, uint64_t size, std::string* detail)
{
    std::vector<unsigned char> chunk(kChunk);
    std::vector<unsigned char> readBack(kChunk);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *detail = std::string("open for writing: ") + strerror(errno);
        return ReadBack::IoError;
    }
    for (uint64_t index = 0; index < size / kChunk; ++index) {
        FillChunk(index, chunk);
        if (write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) {
            *detail = "write of chunk " + std::to_string(index) + ": " + strerror(errno);
            close(fd);
            return ReadBack::IoError;
        }
    }
    if (fsync(fd) != 0) {
        *detail = std::string("fsync: ") + strerror(errno);
        close(fd);
        return ReadBack::IoError;
    }
    close(fd);

    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *detail = std::string("open for reading: ") + strerror(errno);
        return ReadBack::IoError;
    }
    // Synced pages are clean, so this empties the cache of the file: the reads reach the drive.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ReadBack result = ReadBack::Intact;
    for (uint64_t index = 0; index < size / kChunk && result == ReadBack::Intact; ++index) {
        ssize_t got = read(fd, readBack.data(), kChunk);
        if (got != static_cast<ssize_t>(kChunk)) {
            *detail = "read of chunk " + std::to_string(index) + ": " +
                      (got < 0 ? strerror(errno) : "short read");
            result = ReadBack::IoError;
        } else {
            FillChunk(index, chunk);
            if (chunk != readBack) {
                *detail = "chunk " + std::to_string(index) + " differs";
                result = ReadBack::Different;
            }
        }
    }
    close(fd);
    return result;
}

using FakeDriveFixtureTest = fakedrive::CFakeDriveTest;

TEST_P(FakeDriveFixtureTest, FileOfMostOfTheFreeSpaceSurvivesOnlyOnAGoodDrive)
{
    const fakedrive::DriveCase& drive = GetParam();
    struct statvfs fs;
    ASSERT_EQ(statvfs(m_drive->MountPoint().c_str(), &fs), 0) << strerror(errno);
    uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // Nine tenths, like the program's test file: on a fake drive far more than it keeps.
    uint64_t size = freeBytes / 10 * 9 / kChunk * kChunk;
    ASSERT_GT(size, drive.claimedBytes / 2) << "the drive does not offer the size it claims";

    std::string detail;
    ReadBack result = WriteSyncDropAndReadBack(m_drive->MountPoint() + "/probe", size, &detail);
    if (drive.kind == Kind::Good)
        EXPECT_EQ(result, ReadBack::Intact) << detail;
    else
        EXPECT_NE(result, ReadBack::Intact) << size << " bytes read back intact";
}

INSTANTIATE_TEST_SUITE_P(Drives, FakeDriveFixtureTest, testing::ValuesIn(fakedrive::kDriveCases),
                         fakedrive::DriveCaseName);

struct Extent {
    uint64_t logical;   // file offset
    uint64_t physical;  // offset on the disk
    uint64_t length;
};

// Where the file's bytes lie on the disk beneath its filesystem (FIEMAP, after a sync).
std::vector<Extent> FileExtents(int fd, std::string* detail)
{
    constexpr unsigned kMaxExtents = 4096;
    std::vector<char> buffer(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMaxExtents;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
        *detail = std::string("FIEMAP: ") + strerror(errno);
        return {};
    }
    std::vector<Extent> extents;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        extents.push_back({e.fe_logical, e.fe_physical, e.fe_length});
    }
    return extents;
}

// The flip drive: a file written to it reads back with one bit flipped at each place of the disk
// that ends a stretch of the period, and nowhere else.
TEST(FakeDriveFlip, FileReadsBackWithOneBitFlippedAtTheEndOfEveryPeriodOfTheDisk)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kClaimed = 256 * kChunk;
    constexpr uint64_t kPeriod = 32 * kChunk;
    auto drive = std::make_unique<fakedrive::CFakeDrive>(Kind::Flip, kClaimed, kClaimed,
                                                         fakedrive::Format::Ext4, "", kPeriod);
    const std::string path = drive->MountPoint() + "/probe";
    struct statvfs fs;
    ASSERT_EQ(statvfs(drive->MountPoint().c_str(), &fs), 0) << strerror(errno);
    const uint64_t size =
        static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 10 * 9 / kChunk * kChunk;

    std::string detail;
    EXPECT_EQ(WriteSyncDropAndReadBack(path, size, &detail), ReadBack::Different) << detail;

    // Every differing byte of the file: where, and which bits.
    std::map<uint64_t, unsigned> flipped;
    std::vector<unsigned char> chunk(kChunk);
    std::vector<unsigned char> readBack(kChunk);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    for (uint64_t index = 0; index < size / kChunk; ++index) {
        ASSERT_EQ(read(fd, readBack.data(), kChunk), static_cast<ssize_t>(kChunk));
        FillChunk(index, chunk);
        for (size_t i = 0; i < kChunk; ++i) {
            if (chunk[i] != readBack[i]) flipped[index * kChunk + i] = chunk[i] ^ readBack[i];
        }
    }
    const std::vector<Extent> extents = FileExtents(fd, &detail);
    close(fd);
    ASSERT_FALSE(extents.empty()) << detail;

    // The file offsets that lie on the last byte of a period of the disk.
    std::map<uint64_t, unsigned> expected;
    for (const Extent& e : extents) {
        uint64_t at = e.physical / kPeriod * kPeriod + kPeriod - 1;
        for (at += at < e.physical ? kPeriod : 0; at < e.physical + e.length; at += kPeriod) {
            const uint64_t offset = e.logical + (at - e.physical);
            if (offset < size) expected[offset] = 1;
        }
    }
    EXPECT_GE(expected.size(), 4u) << "the file covers too few periods to show anything";
    EXPECT_EQ(flipped, expected);

    for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

// Reads path whole and compares it with the chunks FillChunk makes, after dropping its cached
// pages. Intact, Different (also shorter or longer) or IoError (also missing).
ReadBack ReadBackFile(const std::string& path, uint64_t size, std::string* detail)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *detail = std::string("open: ") + strerror(errno);
        return ReadBack::IoError;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<unsigned char> chunk(kChunk);
    std::vector<unsigned char> readBack(kChunk);
    ReadBack result = ReadBack::Intact;
    for (uint64_t index = 0; index < size / kChunk && result == ReadBack::Intact; ++index) {
        ssize_t got = read(fd, readBack.data(), kChunk);
        FillChunk(index, chunk);
        if (got < 0) {
            *detail = std::string("read: ") + strerror(errno);
            result = ReadBack::IoError;
        } else if (got != static_cast<ssize_t>(kChunk) || chunk != readBack) {
            *detail = "chunk " + std::to_string(index) + " differs";
            result = ReadBack::Different;
        }
    }
    if (result == ReadBack::Intact && read(fd, readBack.data(), 1) != 0) {
        *detail = "longer than written";
        result = ReadBack::Different;
    }
    close(fd);
    return result;
}

// A good drive with a write cache that lies: what was synced reads back intact until the drive
// is unplugged; then the newest writes, still in the cache, are gone, while older ones, pushed
// out to the flash by later writes, stay. The fake counts where the writes went.
TEST(FakeDriveCache, SyncedWritesReadBackUntilReplugThenOnlyThoseOutOfTheCacheSurvive)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kClaimed = 64 * kChunk;
    constexpr uint64_t kCache = 8 * kChunk;
    fakedrive::DriveOptions options;
    options.cacheBytes = kCache;
    auto drive = std::make_unique<fakedrive::CFakeDrive>(Kind::Good, kClaimed, kClaimed, options);
    const std::string older = drive->MountPoint() + "/older";
    const std::string newer = drive->MountPoint() + "/newer";
    constexpr uint64_t kOlderSize = 4 * kChunk;
    constexpr uint64_t kNewerSize = 2 * kCache;  // pushes the older file out to the flash

    std::string detail;
    ASSERT_EQ(WriteSyncDropAndReadBack(older, kOlderSize, &detail), ReadBack::Intact) << detail;
    ASSERT_EQ(WriteSyncDropAndReadBack(newer, kNewerSize, &detail), ReadBack::Intact) << detail;
    fakedrive::FlashCount before = drive->ReadCount();
    EXPECT_EQ(before.cached, kCache);
    EXPECT_EQ(before.pastReal, 0u) << "a good drive has no bytes past its real size";
    EXPECT_GE(before.highestEnd, kOlderSize + kNewerSize);
    EXPECT_LE(before.highestEnd, kClaimed);

    drive->Replug();
    fakedrive::FlashCount after = drive->ReadCount();
    EXPECT_EQ(after.lost, kCache);
    EXPECT_LT(after.cached, kChunk) << "more than the mount's own writes in the cache";
    EXPECT_EQ(ReadBackFile(older, kOlderSize, &detail), ReadBack::Intact) << detail;
    // The newer file's last 8 MiB, and its inode, never reached the flash.
    EXPECT_NE(ReadBackFile(newer, kNewerSize, &detail), ReadBack::Intact);

    for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

// A replug on every filesystem the tests use: a good drive without a cache keeps what it holds.
class FakeDriveReplugTest : public testing::TestWithParam<fakedrive::Format> {};

TEST_P(FakeDriveReplugTest, AGoodDriveWithoutACacheKeepsAFileAcrossAReplug)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingFormatTool(GetParam()));
    constexpr uint64_t kClaimed = 64 * kChunk;
    fakedrive::DriveOptions options;
    options.format = GetParam();
    auto drive = std::make_unique<fakedrive::CFakeDrive>(Kind::Good, kClaimed, kClaimed, options);
    const std::string path = drive->MountPoint() + "/probe";
    constexpr uint64_t kSize = 8 * kChunk;
    std::string detail;
    ASSERT_EQ(WriteSyncDropAndReadBack(path, kSize, &detail), ReadBack::Intact) << detail;
    const std::string mountPoint = drive->MountPoint();
    drive->Replug();
    EXPECT_EQ(drive->MountPoint(), mountPoint);
    EXPECT_EQ(ReadBackFile(path, kSize, &detail), ReadBack::Intact) << detail;
    EXPECT_EQ(drive->ReadCount().lost, 0u);

    for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

INSTANTIATE_TEST_SUITE_P(Formats, FakeDriveReplugTest,
                         testing::Values(fakedrive::Format::Ext4, fakedrive::Format::ExFat,
                                         fakedrive::Format::Ntfs),
                         [](const testing::TestParamInfo<fakedrive::Format>& info) {
                             return std::string(fakedrive::FormatName(info.param));
                         });

// Without a cache a replug loses nothing; the count of a wrap drive shows how far past its real
// flash a file went.
TEST(FakeDriveCount, AWrapDriveCountsTheBytesWrittenPastItsRealSize)
{
    SKIP_OR_FAIL_ON_CI(fakedrive::MissingPrerequisite());
    constexpr uint64_t kClaimed = 64 * kChunk;
    constexpr uint64_t kReal = 16 * kChunk;
    auto drive = std::make_unique<fakedrive::CFakeDrive>(Kind::Wrap, kClaimed, kReal,
                                                         fakedrive::DriveOptions{});
    EXPECT_EQ(drive->ReadCount().highestEnd, 0u) << "the count starts after formatting";
    const std::string path = drive->MountPoint() + "/probe";
    constexpr uint64_t kSize = 2 * kReal;
    std::string detail;
    EXPECT_EQ(WriteSyncDropAndReadBack(path, kSize, &detail), ReadBack::Different) << detail;
    fakedrive::FlashCount count = drive->ReadCount();
    // One block group: ext4 puts the file in one piece after its tables, which lie at the start.
    EXPECT_GE(count.pastReal, kSize - kReal);
    EXPECT_LT(count.pastReal, kSize);
    EXPECT_GE(count.highestEnd, kSize);
    EXPECT_LT(count.highestEnd, kClaimed);

    drive->Replug();
    EXPECT_EQ(drive->ReadCount().lost, 0u);
    EXPECT_EQ(ReadBackFile(path, kSize, &detail), ReadBack::Different) << detail;

    for (const std::string& problem : drive->Remove()) ADD_FAILURE() << "tear-down: " << problem;
}

}  // namespace
