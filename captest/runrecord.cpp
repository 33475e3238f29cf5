/*
 * Keeps one small text record per drive in the user's cache folder: the number, size and header of
 * each file a run left whole. RecordRun formats and stores it, ForgetRun removes it, and
 * ReadRunRecord loads it and has ParseRunRecord judge it. All three find the file through
 * RunRecordPath alone, so a record is found again only under exactly the same identity string. An
 * empty path means that nothing is stored, removed or read.
 */
#include "captest/runrecord.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "captest/mapfile.h"
#include "captest/mapstore.h"
#include "platform/cachefolder.h"
#include "util/md5.h"

namespace {

// Compared as a whole line when reading, so changing it makes every record already stored
// unreadable.
constexpr const char* kRecordTitle = "Tallyvane run 1";
// The longest record: its title, the count and 1,000 file lines of at most 55 characters.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// Length and digits are checked before ParseDigestText runs, since its outcome is not looked at
// here. `header` is left untouched on failure.
bool ParseHeader(const std::string& hex, uint8_t header[kTestHeaderSize])
{
    if (hex.size() != 2 * kTestHeaderSize) {
        return false;
    }
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    ParseDigestText(hex, header);
    return true;
}

}  // namespace

std::string RunRecordPath(const std::string& identity)
{
    const std::string folder = platform::UserCacheFolder();
    if (identity.empty() || folder.empty()) {
        return {};
    }
    // Hashing gives a name of fixed length, whatever characters the identity holds.
    CMD5Digest md5;
    md5.Init();
    md5.Update(reinterpret_cast<const uint8_t*>(identity.data()),
               static_cast<uint32_t>(identity.size()));
    const char sep = platform::kPathSeparator;
    return folder + sep + "tallyvane" + sep + "runs" + sep + md5.Final() + ".run";
}

std::string FormatRunRecord(const CRunPrints& prints)
{
    std::string text =
        std::string(kRecordTitle) + "\nfiles " + std::to_string(prints.files.size()) + "\n";
    for (const CPrintedFile& file : prints.files) {
        // MapCacheName is the header's hex and ".map".
        const std::string hex = MapCacheName(file.header).substr(0, 2 * kTestHeaderSize);
        text += std::to_string(file.number) + " " + std::to_string(file.size) + " " + hex + "\n";
    }
    return text;
}

std::optional<CRunRecord> ParseRunRecord(const std::string& text)
{
    if (text.size() > kMaxRecordBytes) {
        return std::nullopt;
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRecordTitle) {
        return std::nullopt;
    }
    std::string word;
    unsigned long long count = 0;
    // The count is bounded before the resize below, so a damaged number cannot ask for a huge
    // allocation.
    if (!(in >> word >> count) || word != "files" || count == 0 || count > kMaxMapFiles) {
        return std::nullopt;
    }
    CRunRecord record;
    record.files.resize(count);
    for (unsigned long long i = 0; i < count; ++i) {
        unsigned long long number = 0;
        unsigned long long size = 0;
        std::string hex;
        // Demanding number == i makes an entry's index its file number, and rules out gaps and
        // duplicates.
        if (!(in >> number >> size >> hex) || number != i || size > UINT32_MAX ||
            !ParseHeader(hex, record.files[i].header)) {
            return std::nullopt;
        }
        record.files[i].size = size;
    }
    if (in >> word) {
        return std::nullopt;  // more than it says: not a record this writes
    }
    return record;
}

std::string RecordRun(const std::string& identity, const CRunPrints& prints)
{
    const std::string path = RunRecordPath(identity);
    if (path.empty()) {
        return identity.empty() ? "The drive could not be told apart from others."
                                : "There is no cache folder for this user.";
    }
    // The store's pruning only takes files named as MapCacheName does (.map), so the .run records
    // of other drives stay.
    const std::string text = FormatRunRecord(prints);
    // Stored as the maps' cache copies are: folders of this user alone, whole or not at all.
    return StoreMapInCache(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void ForgetRun(const std::string& identity)
{
    const std::string path = RunRecordPath(identity);
    if (!path.empty()) {
        std::error_code error;
        // With an error_code a failed removal does not throw, and a record that does not exist is
        // no error.
        std::filesystem::remove(std::filesystem::u8path(path), error);
    }
}

std::optional<CRunRecord> ReadRunRecord(const std::string& identity)
{
    const std::string path = RunRecordPath(identity);
    if (path.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code error;
    // A plain file only: a link or a FIFO under this name is nobody's record.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    // One byte of room past the limit: a file that is too long fills 65,537 bytes and
    // ParseRunRecord refuses it, instead of taking its cut-off start for a whole record.
    std::string text(kMaxRecordBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A shorter file ends the read early, so gcount gives the real length. A file that did not
    // open leaves an empty text, which has no title and is refused.
    text.resize(static_cast<size_t>(in.gcount()));
    return ParseRunRecord(text);
}
