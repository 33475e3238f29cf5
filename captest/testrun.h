// What a front end does on a drive before it launches a capacity-test worker, and how it shows
// the run going: the window and the command line both go through here, so both write and read
// the same files, sized the same way, and say the same thing when they cannot start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captest/testjob.h"
#include "platform/drives.h"

constexpr const char* kTooLittleSpaceText = "The drive has too little free space for the test.";

// Why a write cannot start, as the user is told.
struct TestPlanError {
    std::string text;
    std::string caption;  // "Error" or "Warning"
};

// The write a Copy on `drive` makes, planned from its free space as the drive system tells it
// now, counting the test files it replaces, and cut to limitBytes where that is not 0
// (CWriteJob::untestedBytes then says what the limit left out): aimed at the drive's
// TESTDATA.XXX, its DeviceId (the workers refuse a folder no longer on it) and its
// VolumeIdentity. False, with `error` filled and the job untouched, when the free space cannot
// be read (FreeSpaceErrorText, "Error": unknown free space is no small free space) or less
// than one block fits (kTooLittleSpaceText, "Warning").
bool PlanWriteJob(platform::IDriveSystem& drives, unsigned drive, uint64_t limitBytes,
                  CWriteJob* job, TestPlanError* error);

// The check a Compare on `drive` makes: its TESTDATA.XXX, DeviceId and VolumeIdentity.
CCheckJob AimCheckJob(platform::IDriveSystem& drives, unsigned drive);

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
