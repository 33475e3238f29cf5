#include "captest/mapstore.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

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

void RemoveOldestMaps(const fs::path& folder)
{
    std::error_code error;
    std::vector<std::pair<fs::file_time_type, fs::path>> maps;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::error_code entryError;
        if (entry.path().extension() == ".map" && entry.is_regular_file(entryError)) {
            maps.emplace_back(entry.last_write_time(entryError), entry.path());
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
