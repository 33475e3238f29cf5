// The writer's samples against an in-memory drive that keeps what it is told to: a run is
// printed as the writer prints it, the drive answers the samples, and the sampler must stop a
// wrapping or dropping drive soon after its real size, say what it holds, and never stop a
// good one; also where the filesystem left a gap where the wrap lands, where the drive keeps
// its first bytes out of the wrap, and where it keeps its latest writes in a cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "captest/stretchprints.h"
#include "captest/testplan.h"
#include "captest/testsampler.h"
#include "platform/file.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

enum class Drive { Good, Wrap, Drop };

// Beyond the kind and the real size: how the run lies on the drive and what the drive does.
struct CLayout {
    uint64_t keepFirst = 0;  // a wrap keeps [0, keepFirst) out of the wrap
    uint64_t cache = 0;      // the newest bytes written stay in the drive's RAM, read from there
    // The filesystem left the device bytes [gapAt, gapAt + gapBytes) out of the run: run
    // offsets from gapAt on lie gapBytes further on the device.
    uint64_t gapAt = 0;
    uint64_t gapBytes = 0;
};

// 8 bytes of the run's data at run offset `at` (a multiple of 8): the same every time.
uint64_t Word(uint64_t at)
{
    uint64_t z = at + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A run written to an in-memory drive, with the writer's schedule of what is on the device.
class CSampledRun : public ISampleReader {
public:
    CSampledRun(Drive drive, uint64_t realBytes, std::vector<uint64_t> sizes,
                const CLayout& layout = {})
        : m_drive(drive), m_real(realBytes), m_layout(layout), m_sizes(std::move(sizes))
    {
        for (uint64_t size : m_sizes) {
            m_starts.push_back(m_planned);
            m_planned += size;
        }
    }

    // Writes the run as the writer does, a MiB at a time, until its end or a proven loss:
    // every 64 MiB the range before the last one is on the device, and each file is whole on
    // it once ended. Returns the bytes written.
    uint64_t Write()
    {
        CStretchPrinter printer(m_planned);
        CWriteSampler sampler(printer, *this, 7);
        m_prints = &printer.Prints();
        std::vector<uint8_t> slot(kMiB);
        for (unsigned n = 0; n < m_sizes.size() && !sampler.LossFound(); ++n) {
            printer.BeginFile(n);
            m_open = n;
            uint64_t done = 0;
            for (; done < m_sizes[n] && !sampler.LossFound(); done += slot.size()) {
                const uint64_t length = std::min<uint64_t>(slot.size(), m_sizes[n] - done);
                Content(m_starts[n] + done, slot.data(), length);
                printer.Feed(slot.data(), length);
                m_written = m_starts[n] + done + length;
                const uint64_t fileDone = done + length;
                if (fileDone % (64 * kMiB) == 0 && fileDone >= 128 * kMiB) {
                    m_onDevice = m_starts[n] + fileDone - 64 * kMiB;
                    sampler.Advance(m_onDevice);
                }
            }
            // The file ends where it got to, with its real header.
            m_sizes[n] = std::min(done, m_sizes[n]);
            m_ended = n + 1;
            printer.EndFile(Header(n).data());
            m_onDevice = m_written;
            sampler.Advance(m_onDevice);
        }
        m_loss = sampler.Loss();
        m_lossFound = sampler.LossFound();
        m_samplesRead = sampler.SamplesRead();
        return m_written;
    }

    void BeginRound() override { ++m_rounds; }

    uint32_t Read(unsigned number, uint64_t offset, uint8_t* buffer, uint32_t count) override
    {
        EXPECT_LT(number, m_sizes.size());
        const uint64_t at = m_starts[number] + offset;
        // Only what the device holds is read, never the open file's first stretch, and only
        // whole stretches (and a block past one, where the file has it), aligned for direct
        // reads.
        EXPECT_LE(at + count, m_onDevice) << "file " << number << " at " << offset;
        EXPECT_LE(offset + count, m_sizes[number]) << "file " << number << " at " << offset;
        EXPECT_FALSE(number == m_open && number >= m_ended && offset == 0);
        EXPECT_TRUE(count == m_prints->stretchBytes || count == m_prints->stretchBytes + 4096)
            << count;
        EXPECT_EQ(offset % platform::CFile::kDirectAlignment, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % platform::CFile::kDirectAlignment, 0u);
        m_reads.push_back({number, offset});
        for (uint64_t block = 0; block < count; block += 4096) {
            Stored(at + block, buffer + block);
        }
        return count;
    }

    struct CRead {
        unsigned number;
        uint64_t offset;
    };
    std::vector<CRead> m_reads;
    CEarlyLoss m_loss;
    bool m_lossFound = false;
    uint64_t m_samplesRead = 0;
    unsigned m_rounds = 0;

private:
    std::vector<uint8_t> Header(unsigned n) const
    {
        std::vector<uint8_t> header(16);
        std::memcpy(header.data(), &n, sizeof n);
        header[15] = 0xA5;
        return header;
    }

    // The run's bytes [at, at + length) as written: the data, a file's header at its start
    // (the placeholder until the file has ended).
    void Content(uint64_t at, uint8_t* bytes, uint64_t length) const
    {
        for (uint64_t i = 0; i < length; i += 8) {
            const uint64_t word = Word(at + i);
            std::memcpy(bytes + i, &word, 8);
        }
        for (unsigned n = 0; n < m_starts.size(); ++n) {
            if (m_starts[n] >= at && m_starts[n] < at + length) {
                const std::vector<uint8_t> header =
                    n < m_ended ? Header(n)
                                : std::vector<uint8_t>(kUnfinishedHeader, kUnfinishedHeader + 16);
                std::memcpy(bytes + (m_starts[n] - at), header.data(), header.size());
            }
        }
    }

public:
    // Where run offset `at` lies on the device.
    uint64_t DeviceOffset(uint64_t at) const
    {
        return at < m_layout.gapAt ? at : at + m_layout.gapBytes;
    }

private:
    // The run offset that lies at device offset `device`; false in the gap.
    bool RunOffset(uint64_t device, uint64_t* at) const
    {
        if (device < m_layout.gapAt) {
            *at = device;
            return true;
        }
        if (device < m_layout.gapAt + m_layout.gapBytes) {
            return false;
        }
        *at = device - m_layout.gapBytes;
        return true;
    }

    // The 4 KiB the drive holds at run offset `at`: from the cache while it is among the newest
    // m_layout.cache bytes written, else from the flash, where only what left the cache lands.
    void Stored(uint64_t at, uint8_t* block) const
    {
        const uint64_t flashed = m_written > m_layout.cache ? m_written - m_layout.cache : 0;
        if (at + 4096 > flashed) {
            Content(at, block, 4096);
            return;
        }
        const uint64_t device = DeviceOffset(at);
        if (m_drive == Drive::Drop && device >= m_real) {
            std::memset(block, 0, 4096);
            return;
        }
        uint64_t source = at;
        if (m_drive == Drive::Wrap && device >= m_layout.keepFirst) {
            // The last write that reached the flash on this cell: device offsets that far apart
            // share it.
            const uint64_t period = m_real - m_layout.keepFirst;
            const uint64_t cell = m_layout.keepFirst + (device - m_layout.keepFirst) % period;
            for (uint64_t other = cell;; other += period) {
                uint64_t candidate = 0;
                if (!RunOffset(other, &candidate)) {
                    continue;
                }
                if (candidate + 4096 > flashed) {
                    break;
                }
                source = candidate;
            }
        }
        Content(source, block, 4096);
    }

    const Drive m_drive;
    const uint64_t m_real;  // device bytes
    const CLayout m_layout;
    std::vector<uint64_t> m_sizes;
    std::vector<uint64_t> m_starts;
    uint64_t m_planned = 0;
    uint64_t m_written = 0;
    uint64_t m_onDevice = 0;
    unsigned m_open = 0;
    unsigned m_ended = 0;  // files 0 to m_ended - 1 have their real headers
    const CRunPrints* m_prints = nullptr;
};

TEST(WriteSampler, StopsAWrappingOrDroppingDriveSoonAfterItsRealSizeAndNeverAGoodOne)
{
    struct Case {
        const char* what;
        Drive drive;
        uint64_t real;
        std::vector<uint64_t> sizes;  // multiples of 4 KiB, not of the 1 MiB stretch
        CLayout layout;
    };
    const Case cases[] = {
        {"good drive, one file", Drive::Good, 0, {700 * kMiB + 4096}, {}},
        {"good drive, several files",
         Drive::Good,
         0,
         {300 * kMiB + 8192, 200 * kMiB + 4096, 250 * kMiB},
         {}},
        {"good drive with a cache", Drive::Good, 0, {700 * kMiB + 4096}, {0, 256 * kMiB}},
        {"wrap in the first file", Drive::Wrap, 256 * kMiB, {1200 * kMiB + 4096}, {}},
        {"wrap in a later file",
         Drive::Wrap,
         448 * kMiB,
         {300 * kMiB + 8192, 200 * kMiB + 4096, 500 * kMiB + 12288},
         {}},
        // The run skips the device's bytes around the real size: the writes past it land
        // 47 MiB or 100 MiB into the run, behind the start, which stays intact. Large, so that
        // the random sample alone would seldom find the overwritten stretches in time.
        {"wrap landing 47 MiB into the run",
         Drive::Wrap,
         2900 * kMiB,
         {3000 * kMiB, 800 * kMiB},
         {0, 0, 2883 * kMiB, 64 * kMiB}},
        {"wrap landing 100 MiB into the run",
         Drive::Wrap,
         2900 * kMiB + 4096,
         {3000 * kMiB, 800 * kMiB},
         {0, 0, 2890 * kMiB, 110 * kMiB + 4096}},
        {"wrap keeping its first 64 MiB",
         Drive::Wrap,
         2900 * kMiB,
         {2000 * kMiB + 8192, 1800 * kMiB},
         {64 * kMiB}},
        {"wrap behind a 256 MiB cache", Drive::Wrap, 500 * kMiB, {1500 * kMiB}, {0, 256 * kMiB}},
        // Sizes of whole sectors but no whole block: data move by a sector shift, and the
        // stretch as written that starts 1,536 or 3,584 bytes before each sample's end is found
        // in the block read past it.
        {"wrap at a size no multiple of 4 KiB",
         Drive::Wrap,
         256 * kMiB + 1536,
         {1200 * kMiB + 4096},
         {}},
        {"wrap at a size no multiple of 4 KiB, in a later file",
         Drive::Wrap,
         448 * kMiB + 3584,
         {300 * kMiB + 8192, 200 * kMiB + 4096, 500 * kMiB + 12288},
         {}},
        {"drop in the first file", Drive::Drop, 300 * kMiB, {1200 * kMiB + 4096}, {}},
        {"drop in a later file",
         Drive::Drop,
         520 * kMiB + 40960,
         {300 * kMiB + 8192, 200 * kMiB + 4096, 600 * kMiB + 12288},
         {}},
        // In the first stretch of the file being written, which cannot be read yet.
        {"drop at the start of a later file",
         Drive::Drop,
         500 * kMiB + 16384,
         {300 * kMiB + 8192, 200 * kMiB + 4096, 600 * kMiB + 12288},
         {}},
        {"drop behind a 256 MiB cache", Drive::Drop, 400 * kMiB, {1500 * kMiB}, {0, 256 * kMiB}},
        {"drop behind a 1 GiB cache",
         Drive::Drop,
         300 * kMiB + 4096,
         {1000 * kMiB, 1000 * kMiB, 500 * kMiB},
         {0, 1024 * kMiB}},
        // Between two lags: the next one sees past it.
        {"drop behind a 300 MiB cache", Drive::Drop, 400 * kMiB, {1800 * kMiB}, {0, 300 * kMiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSampledRun run(c.drive, c.real, c.sizes, c.layout);
        const uint64_t written = run.Write();
        EXPECT_GT(run.m_samplesRead, 0u);
        if (c.drive == Drive::Good) {
            EXPECT_FALSE(run.m_lossFound)
                << StretchClassName(run.m_loss.finding.kind) << " at " << run.m_loss.at;
            continue;
        }
        ASSERT_TRUE(run.m_lossFound) << written << " bytes written";
        // As the drive counts it: how far past its real size the writes reached.
        EXPECT_LE(run.DeviceOffset(written),
                  c.real + EarlyStopBoundBytes(c.layout.cache, c.drive == Drive::Wrap))
            << (run.DeviceOffset(written) - c.real) / kMiB << " MiB past the real size";
        EXPECT_LT(run.m_loss.at, written);
        // A round reads its few samples; the bisection its few more.
        EXPECT_LE(run.m_samplesRead, kMaxRoundReads * run.m_rounds + kMaxBisectionReads);
        if (c.drive == Drive::Wrap) {
            EXPECT_EQ(run.m_loss.finding.kind, StretchClass::Overwritten);
            // The drive's wrap, give or take what the filesystem skipped.
            const uint64_t period = c.real - c.layout.keepFirst;
            EXPECT_LE(run.m_loss.holdsBytes, period);
            EXPECT_GE(run.m_loss.holdsBytes, period - c.layout.gapBytes);
        } else {
            EXPECT_EQ(run.m_loss.finding.kind, StretchClass::Lost);
            EXPECT_EQ(run.m_loss.finding.fill, 0);
            // Bisected to the stretch where the loss begins, past any cache.
            EXPECT_LT(run.m_loss.holdsBytes, c.real + kMiB);
            EXPECT_GT(run.m_loss.holdsBytes + kMiB, c.real);
        }
    }
}

TEST(WriteSampler, ReadsTheStartTheOldAndFilesClosedAlready)
{
    CSampledRun run(Drive::Good, 0, {300 * kMiB + 8192, 200 * kMiB + 4096, 250 * kMiB});
    run.Write();
    bool firstStretchOfFirstFile = false;
    bool closedFile = false;
    for (const CSampledRun::CRead& read : run.m_reads) {
        firstStretchOfFirstFile |= read.number == 0 && read.offset == 0;
        closedFile |= read.number == 1;
    }
    // TESTDATA.XXX's first stretch once its header is final; TESTDATA.001 is read once it is
    // closed and lies far enough behind what is written.
    EXPECT_TRUE(firstStretchOfFirstFile);
    EXPECT_TRUE(closedFile);
    // One round per 128 MiB of the run on the device, 750 MiB in all.
    EXPECT_EQ(run.m_rounds, 5u);
}

}  // namespace
