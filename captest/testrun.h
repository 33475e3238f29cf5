// What a front end does on a drive before it launches a capacity-test worker: the window and
// the command line both go through here, so both write and read the same files, sized the
// same way, and say the same thing when they cannot start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/drives.h"
#include "worker/workerstate.h"

constexpr const char* kTooLittleSpaceText = "The drive has too little free space for the test.";

// Points `path` (the state's m_dstPath for a write, m_srcPath for a check) at the
// TESTDATA.XXX of `drive`, and m_testDevice at the drive's filesystem: the workers refuse a
// folder that is no longer on it.
void AimTestRun(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive,
                std::string& path);

// Sizes a write to `drive` from the state's m_freeToCaller, counting the test files it
// replaces, into m_testPlan. False, with the plan untouched, when less than one block fits.
bool PlanTestWrite(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive);

// "Could not read the free space of E: (/media/stick): <reason>." (raw bytes: the mount point
// is the system's).
std::string FreeSpaceErrorText(platform::IDriveSystem& drives, unsigned drive,
                               const std::string& reason);
