/*
 * Packs a run's fingerprints into one byte image, reads such an image back, and decides whether it
 * belongs to the test files found. ReadMap works in stages: the magic, the lengths and the digest
 * come first, then the figures inside, and the first check that fails ends in a refusal with a
 * reason and an empty run. CheckMapFitsFiles then compares an accepted map with the files, and
 * CheckMapFindings compares the losses computed with it; both leave an already refused map as it
 * is. The byte layout is shared by WriteMap and ReadMap, so a change to one needs the same change
 * in the other.
 */
#include "captest/mapfile.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/cachefolder.h"
#include "util/numbertext.h"

namespace {

constexpr uint8_t kMagic[8] = {'T', 'V', 'M', 'A', 'P', '\r', '\n', 0x1a};
// The sum of the fields before the first file entry: magic 8, version 4, stretch bytes 4, length 8
// and file count 4. ReadMap also reads these fields by literal offsets, which must move along with
// this.
constexpr size_t kFixedBytes = 28;
constexpr size_t kFileBytes = 24;
constexpr size_t kPrintBytes = 16;
constexpr size_t kDigestBytes = 16;
constexpr size_t kSpeedHeadBytes = 8;
constexpr size_t kSpeedPointBytes = 8;

// Writes `bytes` little-endian bytes of value at *at, and moves *at past them.
void Put(uint8_t** at, uint64_t value, int bytes)
{
    // The lowest byte goes first: 0x0102 written in 4 bytes becomes 02 01 00 00. Bits above the
    // given width are dropped silently, so the value must fit in it.
    for (int i = 0; i < bytes; ++i) {
        *(*at)++ = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t Get(const uint8_t* at, int bytes)
{
    uint64_t value = 0;
    // Runs from the last byte down to the first, so the highest byte is shifted furthest. Working
    // by bytes makes the result independent of the machine's byte order and of alignment.
    for (int i = bytes; i-- > 0;) {
        value = value << 8 | at[i];
    }
    return value;
}

void Digest(const uint8_t* bytes, size_t count, uint8_t out[kDigestBytes])
{
    // The canonical form has a fixed byte order, so a map written on one machine verifies on
    // another.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes, count));
    std::memcpy(out, canonical.digest, kDigestBytes);
}

// The speed record of a map of version 2 ends where the digest begins, its size last: takes it
// off `rest` (the bytes behind the files' entries, the prints' and the record's) and gives the
// number of its points. False for a record that does not fit in what the files leave, or of
// another stretch size: a map made to harm.
bool SplitSpeedRecord(const uint8_t* bytes, size_t count, uint64_t& rest, uint64_t& points)
{
    if (rest < kSpeedHeadBytes) {
        return false;
    }
    // The record is found from its end because its start depends on the point count, which is in
    // these last 8 bytes. The check above keeps them from overlapping the file entries.
    const uint8_t* tail = bytes + count - kDigestBytes - kSpeedHeadBytes;
    points = Get(tail + 4, 4);
    // The count comes from 4 bytes, so this 64-bit sum cannot overflow. With 3 points the record
    // takes 8 + 24 = 32 bytes.
    const uint64_t recordBytes = kSpeedHeadBytes + points * kSpeedPointBytes;
    if (Get(tail, 4) != kProfileStretchBytes || points > CSpeedProfile::kMaxPoints ||
        recordBytes > rest) {
        return false;
    }
    // What remains should be the prints alone; the caller checks that against the number of
    // stretches.
    rest -= recordBytes;
    return true;
}

bool RestoreSpeed(const uint8_t* at, uint64_t points, CSpeedProfile& profile)
{
    // The count was bounded by SplitSpeedRecord before this allocation. A version 1 map arrives
    // here with 0 points and restores an empty list.
    std::vector<CSpeedProfile::CStored> stored(static_cast<size_t>(points));
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i].tenths = static_cast<uint32_t>(Get(at + i * kSpeedPointBytes, 4));
        stored[i].bytes = static_cast<uint32_t>(Get(at + i * kSpeedPointBytes + 4, 4));
    }
    return profile.Restore(stored);
}

// The run keeps its defaults, so assigning this result over a map that was already filled also
// empties it.
CMapRead Rejected(MapProblem problem, const std::string& reason)
{
    CMapRead read;
    read.problem = problem;
    read.reason = reason;
    return read;
}

}  // namespace

std::vector<uint8_t> WriteMap(const CRunPrints& run)
{
    const std::vector<CSpeedProfile::CStored> speed = run.writeSpeed.Stored();
    // The exact size is computed first, since the writes below go through a bare pointer and must
    // end exactly at the digest. One file of 3 stretches with 2 speed points gives 28 + 24 + 48 +
    // 8 + 16 + 16 = 140 bytes.
    const uint64_t length = kFixedBytes + run.files.size() * kFileBytes +
                            run.prints.size() * kPrintBytes + kSpeedHeadBytes +
                            speed.size() * kSpeedPointBytes + kDigestBytes;
    std::vector<uint8_t> out(length);
    uint8_t* at = out.data();
    std::memcpy(at, kMagic, sizeof kMagic);
    at += sizeof kMagic;
    Put(&at, kMapVersion, 4);
    Put(&at, run.stretchBytes, 4);
    Put(&at, length, 8);
    Put(&at, run.files.size(), 4);
    // A file's runOffset is not stored; the reader lays the files out again from their sizes and
    // the stretch size.
    for (const CPrintedFile& file : run.files) {
        Put(&at, file.number, 4);
        Put(&at, file.size, 4);
        std::memcpy(at, file.header, kTestHeaderSize);
        at += kTestHeaderSize;
    }
    for (const CStretchPrint& print : run.prints) {
        Put(&at, print.print, 8);
        Put(&at, print.key, 8);
    }
    for (const CSpeedProfile::CStored& point : speed) {
        Put(&at, point.tenths, 4);
        Put(&at, point.bytes, 4);
    }
    // These two fields follow the points, so that the reader can find them by counting back from
    // the digest.
    Put(&at, kProfileStretchBytes, 4);
    Put(&at, speed.size(), 4);
    Digest(out.data(), length - kDigestBytes, at);
    return out;
}

CMapRead MissingMap(const std::string& reason)
{
    return Rejected(MapProblem::Missing, reason);
}

CMapRead MapTooLong(uint64_t fileBytes)
{
    return Rejected(MapProblem::Unusable,
                    "it is " + GroupThousands(fileBytes) + " bytes, longer than any map");
}

CMapRead ReadMap(const uint8_t* bytes, size_t count)
{
    if (count > kMaxMapBytes) {
        return MapTooLong(count);
    }
    if (count == 0) {
        return Rejected(MapProblem::Truncated, "it is empty");
    }
    // Input shorter than the magic is compared only as far as it goes: the three bytes "TVM" count
    // as a map cut short, while three other bytes are no map at all.
    const size_t magicSeen = count < sizeof kMagic ? count : sizeof kMagic;
    if (std::memcmp(bytes, kMagic, magicSeen) != 0) {
        return Rejected(MapProblem::Unusable, "it does not start as a map does");
    }
    // From 44 bytes on, the fixed fields can be read and the digest's size subtracted without
    // leaving the buffer.
    if (count < kFixedBytes + kDigestBytes) {
        return Rejected(MapProblem::Truncated, "it is cut short: " + GroupThousands(count) +
                                                   " bytes, less than a map's header");
    }
    // Tested before the length and the digest, so that a map of another version is refused for its
    // version and not as damaged.
    const uint64_t version = Get(bytes + 8, 4);
    if (version != 1 && version != kMapVersion) {
        return Rejected(MapProblem::Unusable, "it is of version " + GroupThousands(version) +
                                                  ", which this version does not read");
    }
    const uint64_t length = Get(bytes + 16, 8);
    if (length > kMaxMapBytes) {
        return Rejected(MapProblem::Unusable,
                        "it says it is " + GroupThousands(length) + " bytes, longer than any map");
    }
    if (count < length) {
        return Rejected(MapProblem::Truncated, "it is cut short: " + GroupThousands(count) +
                                                   " of " + GroupThousands(length) + " bytes");
    }
    // Past this check count equals the stated length, so the digest and the sections can be
    // located from count alone.
    if (count > length) {
        return Rejected(MapProblem::Corrupted, "it is " + GroupThousands(count) +
                                                   " bytes, not the " + GroupThousands(length) +
                                                   " it says");
    }
    uint8_t digest[kDigestBytes];
    Digest(bytes, count - kDigestBytes, digest);
    if (std::memcmp(digest, bytes + count - kDigestBytes, kDigestBytes) != 0) {
        return Rejected(MapProblem::Corrupted, "its digest does not match its contents");
    }

    // Intact as written; what follows guards against a map made to harm, with a valid digest.
    CMapRead read;
    CRunPrints& run = read.run;
    const uint64_t stretchBytes = Get(bytes + 12, 4);
    // A power of two shares no bit with the number below it, while 3 MiB does and is refused. Zero
    // would pass that bit test, so the lower bound has to exclude it.
    if (stretchBytes < kStretchBytes || stretchBytes > kMaxStretchBytes ||
        (stretchBytes & (stretchBytes - 1)) != 0) {
        return Rejected(MapProblem::Unusable, "its stretches of " + GroupThousands(stretchBytes) +
                                                  " bytes are none this program makes");
    }
    run.stretchBytes = static_cast<uint32_t>(stretchBytes);
    const uint64_t fileCount = Get(bytes + 24, 4);
    if (fileCount == 0 || fileCount > kMaxMapFiles) {
        return Rejected(MapProblem::Unusable,
                        "it names " + GroupThousands(fileCount) + " files, not 1 to 1,000");
    }
    // Within count: count is at least the fixed part and the digest, and fileCount is small.
    if (kFixedBytes + fileCount * kFileBytes + kDigestBytes > count) {
        return Rejected(MapProblem::Unusable,
                        "its " + GroupThousands(fileCount) + " files do not fit in it");
    }
    run.files.resize(static_cast<size_t>(fileCount));
    const uint8_t* at = bytes + kFixedBytes;
    for (size_t i = 0; i < run.files.size(); ++i, at += kFileBytes) {
        CPrintedFile& file = run.files[i];
        file.number = static_cast<unsigned>(Get(at, 4));
        file.size = static_cast<uint32_t>(Get(at + 4, 4));
        std::memcpy(file.header, at + 8, kTestHeaderSize);
        // Numbers must equal positions, which also rules out duplicates, so the later searches by
        // number find at most one entry.
        if (file.number != i) {
            return Rejected(MapProblem::Unusable, "its file " + GroupThousands(i + 1) +
                                                      " is not numbered " + GroupThousands(i));
        }
        if (file.size < kMinTestSize) {
            return Rejected(MapProblem::Unusable, "its " + TestFileName(file.number) + " is " +
                                                      GroupThousands(file.size) +
                                                      " bytes, shorter than any test file");
        }
    }
    const uint64_t stretches = LayOutFiles(run.files, run.stretchBytes);
    // Cannot go below zero, as the file entries and the digest were shown to fit. In version 1 all
    // of these bytes are prints; in version 2 the speed record is taken off next.
    uint64_t printBytes = count - kFixedBytes - fileCount * kFileBytes - kDigestBytes;
    uint64_t speedPoints = 0;
    if (version >= 2 && !SplitSpeedRecord(bytes, count, printBytes, speedPoints)) {
        return Rejected(MapProblem::Unusable, "its speed record does not fit it");
    }
    // Taken while `at` still points to the first print, and after the record's size has left
    // printBytes. For version 1 it points at the digest, but with 0 points nothing is read from
    // it.
    const uint8_t* speed = at + printBytes;
    // Must hold before the resize below: it ties the allocation and the reads to bytes that are
    // really there. Ten stretches need exactly 160 bytes.
    if (printBytes != stretches * kPrintBytes) {
        return Rejected(MapProblem::Unusable, "its files have " + GroupThousands(stretches) +
                                                  " stretches, its prints " +
                                                  GroupThousands(printBytes) + " bytes");
    }
    run.prints.resize(static_cast<size_t>(stretches));
    for (CStretchPrint& print : run.prints) {
        print.print = Get(at, 8);
        print.key = Get(at + 8, 8);
        at += kPrintBytes;
    }
    if (!RestoreSpeed(speed, speedPoints, run.writeSpeed)) {
        return Rejected(MapProblem::Unusable, "its speed record does not fit it");
    }
    return read;
}

CMapRead ReadMap(std::istream& in)
{
    if (!in) {
        return Rejected(MapProblem::Missing, "it could not be opened");
    }
    std::vector<uint8_t> bytes;
    char chunk[65536];
    // One byte past the longest map is enough to refuse it: no more is read.
    while (bytes.size() <= kMaxMapBytes) {
        // Caps the last read so that the buffer ends at most one byte over the limit.
        const uint64_t room = kMaxMapBytes + 1 - bytes.size();
        in.read(chunk, static_cast<std::streamsize>(std::min<uint64_t>(sizeof chunk, room)));
        // The last, partial chunk sets the stream's fail state yet still delivers bytes, so the
        // byte count is tested and not the stream.
        if (in.gcount() <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    // Reaching the end sets eof and fail but not bad, so this catches real read errors only. What
    // was read up to then is discarded.
    if (in.bad()) {
        return Rejected(MapProblem::Truncated, "it could not be read to its end");
    }
    if (bytes.size() > kMaxMapBytes) {
        // Its length, where the stream can tell it without reading the rest.
        in.clear();
        // A stream that cannot seek leaves end at -1, and the refusal then goes without a length.
        in.seekg(0, std::ios::end);
        const std::streamoff end = in.fail() ? -1 : static_cast<std::streamoff>(in.tellg());
        if (end > static_cast<std::streamoff>(kMaxMapBytes)) {
            return MapTooLong(static_cast<uint64_t>(end));
        }
        return Rejected(MapProblem::Unusable, "it is longer than any map");
    }
    return ReadMap(bytes.data(), bytes.size());
}

void CheckMapFitsFiles(CMapRead& map, const std::vector<CFileSeen>& files)
{
    if (map.problem != MapProblem::None) {
        return;
    }
    // Replacing the map destroys the entries that `file` points into, so the loop returns right
    // after a rejection. The reason is built before that happens.
    const auto reject = [&map](const std::string& reason) {
        map = Rejected(MapProblem::OtherRun, "it is of other test files: " + reason);
    };
    bool headerMatches = false;
    for (const CFileSeen& seen : files) {
        // Absent files are no contradiction: a map of 30 files still fits when 3 of them are
        // found.
        if (!seen.present) {
            continue;
        }
        const CPrintedFile* file = nullptr;
        for (const CPrintedFile& f : map.run.files) {
            if (f.number == seen.number) {
                file = &f;
            }
        }
        const std::string name = TestFileName(seen.number);
        if (file == nullptr) {
            return reject(name + " is not among them");
        }
        const bool same = std::memcmp(file->header, seen.header, kTestHeaderSize) == 0;
        // Its header is the digest of all its data: a shorter file that holds it is the map's
        // file cut short, not a file of another run.
        if (seen.size > file->size || (seen.size < file->size && !same)) {
            return reject(name + " is " + GroupThousands(seen.size) + " bytes, not " +
                          GroupThousands(file->size));
        }
        // Same size but another header: a whole file proves another run, while one not known to be
        // whole may have had its header damaged. The latter passes but does not count as a match.
        if (!same && seen.selfConsistent) {
            return reject(name + " is whole but not the file the map was made for");
        }
        headerMatches |= same;
    }
    // Also reached when no file is present at all, so an empty list refuses the map.
    if (!headerMatches) {
        reject("no file holds a header the map knows");
    }
}

void CheckMapFindings(CMapRead& map, const CLossMap& losses, const std::vector<CFileSeen>& files)
{
    if (map.problem != MapProblem::None) {
        return;
    }
    for (const CFileSeen& seen : files) {
        // A file that is not whole may well be found lost or changed, so only whole ones can
        // contradict the map.
        if (!seen.present || !seen.selfConsistent) {
            continue;
        }
        const auto file =
            std::find_if(map.run.files.begin(), map.run.files.end(),
                         [&seen](const CPrintedFile& f) { return f.number == seen.number; });
        if (file == map.run.files.end()) {
            continue;  // CheckMapFitsFiles refuses the map already
        }
        const uint64_t start = file->runOffset;
        const uint64_t end = start + file->size;
        for (const CLossRange& range : losses.Ranges()) {
            // Both intervals exclude their end, so a range that stops where the file starts does
            // not touch it. Overlap is tested because a range can span several files.
            if (range.kind != StretchClass::Intact && range.start < end && range.end > start) {
                map =
                    Rejected(MapProblem::OtherRun,
                             "it is of other test files: " + TestFileName(seen.number) +
                                 " is whole but the map finds it " + StretchClassName(range.kind));
                return;
            }
        }
    }
}

std::string MapCacheName(const uint8_t header[kTestHeaderSize])
{
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (uint32_t i = 0; i < kTestHeaderSize; ++i) {
        // High half first, so 0x3f gives "3f". The pruning of the cache folder recognises maps by
        // exactly this lowercase form and the ending, so the two must change together.
        name += kHex[header[i] >> 4];
        name += kHex[header[i] & 15];
    }
    return name + ".map";
}

std::string MapCachePath(const uint8_t header[kTestHeaderSize])
{
    const std::string folder = platform::UserCacheFolder();
    // StoreMapInCache takes an empty path as there being no cache folder, so no relative path may
    // be built here.
    if (folder.empty()) {
        return {};
    }
    const char sep = platform::kPathSeparator;
    return folder + sep + "tallyvane" + sep + "maps" + sep + MapCacheName(header);
}
