// What a capacity check tells the user: the verdict of a check's outcome and its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "captest/testjob.h"

// "Compare OK (%.2f MB)" with MB = 1,048,576 bytes.
std::string FormatCompareOk(uint64_t size);
// How much of a set of files came back intact: "Intact: 3 of 27 files, 6,144.00 MB of
// 27,890.00 MB. First difference in TESTDATA.003." ("TESTDATA.003 is missing." where the
// first file that is not intact is a missing one). Where a file is not intact the intact
// figure is rounded down and the total up, so the two never read alike.
std::string FormatIntactLine(const std::vector<CTestFileResult>& results);

// "Average speed: write 28.4 MB/s, read 31.2 MB/s." (MB/s of 1,048,576 bytes); without the
// write when writeMBps is 0: "Average speed: read 31.2 MB/s.".
std::string FormatSpeedLine(double writeMBps, double readMBps);

struct CCheckFindings;
// The line of a check that found a file short of what the drive's last Copy left whole
// (checked.lost): what came back, and that the drive lost data written to it. Empty when none.
std::string FormatLostWritesLine(const CCheckFindings& checked);

// The line under every "Contents different !" that says what to do: for a fake, how much of
// it holds what was written (usableBytes); for a failing drive, one that loses its newest
// writes, or one whose failure has no map to tell more, what fits that.
enum class NextStep { Fake, Failing, LostWrites, Unknown };
std::string FormatNextStep(NextStep step, uint64_t usableBytes);

// The verdict of a check: it was not stopped, and every file was read whole and holds the
// digest of its data. Read only after WM_TEST_VERIFIED, and not after an error.
bool IsTestFileIntact(const CCheckOutcome& check);

// Whether the files of `check` are of another run than `lastWrite`, the last write of this
// process (its prints hold every file's header): none of them holds a header the write wrote, and
// one at least is whole with a header it did not write. A drive that loses data may lose headers
// too (other bytes, the placeholder), so damage alone never makes the files another run's.
// False when the write left no prints, or none ran.
bool AreOtherRunsFiles(const CCheckOutcome& check, const CWriteOutcome& lastWrite);

// What the user is told after a check that was neither stopped nor failed: "Compare OK (...)"
// captioned "Message", with the speed line below it (the write's speed too when the last write
// of this process wrote these very files) and the line of what it proved; or "Contents different !"
// captioned "Warning", with the line of writes the drive lost (FormatLostWritesLine) where there is
// one, the lines of the loss map when a map of the run was used, then the intact line when the
// check read more than one file, and last the line of what to do (FormatNextStep). The map only
// adds lines: intact or not is the digests'.
//
// An intact check that could not make sure its reads reached the device (the outcome's
// fromMemory) keeps "Compare OK (...)" and the speed as its first lines, with kFromMemoryText
// below them, captioned "Warning": the drive has not really been read yet.
constexpr const char* kFromMemoryText =
    "The data may have come from the system's memory, not from the drive. Unplug the drive, "
    "plug it in again, and Compare once more.";
struct TestVerdict {
    bool intact;
    std::string text;
    std::string caption;
    bool fromMemory = false;  // intact, but perhaps read from memory
    // A fake or a drive that loses its newest writes, whose usable part a smaller partition
    // can serve: the front ends then offer to make it safe to use.
    bool namesUsableSize = false;
};
// lastWrite: the last write of this process (one that never ran: none).
TestVerdict MakeTestVerdict(const CCheckOutcome& check, const CWriteOutcome& lastWrite);

// What the user is told after a write whose samples proved a loss, so it stopped early:
// "Contents different !", the sentence of what the sample showed and what to do, captioned
// "Warning".
// Nothing after any other write: the check tells.
std::optional<TestVerdict> MakeWriteVerdict(const CWriteOutcome& write);
