// TESTDATA.MAP: a run's fingerprints (captest/stretchprints.h), kept beside the test files and
// in the user's cache folder, so Compare can map the losses of the run that wrote the files.
// A map that is missing, damaged or of another run is never used, not even in part: Compare
// then gives the verdict file by file.
//
// Format, all numbers little-endian:
//   0   8  magic "TVMAP\r\n\x1a" (a text transfer or a truncating copy shows in the first bytes)
//   8   4  version (2; version 1 has no speed section and is still read)
//   12  4  stretch bytes (a power of two, 1 MiB to 64 MiB)
//   16  8  length of the whole map in bytes
//   24  4  file count n (1 to 1,000)
//   28     n files: number (4), size (4), header (16): TESTDATA.XXX is 0, then 1, 2... in order
//          each file's stretches, in order: print (8), key (8)
//          version 2: the write's speed along the run (captest/speedprofile.h): m times
//          tenths of MB/s (4), bytes (4); then the profile's stretch bytes (4) and m (4)
//   end-16 16  XXH3-128 of every byte before it (its canonical, big-endian form)
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "captest/stretchprints.h"

constexpr const char* kMapFileName = "TESTDATA.MAP";
constexpr uint32_t kMapVersion = 2;
constexpr unsigned kMaxMapFiles = 1000;
// The longest map the program writes: the header, 1,000 files, the most stretches a run has
// (one more per file at most), the longest speed profile and the digest. Readers read no more
// than this.
constexpr uint64_t kMaxMapBytes = 28 + kMaxMapFiles * 24 + (kMaxRunStretches + kMaxMapFiles) * 16 +
                                  8 + CSpeedProfile::kMaxPoints * 8 + 16;

std::vector<uint8_t> WriteMap(const CRunPrints& run);

enum class MapProblem {
    None,
    Missing,    // no map where one was looked for
    Truncated,  // shorter than it says
    Corrupted,  // its digest does not match its bytes, or bytes follow its end
    Unusable,   // not a map this version reads: another format or version, absurd figures
    OtherRun,   // a map, but of other test files
};

struct CMapRead {
    MapProblem problem = MapProblem::None;
    std::string reason;  // why it is not used, for people; empty when it is
    CRunPrints run;      // filled only when problem is None
};

// The map held in `bytes`. Nothing is allocated beyond what the bytes themselves hold.
CMapRead ReadMap(const uint8_t* bytes, size_t count);
// The same from a stream, read to its end (no further than one byte past kMaxMapBytes). A
// stream in a failed state (a file that could not be opened) is a missing map.
CMapRead ReadMap(std::istream& in);
// For a map that could not be opened: problem Missing, with the reason given.
CMapRead MissingMap(const std::string& reason);
// For a file of fileBytes, more than kMaxMapBytes: refused unread, with its real length.
CMapRead MapTooLong(uint64_t fileBytes);

// A test file as Compare finds it on the drive.
struct CFileSeen {
    unsigned number = 0;
    bool present = false;
    uint64_t size = 0;  // its length, header included
    uint8_t header[kTestHeaderSize] = {};
    // Its header is the digest of its data: the file is whole, whatever the map says. Known
    // only once it has been read; false before.
    bool selfConsistent = false;
};

// Whether a map read whole belongs to the files found: every file present has the size the
// map gives it, or less with the map's header (a file cut short, whose end the map shows
// lost), none lies beyond the map's files, at least one has the header the map holds (a
// drive may damage headers, so not all must), and none that is whole holds another header.
// On a mismatch problem becomes OtherRun and run is emptied.
void CheckMapFitsFiles(CMapRead& map, const std::vector<CFileSeen>& files);

// Whether the findings made with a map that fits (losses: the run as read back, every file
// read) agree with the files: one whole by its digest came back as written, so a map that
// finds any of it lost, overwritten or changed holds prints of other data, whatever its own
// digest says. On a contradiction problem becomes OtherRun and run is emptied.
void CheckMapFindings(CMapRead& map, const CLossMap& losses, const std::vector<CFileSeen>& files);

// "3f2a...e1.map": the name of the cache copy of the run whose TESTDATA.XXX has `header`.
std::string MapCacheName(const uint8_t header[kTestHeaderSize]);
// Where that copy lives: the user's cache folder, then "tallyvane/maps/" and the name, with
// the system's separators. Empty when the user has no cache folder.
std::string MapCachePath(const uint8_t header[kTestHeaderSize]);
