#include "captest/testsampler.h"

#include <algorithm>
#include <cstdlib>

#include "platform/file.h"

namespace {

const CPrintedFile& FileOfStretch(const CRunPrints& run, uint64_t stretch)
{
    const auto next = std::upper_bound(
        run.files.begin(), run.files.end(), stretch,
        [](uint64_t s, const CPrintedFile& file) { return s < file.firstStretch; });
    return *(next - 1);
}

}  // namespace

CWriteSampler::CWriteSampler(const CStretchPrinter& printer, ISampleReader& reader, uint64_t seed)
    : m_run(printer.Prints()),
      m_reader(reader),
      m_checker(printer.Prints()),
      m_memory(printer.StretchBytes() + kPrintBlockBytes + platform::CFile::kDirectAlignment),
      m_randomState(seed)
{
    // Direct reads want a buffer aligned to 4 KiB.
    const uintptr_t address = reinterpret_cast<uintptr_t>(m_memory.data());
    const uintptr_t align = platform::CFile::kDirectAlignment;
    m_buffer = m_memory.data() + (align - address % align) % align;
}

bool CWriteSampler::Advance(uint64_t onDevice)
{
    if (m_lossFound || onDevice < m_nextRound) {
        return m_lossFound;
    }
    Round(onDevice);
    m_nextRound = (onDevice / kSampleIntervalBytes + 1) * kSampleIntervalBytes;
    return m_lossFound;
}

uint64_t CWriteSampler::RunOffsetOf(uint64_t stretch) const
{
    const CPrintedFile& file = FileOfStretch(m_run, stretch);
    return file.runOffset + (stretch - file.firstStretch) * m_run.stretchBytes;
}

uint64_t CWriteSampler::StretchAt(uint64_t at) const
{
    const auto next =
        std::upper_bound(m_run.files.begin(), m_run.files.end(), at,
                         [](uint64_t a, const CPrintedFile& file) { return a < file.runOffset; });
    const CPrintedFile& file = *(next - 1);
    return file.firstStretch + (at - file.runOffset) / m_run.stretchBytes;
}

bool CWriteSampler::Readable(uint64_t stretch, uint64_t onDevice) const
{
    if (stretch >= m_run.prints.size()) {
        return false;
    }
    const CPrintedFile& file = FileOfStretch(m_run, stretch);
    const bool open = m_run.lastOpen && &file == &m_run.files.back();
    if (open && stretch == file.firstStretch) {
        return false;
    }
    const uint64_t local = (stretch - file.firstStretch) * m_run.stretchBytes;
    return uint64_t{file.size} - local >= m_run.stretchBytes &&
           file.runOffset + local + m_run.stretchBytes <= onDevice;
}

CStretchFinding CWriteSampler::Sample(uint64_t stretch, uint64_t onDevice)
{
    const CPrintedFile& file = FileOfStretch(m_run, stretch);
    const uint64_t offset = (stretch - file.firstStretch) * m_run.stretchBytes;
    // A block more than the stretch, where the file has it on the device: a stretch as written
    // that a sector shift puts near the sample's end still lies whole in what was read.
    const uint64_t withBlock = offset + m_run.stretchBytes + kPrintBlockBytes;
    const bool blockMore = withBlock <= file.size && file.runOffset + withBlock <= onDevice;
    const uint32_t got = m_reader.Read(file.number, offset, m_buffer,
                                       m_run.stretchBytes + (blockMore ? kPrintBlockBytes : 0));
    ++m_samplesRead;
    CStretchFinding finding = m_checker.Check(stretch, m_buffer, got);
    if (finding.kind != StretchClass::Intact) {
        // Only now is the index of where data come from worth its sort: take in what was
        // printed since, and look again.
        m_checker.Reindex();
        finding = m_checker.Check(stretch, m_buffer, got);
    }
    if (m_sampled.size() <= stretch) {
        m_sampled.resize(static_cast<size_t>(stretch) + 1, 0);
    }
    m_sampled[static_cast<size_t>(stretch)] =
        static_cast<uint8_t>(1 + static_cast<int>(finding.kind));
    return finding;
}

std::vector<uint64_t> CWriteSampler::Picks(uint64_t onDevice)
{
    std::vector<uint64_t> picks;
    const auto pick = [&picks](uint64_t stretch) {
        if (std::find(picks.begin(), picks.end(), stretch) == picks.end()) {
            picks.push_back(stretch);
        }
    };
    // The stretch that ends `lag` bytes behind the newest byte on the device, or none.
    const auto endingBehind = [this, onDevice](uint64_t lag, uint64_t* stretch) {
        if (onDevice <= lag + m_run.stretchBytes) {
            return false;
        }
        const uint64_t end = onDevice - lag;
        *stretch = StretchAt(end - 1);
        if (RunOffsetOf(*stretch) + m_run.stretchBytes > end && *stretch > 0) {
            --*stretch;  // ends past the mark: the one before ends before it
        }
        return true;
    };

    const uint64_t first = m_run.lastOpen && m_run.files.size() == 1 ? 1 : 0;
    pick(first);
    uint64_t old = 0;
    const bool hasOld = endingBehind(kSampleLagBytes, &old);
    if (hasOld) {
        const uint64_t oldEnd = RunOffsetOf(old) + m_run.stretchBytes;
        for (uint64_t at = kFirstEarlyPointBytes; at <= kLastEarlyPointBytes; at *= 2) {
            if (at + m_run.stretchBytes <= oldEnd) {
                pick(StretchAt(at));
            }
        }
    }
    for (uint64_t lag = kSampleLagBytes; lag <= kLongestSampleLagBytes; lag *= 2) {
        uint64_t stretch = 0;
        if (endingBehind(lag, &stretch) && stretch > first) {
            pick(stretch);
        }
    }
    if (hasOld && old > first + 1) {
        pick(first + 1 + NextRandom() % (old - first - 1));
    }
    return picks;
}

void CWriteSampler::Round(uint64_t onDevice)
{
    if (m_run.files.empty()) {
        return;
    }
    const std::vector<uint64_t> picks = Picks(onDevice);
    m_reader.BeginRound();
    for (uint64_t stretch : picks) {
        if (!Readable(stretch, onDevice)) {
            continue;
        }
        const CStretchFinding finding = Sample(stretch, onDevice);
        if (finding.kind == StretchClass::Intact) {
            continue;
        }
        m_lossFound = true;
        m_loss.at = RunOffsetOf(stretch);
        m_loss.finding = finding;
        if (finding.kind == StretchClass::Overwritten) {
            // Data from `shift` bytes further on landed here: the drive keeps that many.
            m_loss.holdsBytes = static_cast<uint64_t>(std::llabs(finding.shift));
        } else {
            m_loss.holdsBytes = RunOffsetOf(Bisect(stretch, onDevice));
        }
        return;
    }
}

uint64_t CWriteSampler::Bisect(uint64_t lost, uint64_t onDevice)
{
    // low: the highest stretch read intact by this search, -1 for none.
    int64_t low = -1;
    uint64_t high = lost;
    for (unsigned reads = 0; reads<kMaxBisectionReads&& static_cast<int64_t>(high) - low> 1;
         ++reads) {
        uint64_t middle = static_cast<uint64_t>(low + (static_cast<int64_t>(high) - low) / 2);
        if (!Readable(middle, onDevice)) {
            // The open file's first stretch, or a file's short last one: its neighbour.
            ++middle;
            if (middle >= high || !Readable(middle, onDevice)) {
                break;
            }
        }
        if (Sample(middle, onDevice).kind == StretchClass::Intact) {
            low = static_cast<int64_t>(middle);
        } else {
            high = middle;
        }
    }
    return high;
}

uint64_t CWriteSampler::NextRandom()
{
    // splitmix64: a spot that no drive can predict from the schedule, the same for a seed.
    uint64_t z = (m_randomState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
