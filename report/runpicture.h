// The run as a picture: the test area as a grid of cells coloured by what came back, the write
// and read speed along it, and the words a person (or a seller) reads on it. A model only: the
// window draws it with wxWidgets, the report as SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "captest/runfindings.h"
#include "captest/speedprofile.h"

// Cells per picture, at most: enough to show a small damaged stretch on a large drive, few
// enough to draw each as a rectangle.
constexpr unsigned kMaxPictureCells = 2048;

struct CPictureCell {
    StretchClass kind = StretchClass::Intact;
    // False where nothing of the cell was read back (a write that stopped early read only
    // samples): its kind then says nothing.
    bool read = true;
    uint64_t start = 0;  // run bytes
    uint64_t end = 0;
};

struct CRunPicture {
    uint64_t claimedBytes = 0;  // the drive's size, as it says
    uint64_t testedBytes = 0;   // run bytes the map covers
    uint64_t cellBytes = 0;     // run bytes per cell (whole MiB), the last cell may be short
    std::vector<CPictureCell> cells;
    std::vector<CSpeedPoint> writeSpeed;  // empty: none recorded
    std::vector<CSpeedPoint> readSpeed;
    // "This drive claims 32 GB. Data written past 6.0 GB was lost: it holds 6.0 GB."
    std::string headline;
    // What a cell stands for: "One cell per 1 MB of the 1,800 MB tested." (after an early stop,
    // "written"); "Nothing was read back." without cells.
    std::string scale;
    // A line under it, when the picture needs one: why a run stopped early and what of it was
    // read back. Empty for none.
    std::string note;
    // Why a curve is missing, shown in its place ("No write speed was recorded for this run.").
    std::string writeSpeedNote;
    std::string readSpeedNote;
};

// The picture of a run read back. Each cell takes the class of the stretches it covers: any
// damage over intact, so that one changed stretch still shows on a large drive; among damaged
// classes the one of most bytes. Speed profiles may be null (not recorded).
CRunPicture BuildRunPicture(const CLossMap& map, const CLossSummary& summary, uint64_t claimedBytes,
                            const CSpeedProfile* writeSpeed, const CSpeedProfile* readSpeed,
                            unsigned maxCells = kMaxPictureCells);

// The picture of a write that stopped early at a loss its samples proved: the bytes written as
// cells, those of the stretches read back as samples in the class found, the others not read;
// the write's speed so far; a headline from what the samples showed the drive holds, and a note
// that says the run stopped early and why.
CRunPicture BuildEarlyStopPicture(const CWriteFindings& written, uint64_t claimedBytes,
                                  unsigned maxCells = kMaxPictureCells);

// What a write that stopped early knows of the drive, in the terms of a map's summary: a fake
// that holds what the samples showed, or a failing drive where a sample came back changed.
CLossSummary EarlyStopSummary(const CWriteFindings& written);

// The sentence for a seller: what the drive claims and what it holds.
//   "This drive claims 32 GB. Data written past 6.0 GB was lost: it holds 6.0 GB."
//   "This drive claims 32 GB. Data written past 6.0 GB overwrote data written before it: it
//    holds 6.0 GB."
//   "This drive claims 32 GB. 4 stretches of changed data between 1.2 GB and 3.9 GB: the drive
//    is failing."
//   "This drive claims 32 GB. All 28.8 GB tested came back as written."
std::string SellerHeadline(const CLossSummary& summary, uint64_t claimedBytes);
