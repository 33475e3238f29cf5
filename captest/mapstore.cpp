#include "captest/mapstore.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "captest/mapfile.h"
#include "captest/testfiles.h"
#include "platform/file.h"

using platform::CFile;
using platform::CFileException;
namespace fs = std::filesystem;

namespace {

// Writes and flushes the whole map into `file`, open for writing. Throws CFileException.
void WriteWhole(CFile& file, const std::vector<uint8_t>& map)
{
    // Maps are at most kMaxMapBytes (about 16 MiB): one write.
    file.Write(map.data(), static_cast<uint32_t>(map.size()));
    file.SyncToDevice();
    file.Close();
}

// A name MapCacheName gives: 32 hex digits and ".map". Nothing else in the folder is the
// program's to remove.
bool IsCacheMapName(const std::string& name)
{
    constexpr size_t kHexDigits = 2 * kTestHeaderSize;
    if (name.size() != kHexDigits + 4 || name.compare(kHexDigits, 4, ".map") != 0) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + kHexDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The folder is a real one (the caller refuses a link); its entries are looked at as they
// are, never followed: a link, even of a map's name, is left alone.
void RemoveOldestMaps(const fs::path& folder)
{
    std::error_code error;
    std::vector<std::pair<fs::file_time_type, fs::path>> maps;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code entryError;
        if (!IsCacheMapName(entry.path().filename().string()) ||
            !fs::is_regular_file(entry.symlink_status(entryError))) {
            continue;
        }
        const fs::file_time_type written = entry.last_write_time(entryError);
        if (!entryError) {
            maps.emplace_back(written, entry.path());
        }
    }
    if (maps.size() <= kKeptCacheMaps) {
        return;
    }
    std::sort(maps.begin(), maps.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = kKeptCacheMaps; i < maps.size(); ++i) {
        fs::remove(maps[i].second, error);
    }
}

}  // namespace

std::string StoreMapOnDrive(const std::string& firstPath, uint64_t device,
                            const std::vector<uint8_t>& map)
{
    const std::string path = MapFilePath(firstPath);
    CFile file;
    CFileException error;
    if (!file.OpenPlain(path, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary, device,
                        &error)) {
        return error.Describe();
    }
    try {
        WriteWhole(file, map);
    } catch (const CFileException& e) {
        file.Close();
        CFileException removeError;
        platform::RemovePlainFile(path, device, &removeError);
        return e.Describe();
    }
    return {};
}

std::string StoreMapInCache(const std::string& cachePath, const std::vector<uint8_t>& map)
{
    if (cachePath.empty()) {
        return "There is no cache folder for this user.";
    }
    const fs::path path(cachePath);
    const fs::path folder = path.parent_path();
    std::error_code error;
    // The maps say what was written to the user's drives: folders this makes are theirs
    // alone ("tallyvane", then "maps" in it); folders already there keep what they have.
    for (const fs::path& own : {folder.parent_path(), folder}) {
        if (fs::is_directory(own, error)) {
            continue;
        }
        fs::create_directories(own, error);
        if (error) {
            return "Could not create " + own.string() + ": " + error.message() + ".";
        }
        fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    // Maps are written and pruned in a folder of the program's own, never through a link to
    // somewhere else, whose files the prune would remove.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return "Did not keep the map in " + folder.string() +
               ": it is a symbolic link, not a folder of its own.";
    }
    const std::string temporary = cachePath + ".tmp";
    CFile file;
    CFileException openError;
    if (!file.OpenPlain(temporary, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary, 0,
                        &openError)) {
        return openError.Describe();
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, error);
    try {
        WriteWhole(file, map);
    } catch (const CFileException& e) {
        file.Close();
        fs::remove(temporary, error);
        return e.Describe();
    }
    fs::rename(temporary, path, error);
    if (error) {
        const std::string reason =
            "Could not rename " + temporary + " to " + path.string() + ": " + error.message() + ".";
        fs::remove(temporary, error);
        return reason;
    }
    RemoveOldestMaps(folder);
    return {};
}
