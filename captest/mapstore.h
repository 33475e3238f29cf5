// Where the writer leaves a run's map (captest/mapfile.h): TESTDATA.MAP beside the test files,
// and a copy in the user's cache folder, for a drive that loses the one beside its files. A
// map that cannot be written never fails the write: these return why, for the findings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The cache folder keeps the maps of this many runs, the newest.
constexpr unsigned kKeptCacheMaps = 16;

// Writes `map` to TESTDATA.MAP beside the TESTDATA.XXX at firstPath, a plain file on
// filesystem `device`, and flushes it to the device. Empty when done, else why not (a map
// written in part is removed again).
std::string StoreMapOnDrive(const std::string& firstPath, uint64_t device,
                            const std::vector<uint8_t>& map);

// Writes `map` to cachePath (MapCachePath), creating its folders for this user alone, under a
// temporary name renamed into place once flushed, so a map there is always whole. Then removes
// the oldest maps of that folder past the newest kKeptCacheMaps: plain files named as
// MapCacheName names them, nothing else. A folder that is a symbolic link is refused. Empty
// when done, else why not.
std::string StoreMapInCache(const std::string& cachePath, const std::vector<uint8_t>& map);
