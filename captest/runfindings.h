// What the last write and the last check found beyond the file-by-file verdict: the early
// failure a sample proved while writing, the map of the losses a check read back, and the
// speeds. The workers fill them; the front ends read them once the worker has ended.
//
// The verdict itself (intact or not) stays the digests': a map only explains it, so nothing
// that stands on the drive beside the test files can turn a verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "captest/stretchprints.h"

// Speeds in MB/s (1,048,576 bytes a second); 0 where nothing was timed.
struct CRunSpeed {
    uint64_t bytes = 0;  // moved to or from the device
    double seconds = 0;  // of the I/O stage, between its first and its last transfer
    double averageMBps = 0;
    // The slowest stretch of kSpeedWindowBytes (all of the run when it is shorter).
    double slowestMBps = 0;
};
constexpr uint64_t kSpeedWindowBytes = 64u << 20;

// Left by the writer (TestWriteWorker).
struct CWriteFindings {
    CRunPrints prints;  // the run's fingerprints, as TESTDATA.MAP holds them
    // A sample read back while writing proved a loss: the write stopped there, complete files
    // behind it. earlyAt: where the sample lies (bytes of the run); holdsBytes: what the drive
    // holds as far as the sample shows; earlyLine: FormatEarlyFailure's sentence.
    bool stoppedEarly = false;
    uint64_t earlyAt = 0;
    CStretchFinding earlyFinding;
    uint64_t holdsBytes = 0;
    std::string earlyLine;
    uint64_t samplesRead = 0;  // samples checked during the write
    // Per stretch of the run (an index of prints.prints), what its last sample found: 0 for a
    // stretch not read back, else 1 + its StretchClass. Kept only where a loss was found: the
    // picture of a write that stopped early.
    std::vector<uint8_t> sampled;
    // Where the map went: empty when it was written there, else why not (for the JSON and the
    // log; a map that could not be written never fails the write).
    std::string driveMapProblem;
    std::string cacheMapProblem;
    CRunSpeed speed;
};

// How a file that a Copy is known to have left whole (captest/runrecord.h) came back short of
// it: the drive lost data written to it.
enum class LostWrite {
    None,
    Gone,        // no file of its name
    Short,       // shorter than one block
    Shorter,     // shorter than Copy wrote it
    Unfinished,  // still the placeholder its writer replaces last
};

// Left by the verifier (TestVerifyWorker).
struct CCheckFindings {
    // A map of this run was found (on the drive, else in the cache folder) and used: map and
    // summary hold the stretches of every file read. Otherwise mapReason says why not.
    bool mapUsed = false;
    std::string mapSource;  // "drive" or "cache" when used
    std::string mapReason;
    CLossMap map;
    CLossSummary summary;
    CRunSpeed speed;
    // The speed along the run: the read's, where a map placed the files in the run; the
    // write's, as the map kept it (empty: a map of an older version, or none).
    CSpeedProfile readSpeed;
    CSpeedProfile writeSpeed;
    // The first file, in number order, that came back short of what the drive's last Copy left
    // whole, where this computer recorded that Copy's end: its name, how it came back, its
    // size now and as written.
    LostWrite lost = LostWrite::None;
    std::string lostName;
    uint64_t lostSize = 0;
    uint64_t writtenSize = 0;
    // TESTDATA.XXX's header as read from the device: which run the files are of (the write
    // of this process is theirs when its first file had this header).
    bool headerRead = false;
    uint8_t header[kTestHeaderSize] = {};
    // Each file's header as read from the device, one per entry of m_testResults in its order;
    // not read for a missing file or one a stop cut short.
    struct CFileHeader {
        bool read = false;
        uint8_t bytes[kTestHeaderSize] = {};
    };
    std::vector<CFileHeader> fileHeaders;
};
