#include "probe/probejournal.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "platform/cachefolder.h"
#include "platform/foldersync.h"
#include "probe/probeblock.h"
#include "util/md5.h"

namespace fs = std::filesystem;
using platform::CFile;
using platform::CFileException;

namespace {

constexpr char kHeaderMagic[8] = {'T', 'V', 'P', 'R', 'O', 'B', 'E', 'J'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kRecordMagic = 0x524a5654;  // "TVJR"
constexpr uint32_t kRecordHead = 32;
constexpr uint32_t kFlagReadable = 1;
constexpr uint32_t kMaxIdentity = 3000;

void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}
uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t Get64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A record's check covers its head (but the check itself) and its bytes.
uint64_t RecordCheck(const uint8_t* head, const uint8_t* data, uint32_t length)
{
    return XXH3_64bits_withSeed(data, length, XXH3_64bits(head, 24));
}

// Reads exactly count bytes at offset; false at the end of the file or on an error.
bool ReadExactly(CFile& file, uint64_t offset, uint8_t* data, uint32_t count)
{
    try {
        file.SeekTo(offset);
        uint32_t done = 0;
        while (done < count) {
            const uint32_t got = file.Read(data + done, count - done);
            if (got == 0) return false;
            done += got;
        }
        return true;
    } catch (const CFileException&) {
        return false;
    }
}

// A path as UTF-8 text, for messages.
std::string Utf8Path(const fs::path& path)
{
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string ProbeJournalPath(const std::string& identity)
{
    const std::string folder = platform::UserCacheFolder();
    if (folder.empty()) return {};
    CMD5Digest md5;
    md5.Init();
    md5.Update(reinterpret_cast<const uint8_t*>(identity.data()),
               static_cast<uint32_t>(identity.size()));
    const char sep = platform::kPathSeparator;
    return folder + sep + "tallyvane" + sep + "probe" + sep + md5.Final() + ".journal";
}

uint64_t JournalBlocks(const CJournal& journal)
{
    uint64_t blocks = 0;
    for (const CJournalRecord& record : journal.records) {
        if (record.readable) blocks += record.length / journal.header.blockSize;
    }
    return blocks;
}

bool CJournalWriter::Create(const std::string& path, const CJournalHeader& header,
                            std::string* error)
{
    if (path.empty()) {
        *error = "There is no cache folder for this user to keep the probe's journal in.";
        return false;
    }
    const fs::path file = fs::u8path(path);
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // The journal holds what was on the user's drive: folders made here are theirs alone.
    for (const fs::path& own : {folder.parent_path(), folder}) {
        if (fs::is_directory(own, ec)) continue;
        fs::create_directories(own, ec);
        if (ec) {
            *error = "Could not create " + Utf8Path(own) + ": " + ec.message() + ".";
            return false;
        }
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    if (fs::exists(fs::symlink_status(file, ec))) {
        *error = "A journal of an earlier probe of this drive is there (" + path +
                 "): its blocks must be put back first.";
        return false;
    }
    if (header.identity.size() > kMaxIdentity) {
        *error = "The drive's identity is too long for the journal.";
        return false;
    }
    CFileException openError;
    if (!m_file.OpenPlain(path, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary, 0,
                          &openError)) {
        *error = openError.Describe();
        return false;
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                    ec);
    // The journal's name must outlive a power cut as its records do, or a probe cut off then
    // leaves blocks that nothing knows how to put back.
    if (!platform::SyncFolder(folder.string())) {
        m_file.Close();
        fs::remove(file, ec);
        *error = "Could not make the journal's folder " + Utf8Path(folder) + " durable.";
        return false;
    }
    std::vector<uint8_t> head(kJournalHeaderBytes, 0);
    std::memcpy(head.data(), kHeaderMagic, 8);
    Put32(&head[8], kVersion);
    Put32(&head[12], header.blockSize);
    Put64(&head[16], header.deviceSize);
    Put64(&head[24], header.probeId);
    Put32(&head[32], static_cast<uint32_t>(header.identity.size()));
    std::memcpy(&head[36], header.identity.data(), header.identity.size());
    Put64(&head[kJournalHeaderBytes - 8], XXH3_64bits(head.data(), kJournalHeaderBytes - 8));
    m_pending = std::move(head);
    m_sequence = 0;
    return Commit(error);
}

void CJournalWriter::Add(uint64_t offset, const uint8_t* data, uint32_t length, bool readable)
{
    uint8_t head[kRecordHead] = {};
    Put32(head, kRecordMagic);
    Put32(head + 4, readable ? kFlagReadable : 0);
    Put64(head + 8, offset);
    Put32(head + 16, length);
    Put32(head + 20, m_sequence++);
    Put64(head + 24, RecordCheck(head, readable ? data : nullptr, readable ? length : 0));
    m_pending.insert(m_pending.end(), head, head + kRecordHead);
    if (readable) m_pending.insert(m_pending.end(), data, data + length);
}

bool CJournalWriter::Commit(std::string* error)
{
    try {
        size_t done = 0;
        while (done < m_pending.size()) {
            const uint32_t part =
                static_cast<uint32_t>(std::min<size_t>(m_pending.size() - done, 1u << 30));
            m_file.Write(m_pending.data() + done, part);
            done += part;
        }
        m_pending.clear();
        m_file.SyncToDevice();
        return true;
    } catch (const CFileException& e) {
        *error = "The probe's journal could not be written: " + e.Describe();
        return false;
    }
}

bool ReadJournal(const std::string& path, CJournal* journal, std::string* error)
{
    *journal = CJournal();
    journal->path = path;
    CFile file;
    CFileException openError;
    if (!file.OpenPlain(path, CFile::modeRead | CFile::typeBinary, 0, &openError)) {
        *error = openError.Describe();
        return false;
    }
    uint64_t size = 0;
    try {
        size = file.GetLength();
    } catch (const CFileException& e) {
        *error = e.Describe();
        return false;
    }
    std::vector<uint8_t> head(kJournalHeaderBytes);
    if (!ReadExactly(file, 0, head.data(), kJournalHeaderBytes) ||
        std::memcmp(head.data(), kHeaderMagic, 8) != 0 ||
        Get64(&head[kJournalHeaderBytes - 8]) !=
            XXH3_64bits(head.data(), kJournalHeaderBytes - 8)) {
        *error = path + " is not a probe journal (its header is missing or damaged).";
        return false;
    }
    CJournalHeader& header = journal->header;
    header.blockSize = Get32(&head[12]);
    header.deviceSize = Get64(&head[16]);
    header.probeId = Get64(&head[24]);
    const uint32_t identityLength = Get32(&head[32]);
    if (Get32(&head[8]) != kVersion || identityLength > kMaxIdentity ||
        header.blockSize < kProbeSector || header.blockSize > kJournalMaxRecord ||
        header.blockSize % kProbeSector != 0 || header.deviceSize == 0) {
        *error = path + " is not a probe journal this program wrote.";
        return false;
    }
    header.identity.assign(reinterpret_cast<const char*>(&head[36]), identityLength);

    uint64_t at = kJournalHeaderBytes;
    uint32_t sequence = 0;
    std::vector<uint8_t> data;
    while (at + kRecordHead <= size) {
        uint8_t record[kRecordHead];
        if (!ReadExactly(file, at, record, kRecordHead)) break;
        const uint32_t flags = Get32(record + 4);
        const uint64_t offset = Get64(record + 8);
        const uint32_t length = Get32(record + 16);
        const bool readable = (flags & kFlagReadable) != 0;
        // Inside the disk, on the block grid, in sequence: anything else is not a record.
        if (Get32(record) != kRecordMagic || (flags & ~kFlagReadable) != 0 || length == 0 ||
            length > kJournalMaxRecord || length % header.blockSize != 0 ||
            offset % header.blockSize != 0 || offset > header.deviceSize ||
            length > header.deviceSize - offset || Get32(record + 20) != sequence)
            break;
        const uint32_t stored = readable ? length : 0;
        data.resize(stored);
        if (stored != 0 && !ReadExactly(file, at + kRecordHead, data.data(), stored)) break;
        if (Get64(record + 24) != RecordCheck(record, data.data(), stored)) break;
        journal->records.push_back({at + kRecordHead, offset, length, readable});
        at += kRecordHead + stored;
        ++sequence;
    }
    journal->damaged = size > at + kRecordHead + kJournalMaxRecord;
    return true;
}

std::string JournalMismatch(const CJournal& journal, const platform::DiskInfo& disk,
                            const platform::CBlockDevice& device)
{
    if (journal.header.identity != disk.identity)
        return "The journal " + journal.path + " is of another drive (" + journal.header.identity +
               "), not of " + disk.device + " (" + disk.identity + ").";
    if (journal.header.deviceSize != device.Size())
        return "The journal " + journal.path + " is of a drive of " +
               std::to_string(journal.header.deviceSize) + " bytes; " + disk.device + " has " +
               std::to_string(device.Size()) + ".";
    if (journal.header.blockSize % device.LogicalBlock() != 0)
        return "The journal's blocks do not fit the sectors of " + disk.device + ".";
    return {};
}

namespace {

// The first save of each block: the record and where in it.
struct FirstSave {
    size_t record;
    uint32_t within;
};

class CRestorer {
public:
    CRestorer(const CJournal& journal, platform::CBlockDevice& device)
        : m_journal(journal), m_device(device), m_block(journal.header.blockSize)
    {}

    CRestoreResult Run(void (*progress)(void*, double), void* context);

private:
    // The bytes of `length` at `offset` of the journal file.
    bool ReadSaved(uint64_t fileOffset, uint8_t* data, uint32_t length);
    // What the sector at disk offset `place` held before the probe, as far as the journal
    // tells: false when it does not (no readable save of it).
    bool Original(uint64_t place, uint8_t* sector, int depth);
    // Replaces each sector of `data` (saved for `offset`) that is a probe sector of another
    // place by that place's original, where the journal has it.
    void Resolve(uint64_t offset, uint8_t* data, uint32_t length);

    const CJournal& m_journal;
    platform::CBlockDevice& m_device;
    const uint32_t m_block;
    CFile m_file;
    std::unordered_map<uint64_t, FirstSave> m_first;
};

bool CRestorer::ReadSaved(uint64_t fileOffset, uint8_t* data, uint32_t length)
{
    return ReadExactly(m_file, fileOffset, data, length);
}

bool CRestorer::Original(uint64_t place, uint8_t* sector, int depth)
{
    const uint64_t block = place - place % m_block;
    const auto it = m_first.find(block);
    if (it == m_first.end() || depth > 8) return false;
    const CJournalRecord& record = m_journal.records[it->second.record];
    if (!record.readable) return false;
    if (!ReadSaved(record.fileOffset + it->second.within + (place - block), sector, kProbeSector))
        return false;
    // Saved after the probe had written this block through another place (the drive maps
    // both onto one): the original is that other place's.
    uint64_t from = 0;
    if (ProbeSectorOffset(m_journal.header.probeId, sector, &from) && from != place)
        return Original(from, sector, depth + 1);
    return true;
}

void CRestorer::Resolve(uint64_t offset, uint8_t* data, uint32_t length)
{
    for (uint32_t s = 0; s < length; s += kProbeSector) {
        uint64_t from = 0;
        if (ProbeSectorOffset(m_journal.header.probeId, data + s, &from) && from != offset + s) {
            uint8_t original[kProbeSector];
            if (Original(from, original, 1)) std::memcpy(data + s, original, kProbeSector);
        }
    }
}

CRestoreResult CRestorer::Run(void (*progress)(void*, double), void* context)
{
    CRestoreResult result;
    CFileException openError;
    if (!m_file.OpenPlain(m_journal.path, CFile::modeRead | CFile::typeBinary, 0, &openError)) {
        result.error = openError.Describe();
        return result;
    }
    const auto& records = m_journal.records;
    for (size_t i = 0; i < records.size(); ++i) {
        for (uint32_t within = 0; within < records[i].length; within += m_block)
            m_first.emplace(records[i].offset + within, FirstSave{i, within});
    }
    uint64_t total = 0;
    for (const CJournalRecord& record : records) total += record.length;
    uint64_t done = 0;
    platform::CAlignedBuffer buffer(kJournalMaxRecord);
    // The last saved first: the earliest save of a block lands last. And every place gets its
    // original bytes, not what its save held: a place saved after the probe had written its
    // block through another place (the drive maps both onto one block) held that probe block,
    // and a drive whose cache answers by place would go on serving it from there.
    //
    // Twice: a drive that keeps the newest writes in its own cache and serves reads by place
    // from there has the first pass on its flash once the second has pushed it out. Places
    // that share a block with a restored one but were never written by the probe read the
    // flash; and a drive unplugged now loses only the second pass, whose bytes the flash
    // already holds.
    for (size_t pass = 0; pass < 2 * records.size(); ++pass) {
        const size_t i = records.size() - 1 - pass % records.size();
        const CJournalRecord& record = records[i];
        done += record.length;
        if (!record.readable) continue;
        std::string error;
        if (!ReadSaved(record.fileOffset, buffer.data(), record.length)) {
            result.error = "Could not read the journal " + m_journal.path + ".";
            return result;
        }
        Resolve(record.offset, buffer.data(), record.length);
        if (!m_device.WriteAt(record.offset, buffer.data(), record.length, &error)) {
            result.error = "Could not write back to the drive at byte " +
                           std::to_string(record.offset) + ": " + error + ".";
            return result;
        }
        if (pass < records.size()) ++result.recordsWritten;
        if (progress) progress(context, 0.25 * static_cast<double>(done) / (total ? total : 1));
    }
    std::string error;
    if (!m_device.Flush(&error)) {
        result.error = "Could not flush the drive: " + error + ".";
        return result;
    }

    platform::CAlignedBuffer readBack(kJournalMaxRecord);
    std::vector<uint8_t> saved(kJournalMaxRecord);
    done = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const CJournalRecord& record = records[i];
        done += record.length;
        if (progress)
            progress(context, 0.5 + 0.5 * static_cast<double>(done) / (total ? total : 1));
        bool any = false;
        for (uint32_t within = 0; within < record.length; within += m_block)
            any = any || m_first.at(record.offset + within).record == i;
        if (!any) continue;
        if (!record.readable) {
            result.blocksUnreadable += record.length / m_block;
            continue;
        }
        std::string readError;
        const bool read =
            m_device.ReadAt(record.offset, readBack.data(), record.length, &readError);
        if (!ReadSaved(record.fileOffset, saved.data(), record.length)) {
            result.error = "Could not read the journal " + m_journal.path + ".";
            return result;
        }
        Resolve(record.offset, saved.data(), record.length);
        for (uint32_t within = 0; within < record.length; within += m_block) {
            if (m_first.at(record.offset + within).record != i) continue;
            ++result.blocksChecked;
            if (!read || std::memcmp(saved.data() + within, readBack.data() + within, m_block) != 0)
                ++result.blocksDifferent;
        }
    }
    return result;
}

}  // namespace

CRestoreResult RestoreJournal(const CJournal& journal, platform::CBlockDevice& device,
                              void (*progress)(void*, double), void* context)
{
    return CRestorer(journal, device).Run(progress, context);
}
