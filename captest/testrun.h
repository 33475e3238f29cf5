// What a front end does on a drive before it launches a capacity-test worker, and how it shows
// the run going: the window and the command line both go through here, so both write and read
// the same files, sized the same way, and say the same thing when they cannot start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "worker/workerstate.h"

constexpr const char* kTooLittleSpaceText = "The drive has too little free space for the test.";

// Points `path` (the state's m_dstPath for a write, m_srcPath for a check) at the
// TESTDATA.XXX of `drive`, m_testDevice at the drive's filesystem (the workers refuse a folder
// that is no longer on it) and m_testIdentity at its identity.
void AimTestRun(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive,
                std::string& path);

// Reads the free space of `drive` into m_freeToCaller, the figure a write is sized from. Where
// it cannot be read (a reader without a card, a drive gone) m_freeToCaller is 0, so nothing is
// sized from an old drive's figure, and m_freeSpaceError says why (FreeSpaceErrorText) for
// the write to tell. `total` and `free`, where not null, receive the drive's size and the free
// space of all users (0 on failure). False when the free space could not be read.
bool ReadTestFreeSpace(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive,
                       uint64_t* total, uint64_t* free);

// Why a write cannot start, as the user is told.
struct TestPlanError {
    std::string text;
    std::string caption;  // "Error" or "Warning"
};

// Sizes a write to `drive` from the free space ReadTestFreeSpace read last, counting the test
// files it replaces, into m_testPlan. False, with the plan untouched and `error` filled, when
// that free space could not be read (m_freeSpaceError, "Error": unknown free space is no small
// free space) or less than one block fits (kTooLittleSpaceText, "Warning").
bool PlanTestWrite(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive,
                   TestPlanError* error);

// "Could not read the free space of E: (/media/stick): <reason>." (raw bytes: the mount point
// is the system's).
std::string FreeSpaceErrorText(platform::IDriveSystem& drives, unsigned drive,
                               const std::string& reason);

// Why a write to `drive`, a system drive, needs the user's word: "C: (/) is the system's own
// disk. The test fills nine tenths of its free space (7.72 GB)." with the bytes the write's
// plan holds, no figure for an empty plan (raw bytes: the mount point is the system's).
std::string SystemDiskText(platform::IDriveSystem& drives, unsigned drive,
                           const std::vector<uint32_t>& plan);

// The plan of a write to `drive` with its free space as the drive system tells it now: what
// SystemDiskText shows before anything is planned for real. Empty when the free space cannot
// be read.
std::vector<uint32_t> PlanForDrive(platform::IDriveSystem& drives, unsigned drive);

// How a run is going, for a title bar or a terminal line: "37% - 28.4 MB/s - 14 min left";
// only the percent until a second has passed and some bytes are done.
std::string FormatRunProgress(int percent, uint64_t bytesDone, uint64_t bytesTotal, double seconds);
