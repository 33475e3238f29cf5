// What a capacity check tells the user: the verdict of the last check and its texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/workerstate.h"

// "Compare OK (%.2f MB)" with MB = 1,048,576 bytes.
std::string FormatCompareOk(uint64_t size);
// How much of a set of files came back intact: "Intact: 3 of 27 files, 6,144.00 MB of
// 27,890.00 MB. First difference in TESTDATA.003." ("TESTDATA.003 is missing." where the
// first file that is not intact is a missing one). Where a file is not intact the intact
// figure is rounded down and the total up, so the two never read alike.
std::string FormatIntactLine(const std::vector<CTestFileResult>& results);

// The verdict of the last check: it was not stopped, and every file was read whole and holds
// the digest of its data. Read only after WM_TEST_VERIFIED, and not after an error.
bool IsTestFileIntact(const CWorkerState& state);

// What the user is told after a check that was neither stopped nor failed: "Compare OK (...)"
// captioned "Message", or "Contents different !" captioned "Warning", with the intact line
// below it when the check read more than one file.
//
// An intact check that could not make sure its reads reached the device (m_testFromMemory)
// keeps "Compare OK (...)" as its first line, with kFromMemoryText below it, captioned
// "Warning": the drive has not really been read yet.
constexpr const char* kFromMemoryText =
    "The data may have come from the system's memory, not from the drive. Unplug the drive, "
    "plug it in again, and Compare once more.";
struct TestVerdict {
    bool intact;
    std::string text;
    std::string caption;
    bool fromMemory = false;  // intact, but perhaps read from memory
};
TestVerdict MakeTestVerdict(const CWorkerState& state);
