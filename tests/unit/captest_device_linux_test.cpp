// The capacity test against a real block device: a small ext4 image on a loop device. The
// test file's bytes are changed in the image itself, behind the page cache, as a drive that
// loses data would change them; the check must see it. Needs root and loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "captest/testplan.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"
#include "tests/unit/captest_support.h"

namespace {

struct CExtent {
    uint64_t logical;
    uint64_t physical;  // byte offset on the device, that is in the image
    uint64_t length;
    uint32_t flags;
};

// The file's extents as the filesystem maps them now, without forcing a flush first.
std::vector<CExtent> FileExtents(const std::string& path)
{
    constexpr uint32_t kMaxExtents = 256;
    std::vector<uint8_t> space(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(space.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kMaxExtents;
    std::vector<CExtent> extents;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return extents;
    }
    const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (result != 0) {
        ADD_FAILURE() << "FIEMAP failed on " << path;
        return extents;
    }
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
        const fiemap_extent& e = map->fm_extents[i];
        extents.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
    }
    return extents;
}

// Where the file's byte at `offset` lies in the image; 0 when it is not mapped.
uint64_t PhysicalOffset(const std::vector<CExtent>& extents, uint64_t offset)
{
    for (const CExtent& e : extents) {
        if (offset >= e.logical && offset < e.logical + e.length) {
            return e.physical + (offset - e.logical);
        }
    }
    return 0;
}

class CapacityTestOnDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OR_FAIL_ON_CI(testsupport::MissingForLoopMounts());
        m_image = m_folder.File("drive.img");
        m_mount = m_folder.File("drive");
        ASSERT_EQ(::mkdir(m_mount.c_str(), 0755), 0);
        SKIP_OR_FAIL_ON_CI(m_drive.Create(m_image, 16 << 20));
        SKIP_OR_FAIL_ON_CI(m_drive.Mount(m_mount));
    }

    void TearDown() override
    {
        // The worker's files close before m_drive unmounts.
        m_state.reset();
    }

    uint8_t ImageByte(uint64_t offset)
    {
        uint8_t byte = 0;
        const int fd = ::open(m_image.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
        return byte;
    }
    // Writes straight into the image file: the mounted filesystem's cached pages of the
    // test file do not see this.
    void SetImageByte(uint64_t offset, uint8_t byte)
    {
        const int fd = ::open(m_image.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
        ::close(fd);
    }

    CTempFolder m_folder;
    std::string m_image;
    std::string m_mount;
    testsupport::CLoopDrive m_drive;  // after m_folder: unmounted before the folder goes
    std::unique_ptr<CCapacityRig> m_state = std::make_unique<CCapacityRig>();
};

TEST_F(CapacityTestOnDevice, CheckReadsTheDeviceNotThePageCache)
{
    const std::string path = m_mount + "/TESTDATA.XXX";
    struct stat st;
    ASSERT_EQ(::stat(m_mount.c_str(), &st), 0);
    m_state->SetDevice(static_cast<uint64_t>(st.st_dev));
    m_state->write.path = path;
    m_state->check.path = path;
    m_state->write.plan = PlanTestFiles(8 << 20);

    CRecordingSink writeSink;
    RunTestWorker(TestWriteWorker, *m_state, writeSink);
    ASSERT_EQ(writeSink.m_posts.back().message, WM_TEST_WRITTEN);
    ASSERT_TRUE(writeSink.Values(WM_WORKER_ERROR).empty()) << writeSink.m_posts.end()[-2].text;

    // When the writer reports, the device holds the file: every extent is allocated (none
    // still delayed in memory) and the header, written last, is in the image.
    const std::vector<CExtent> extents = FileExtents(path);
    ASSERT_FALSE(extents.empty());
    for (const CExtent& e : extents) {
        EXPECT_EQ(e.flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN), 0u)
            << "extent at " << e.logical << " not on the device yet";
    }
    const uint64_t headerAt = PhysicalOffset(extents, 0);
    ASSERT_NE(headerAt, 0u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(ImageByte(headerAt + i), m_state->written.digest[i]) << "header byte " << i;
    }

    // Read the file once through the filesystem, so its pages sit in the cache, then change
    // one data byte on the device only.
    const std::vector<uint8_t> cached = ReadAll(path);
    ASSERT_TRUE(HeaderMatchesData(cached));
    constexpr uint64_t kChangedOffset = 1000000;
    const uint64_t changedAt = PhysicalOffset(extents, kChangedOffset);
    ASSERT_NE(changedAt, 0u);
    const uint8_t original = ImageByte(changedAt);
    ASSERT_EQ(original, cached[kChangedOffset]) << "FIEMAP points elsewhere";
    SetImageByte(changedAt, static_cast<uint8_t>(original ^ 0xFF));

    CRecordingSink verifySink;
    RunTestWorker(TestVerifyWorker, *m_state, verifySink);
    EXPECT_TRUE(verifySink.Values(WM_WORKER_ERROR).empty());
    EXPECT_FALSE(IsTestFileIntact(m_state->checked)) << "the check read the cached pages";

    // With the device's byte put back the same check passes: the change was the only cause.
    SetImageByte(changedAt, original);
    verifySink.m_posts.clear();
    RunTestWorker(TestVerifyWorker, *m_state, verifySink);
    EXPECT_TRUE(verifySink.Values(WM_WORKER_ERROR).empty());
    EXPECT_TRUE(IsTestFileIntact(m_state->checked));
}

}  // namespace
