#include "captest/stretchprints.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

uint32_t StretchBytesFor(uint64_t runBytes)
{
    uint32_t bytes = kStretchBytes;
    while (bytes < kMaxStretchBytes && (runBytes + bytes - 1) / bytes > kMaxRunStretches) {
        bytes *= 2;
    }
    return bytes;
}

uint64_t CRunPrints::RunBytes() const
{
    return files.empty() ? 0 : files.back().runOffset + files.back().size;
}

uint64_t CRunPrints::StretchesOf(uint64_t size) const
{
    return (size + stretchBytes - 1) / stretchBytes;
}

uint64_t LayOutFiles(std::vector<CPrintedFile>& files, uint32_t stretchBytes)
{
    uint64_t stretches = 0;
    uint64_t runOffset = 0;
    for (CPrintedFile& file : files) {
        file.firstStretch = stretches;
        file.runOffset = runOffset;
        stretches += (uint64_t{file.size} + stretchBytes - 1) / stretchBytes;
        runOffset += file.size;
    }
    return stretches;
}

namespace {

constexpr uint32_t kSectorBytes = 512;
// Of the stretch before, what a block that starts at one of its sectors reaches into this one.
constexpr uint32_t kLeadBytes = kPrintBlockBytes - kSectorBytes;

// The print of a stretch from its blocks' prints, hashed as little-endian bytes so that a map
// means the same on every machine. `bytes` is room for them, kept by the caller.
uint64_t StretchPrint(const std::vector<uint64_t>& blocks, std::vector<uint8_t>& bytes)
{
    bytes.resize(blocks.size() * 8);
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (size_t i = 0; i < 8; ++i) {
            bytes[b * 8 + i] = static_cast<uint8_t>(blocks[b] >> (8 * i));
        }
    }
    return XXH3_64bits(bytes.data(), bytes.size());
}

// The fill value of a block of one byte value, or -1.
int UniformValue(const uint8_t* bytes, size_t count)
{
    if (count == 0 || std::memcmp(bytes, bytes + 1, count - 1) != 0) {
        return -1;
    }
    return bytes[0];
}

}  // namespace

// The blocks of one stretch as they are fed: their prints and, for the checker, the value of
// the first block of one byte value. Input need not come in whole blocks.
class CBlockPrinter {
public:
    // checking: also note what the checker looks at in a stretch read back.
    CBlockPrinter(uint32_t stretchBytes, bool checking) : m_checking(checking)
    {
        m_hashes.reserve(stretchBytes / kPrintBlockBytes);
        m_bytes.reserve(stretchBytes / kPrintBlockBytes * 8);
        if (checking) {
            m_heads.reserve(stretchBytes / kSectorBytes * kTestHeaderSize);
        }
    }

    void Reset()
    {
        m_hashes.clear();
        m_heads.clear();
        m_partialFill = 0;
        m_fill = -1;
    }

    // Bytes of the current stretch, never past its end.
    void Add(const uint8_t* bytes, size_t count)
    {
        if (m_partialFill > 0) {
            const size_t n = std::min<size_t>(count, kPrintBlockBytes - m_partialFill);
            std::memcpy(m_partial + m_partialFill, bytes, n);
            m_partialFill += static_cast<uint32_t>(n);
            bytes += n;
            count -= n;
            if (m_partialFill == kPrintBlockBytes) {
                Block(m_partial, kPrintBlockBytes);
                m_partialFill = 0;
            }
        }
        while (count >= kPrintBlockBytes) {
            Block(bytes, kPrintBlockBytes);
            bytes += kPrintBlockBytes;
            count -= kPrintBlockBytes;
        }
        if (count > 0) {
            std::memcpy(m_partial, bytes, count);
            m_partialFill = static_cast<uint32_t>(count);
        }
    }

    // The stretch's short last block, if any.
    void Finish()
    {
        if (m_partialFill > 0) {
            Block(m_partial, m_partialFill);
            m_partialFill = 0;
        }
    }

    const std::vector<uint64_t>& Hashes() const { return m_hashes; }
    uint64_t Print() { return StretchPrint(m_hashes, m_bytes); }
    // The print of other block prints (a stretch kept aside), with the same room.
    uint64_t PrintOf(const std::vector<uint64_t>& blocks) { return StretchPrint(blocks, m_bytes); }
    // The value of its first block of one byte value, -1 if none. A block shorter than a
    // sector does not count: a few random bytes can be alike.
    int Fill() const { return m_fill; }
    // The first 16 bytes of sector `index` (zeros where the stretch is shorter): where a test
    // file's header lands when a drive puts it on data of another place.
    const uint8_t* Head(size_t index) const { return m_heads.data() + index * kTestHeaderSize; }
    size_t Heads() const { return m_heads.size() / kTestHeaderSize; }

private:
    void Block(const uint8_t* bytes, size_t count)
    {
        m_hashes.push_back(XXH3_64bits(bytes, count));
        if (!m_checking) {
            return;
        }
        if (m_fill < 0 && count >= 512) {
            m_fill = UniformValue(bytes, count);
        }
        const size_t first = m_heads.size();
        m_heads.resize(first + (count + kSectorBytes - 1) / kSectorBytes * kTestHeaderSize, 0);
        uint8_t* head = m_heads.data() + first;
        for (size_t at = 0; at + kTestHeaderSize <= count; at += kSectorBytes) {
            std::memcpy(head, bytes + at, kTestHeaderSize);
            head += kTestHeaderSize;
        }
    }

    const bool m_checking;
    std::vector<uint8_t> m_heads;
    std::vector<uint64_t> m_hashes;
    std::vector<uint8_t> m_bytes;
    uint8_t m_partial[kPrintBlockBytes];
    uint32_t m_partialFill = 0;
    int m_fill = -1;
};

CStretchPrinter::CStretchPrinter(uint64_t plannedRunBytes)
{
    m_run.stretchBytes = StretchBytesFor(plannedRunBytes);
    m_blocks = std::make_unique<CBlockPrinter>(m_run.stretchBytes, false);
    // One stretch more per file at most; the plan has at most 1,000 files.
    m_run.prints.reserve((plannedRunBytes + m_run.stretchBytes - 1) / m_run.stretchBytes + 1000);
    m_firstBlock.reserve(kPrintBlockBytes);
}

CStretchPrinter::~CStretchPrinter() = default;

void CStretchPrinter::BeginFile(unsigned number)
{
    CPrintedFile file;
    file.number = number;
    file.firstStretch = m_run.prints.size();
    file.runOffset = m_run.RunBytes();
    m_run.files.push_back(file);
    m_run.lastOpen = true;
    m_fileBytes = 0;
    m_stretchFill = 0;
    m_firstBlock.clear();
    m_firstStretchBlocks.clear();
    m_blocks->Reset();
}

void CStretchPrinter::Feed(const uint8_t* bytes, size_t count)
{
    if (m_fileBytes < kPrintBlockBytes) {
        const size_t n = std::min<size_t>(count, kPrintBlockBytes - m_fileBytes);
        m_firstBlock.insert(m_firstBlock.end(), bytes, bytes + n);
    }
    while (count > 0) {
        const size_t n = std::min<size_t>(count, m_run.stretchBytes - m_stretchFill);
        m_blocks->Add(bytes, n);
        m_stretchFill += static_cast<uint32_t>(n);
        m_fileBytes += n;
        bytes += n;
        count -= n;
        if (m_stretchFill == m_run.stretchBytes) {
            EndStretch();
        }
    }
}

void CStretchPrinter::EndStretch()
{
    m_blocks->Finish();
    CStretchPrint print;
    if (m_run.prints.size() == m_run.files.back().firstStretch) {
        // Completed by EndFile, once the header is final.
        m_firstStretchBlocks = m_blocks->Hashes();
    } else {
        print.print = m_blocks->Print();
        print.key = m_blocks->Hashes().front();
    }
    m_run.prints.push_back(print);
    m_run.files.back().size = static_cast<uint32_t>(m_fileBytes);
    m_blocks->Reset();
    m_stretchFill = 0;
}

void CStretchPrinter::EndFile(const uint8_t header[kTestHeaderSize])
{
    if (!m_run.lastOpen) {
        return;
    }
    if (m_stretchFill > 0) {
        EndStretch();
    }
    CPrintedFile& file = m_run.files.back();
    // The sizes the writer plans are 32-bit; the map keeps them so.
    file.size = static_cast<uint32_t>(m_fileBytes);
    std::memcpy(file.header, header, kTestHeaderSize);
    if (!m_firstStretchBlocks.empty()) {
        const size_t n = std::min<size_t>(kTestHeaderSize, m_firstBlock.size());
        std::memcpy(m_firstBlock.data(), header, n);
        m_firstStretchBlocks.front() = XXH3_64bits(m_firstBlock.data(), m_firstBlock.size());
        CStretchPrint& first = m_run.prints[file.firstStretch];
        first.print = m_blocks->PrintOf(m_firstStretchBlocks);
        first.key = m_firstStretchBlocks.front();
    }
    m_run.lastOpen = false;
}

const char* StretchClassName(StretchClass kind)
{
    switch (kind) {
    case StretchClass::Intact:
        return "intact";
    case StretchClass::Lost:
        return "lost";
    case StretchClass::Overwritten:
        return "overwritten";
    case StretchClass::Changed:
        return "changed";
    }
    return "?";
}

CStretchChecker::CStretchChecker(const CRunPrints& run)
    : m_run(run), m_blocks(std::make_unique<CBlockPrinter>(run.stretchBytes, true))
{
    Reindex();
}

void CStretchChecker::Reindex()
{
    const CRunPrints& run = m_run;
    m_byKey.clear();
    m_byHeader.clear();
    for (uint32_t f = 0; f < run.files.size(); ++f) {
        const bool ended = !(run.lastOpen && f + 1 == run.files.size());
        if (ended) {
            m_byHeader.push_back(f);
        }
        const uint64_t end =
            f + 1 < run.files.size() ? run.files[f + 1].firstStretch : run.prints.size();
        for (uint64_t s = run.files[f].firstStretch + (ended ? 0 : 1); s < end; ++s) {
            m_byKey.push_back(static_cast<uint32_t>(s));
        }
    }
    std::sort(m_byKey.begin(), m_byKey.end(),
              [&run](uint32_t a, uint32_t b) { return run.prints[a].key < run.prints[b].key; });
    std::sort(m_byHeader.begin(), m_byHeader.end(), [&run](uint32_t a, uint32_t b) {
        return std::memcmp(run.files[a].header, run.files[b].header, kTestHeaderSize) < 0;
    });
}

CStretchChecker::~CStretchChecker() = default;

const CPrintedFile* CStretchChecker::FileOfNumber(unsigned number) const
{
    for (const CPrintedFile& file : m_run.files) {
        if (file.number == number) {
            return &file;
        }
    }
    return nullptr;
}

uint64_t CStretchChecker::StretchLength(const CPrintedFile& file, uint64_t local) const
{
    return std::min<uint64_t>(m_run.stretchBytes, file.size - local * m_run.stretchBytes);
}

void CStretchChecker::BeginFile(unsigned number)
{
    if (m_file != nullptr) {
        ResolvePending();  // a file given up before its end
    }
    m_file = FileOfNumber(number);
    m_fileBytes = 0;
    m_stretchFill = 0;
    m_nextStretch = 0;
    m_blocks->Reset();
    m_raw.clear();
    m_keepRaw = false;
    m_before.clear();
    m_tail.clear();
}

void CStretchChecker::Feed(const uint8_t* bytes, size_t count)
{
    if (m_file == nullptr) {
        return;
    }
    // Bytes past the size written belong to no stretch.
    count = static_cast<size_t>(std::min<uint64_t>(count, m_file->size - m_fileBytes));
    while (count > 0) {
        const uint64_t length = StretchLength(*m_file, m_nextStretch);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, length - m_stretchFill));
        FeedStretch(bytes, n, length);
        m_fileBytes += n;
        bytes += n;
        count -= n;
        if (m_stretchFill == length) {
            EndStretch();
        }
    }
}

void CStretchChecker::FeedStretch(const uint8_t* bytes, size_t count, uint64_t length)
{
    const uint64_t tailStart = length > kLeadBytes ? length - kLeadBytes : 0;
    if (m_stretchFill + count > tailStart) {
        const size_t skip = m_stretchFill < tailStart ? tailStart - m_stretchFill : 0;
        m_tail.insert(m_tail.end(), bytes + skip, bytes + count);
    }
    // Its first block decides whether the rest is kept: only a stretch that does not start as
    // written costs a copy.
    if (m_stretchFill < kPrintBlockBytes) {
        const size_t head = std::min<size_t>(count, kPrintBlockBytes - m_stretchFill);
        m_raw.insert(m_raw.end(), bytes, bytes + head);
        m_blocks->Add(bytes, head);
        m_stretchFill += static_cast<uint32_t>(head);
        bytes += head;
        count -= head;
        if (m_stretchFill == kPrintBlockBytes) {
            m_keepRaw = m_blocks->Hashes().front() !=
                        m_run.prints[m_file->firstStretch + m_nextStretch].key;
        }
    }
    if (m_pending && m_stretchFill >= std::min<uint64_t>(kLeadBytes, length)) {
        ResolvePending();
    }
    if (m_keepRaw) {
        m_raw.insert(m_raw.end(), bytes, bytes + count);
    }
    m_blocks->Add(bytes, count);
    m_stretchFill += static_cast<uint32_t>(count);
}

void CStretchChecker::EndStretch()
{
    ResolvePending();  // a stretch shorter than the lead it waited for
    m_blocks->Finish();
    const uint64_t length = m_stretchFill;
    if (m_keepRaw && m_raw.size() == length) {
        std::vector<uint8_t> span(m_before);
        span.insert(span.end(), m_raw.begin(), m_raw.end());
        const CStretchFinding finding =
            Classify(*m_file, m_nextStretch, length, span.data(), span.size(), m_before.size());
        if (finding.kind == StretchClass::Changed &&
            m_nextStretch + 1 < m_run.StretchesOf(m_file->size)) {
            // Its finding waits for the first bytes of the next stretch, where a stretch as
            // written that starts in its last block may go on.
            m_pending = true;
            m_pendingLocal = m_nextStretch;
            m_pendingLead = m_before.size();
            m_pendingSpan.swap(span);
        } else {
            Report(*m_file, m_nextStretch, finding);
        }
    } else {
        Report(*m_file, m_nextStretch, Classify(*m_file, m_nextStretch, length, nullptr, 0, 0));
    }
    ++m_nextStretch;
    m_blocks->Reset();
    m_stretchFill = 0;
    m_raw.clear();
    m_keepRaw = false;
    m_before.swap(m_tail);
    m_tail.clear();
}

void CStretchChecker::EndFile()
{
    if (m_file == nullptr) {
        return;
    }
    ResolvePending();
    // A stretch read in part, and every one not reached, lost what was not there.
    CStretchFinding nothing;
    nothing.kind = StretchClass::Lost;
    nothing.fill = kNothingRead;
    const uint64_t stretches = m_run.StretchesOf(m_file->size);
    for (uint64_t local = m_nextStretch; local < stretches; ++local) {
        Report(*m_file, local, nothing);
    }
    m_blocks->Reset();
    m_stretchFill = 0;
    m_raw.clear();
    m_keepRaw = false;
    m_before.clear();
    m_tail.clear();
    m_file = nullptr;
}

void CStretchChecker::MissingFile(unsigned number)
{
    BeginFile(number);
    EndFile();
}

CStretchFinding CStretchChecker::Check(uint64_t stretch, const uint8_t* bytes, size_t count)
{
    CStretchFinding finding;
    if (stretch >= m_run.prints.size()) {
        finding.kind = StretchClass::Lost;
        finding.fill = kNothingRead;
        return finding;
    }
    // The file holding the stretch: the last whose first stretch is not past it.
    const auto next = std::upper_bound(
        m_run.files.begin(), m_run.files.end(), stretch,
        [](uint64_t s, const CPrintedFile& file) { return s < file.firstStretch; });
    const CPrintedFile& file = *(next - 1);
    const uint64_t local = stretch - file.firstStretch;
    const uint64_t length = StretchLength(file, local);
    m_blocks->Reset();
    m_blocks->Add(bytes, static_cast<size_t>(std::min<uint64_t>(count, length)));
    m_blocks->Finish();
    if (count < length) {
        finding.kind = StretchClass::Lost;
        finding.fill = kNothingRead;
    } else {
        finding = Classify(file, local, length, bytes, count, 0);
    }
    m_blocks->Reset();
    return finding;
}

int64_t CStretchChecker::ShiftOfKey(uint64_t key, uint64_t at) const
{
    auto match =
        std::lower_bound(m_byKey.begin(), m_byKey.end(), key,
                         [this](uint32_t s, uint64_t k) { return m_run.prints[s].key < k; });
    for (; match != m_byKey.end() && m_run.prints[*match].key == key; ++match) {
        // The stretch's run offset: that of its file, plus its place in the file.
        const auto owner =
            std::upper_bound(m_run.files.begin(), m_run.files.end(), uint64_t{*match},
                             [](uint64_t s, const CPrintedFile& f) { return s < f.firstStretch; }) -
            1;
        const uint64_t source =
            owner->runOffset + (*match - owner->firstStretch) * m_run.stretchBytes;
        const int64_t shift = static_cast<int64_t>(source) - static_cast<int64_t>(at);
        if (shift != 0) {
            return shift;
        }
    }
    return 0;
}

CStretchFinding CStretchChecker::Classify(const CPrintedFile& file, uint64_t local, uint64_t length,
                                          const uint8_t* span, size_t spanBytes, size_t lead) const
{
    const uint64_t stretch = file.firstStretch + local;
    const std::vector<uint64_t>& blocks = m_blocks->Hashes();
    CStretchFinding finding;
    if (length == StretchLength(file, local) && m_blocks->Print() == m_run.prints[stretch].print) {
        return finding;
    }
    if (m_blocks->Fill() >= 0) {
        finding.kind = StretchClass::Lost;
        finding.fill = m_blocks->Fill();
        return finding;
    }
    // A block that starts a stretch as written, anywhere else in the run: a drive that wraps
    // at a whole number of clusters puts one at a block.
    const uint64_t here = file.runOffset + local * m_run.stretchBytes;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if ((i + 1) * kPrintBlockBytes > length) {
            break;
        }
        const int64_t shift = ShiftOfKey(blocks[i], here + i * kPrintBlockBytes);
        if (shift != 0) {
            finding.kind = StretchClass::Overwritten;
            finding.shift = shift;
            return finding;
        }
    }
    // A sector that starts with a test file's header, elsewhere than at that file's start: the
    // header was written last, after the file's data, and a drive put it here. Headers land on
    // block starts, since files start on a cluster; on a drive of no whole number of clusters,
    // on sectors.
    for (size_t i = 0; i < m_blocks->Heads(); ++i) {
        const uint8_t* head = m_blocks->Head(i);
        auto match = std::lower_bound(
            m_byHeader.begin(), m_byHeader.end(), head, [this](uint32_t f, const uint8_t* h) {
                return std::memcmp(m_run.files[f].header, h, kTestHeaderSize) < 0;
            });
        if (match == m_byHeader.end() ||
            std::memcmp(m_run.files[*match].header, head, kTestHeaderSize) != 0) {
            continue;
        }
        const int64_t shift = static_cast<int64_t>(m_run.files[*match].runOffset) -
                              static_cast<int64_t>(here + i * kSectorBytes);
        if (shift != 0) {
            finding.kind = StretchClass::Overwritten;
            finding.shift = shift;
            return finding;
        }
    }
    return SearchSectors(here, length, span, spanBytes, lead);
}

CStretchFinding CStretchChecker::SearchSectors(uint64_t here, uint64_t length, const uint8_t* span,
                                               size_t spanBytes, size_t lead) const
{
    CStretchFinding finding;
    finding.kind = StretchClass::Changed;
    // A stretch as written that starts at a sector between blocks: a drive whose size is no
    // multiple of a cluster. The span reaches before and after the stretch, so that one that
    // starts near its edges still has a whole block to match.
    for (size_t at = 0; span != nullptr && at + kPrintBlockBytes <= spanBytes; at += kSectorBytes) {
        const int64_t offset = static_cast<int64_t>(at) - static_cast<int64_t>(lead);
        if (offset >= static_cast<int64_t>(length)) {
            break;  // none of it in the stretch
        }
        const uint64_t runAt = static_cast<uint64_t>(static_cast<int64_t>(here) + offset);
        if (offset >= 0 && offset % kPrintBlockBytes == 0 &&
            static_cast<uint64_t>(offset) + kPrintBlockBytes <= length) {
            continue;  // a block of the stretch, looked at already
        }
        const int64_t shift = ShiftOfKey(XXH3_64bits(span + at, kPrintBlockBytes), runAt);
        if (shift != 0) {
            finding.kind = StretchClass::Overwritten;
            finding.shift = shift;
            return finding;
        }
    }
    return finding;
}

void CStretchChecker::ResolvePending()
{
    if (!m_pending) {
        return;
    }
    m_pending = false;
    const size_t lead = std::min<size_t>(kLeadBytes, m_raw.size());
    m_pendingSpan.insert(m_pendingSpan.end(), m_raw.begin(), m_raw.begin() + lead);
    const uint64_t here = m_file->runOffset + m_pendingLocal * m_run.stretchBytes;
    Report(*m_file, m_pendingLocal,
           SearchSectors(here, StretchLength(*m_file, m_pendingLocal), m_pendingSpan.data(),
                         m_pendingSpan.size(), m_pendingLead));
    m_pendingSpan.clear();
}

void CStretchChecker::Report(const CPrintedFile& file, uint64_t local,
                             const CStretchFinding& finding)
{
    if (m_sink) {
        m_sink(file.firstStretch + local, file.runOffset + local * m_run.stretchBytes,
               StretchLength(file, local), finding);
    }
}
