// The test files on a drive: their paths beside TESTDATA.XXX, what they occupy, their safe
// opening as plain files of the test's drive, the removal of an earlier run's numbered files,
// and the check that a run's folder is still on the drive it was aimed at. Each function that
// throws CFileException ends a worker's run there; RunWorker reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

// The path of file `index` beside the TESTDATA.XXX at firstPath.
std::string TestFilePath(const std::string& firstPath, unsigned index);
// The path of TESTDATA.MAP beside the TESTDATA.XXX at firstPath.
std::string MapFilePath(const std::string& firstPath);
// The space the test files beside firstPath occupy on filesystem `device` (TESTDATA.XXX and
// every TESTDATA.NNN that is a regular file there): what a write frees before it starts.
uint64_t TestFilesSpace(const std::string& firstPath, uint64_t device);
// What a write to the drive whose TESTDATA.XXX is at firstPath makes: nine tenths of its free
// space, counting the space of the test files that the write replaces.
std::vector<uint32_t> PlanTestRun(const std::string& firstPath, uint64_t device,
                                  uint64_t freeToCaller);

// The numbered names present beside firstPath, whatever stands there.
std::vector<unsigned> NumberedFilesPresent(const std::string& firstPath);

// A path that names no test file in a folder (no drive behind it) fails as a missing file.
void RequireTestFilePath(const std::string& path);

// The bytes a file of the set adds to the progress's whole: its size when a regular file stands
// at path (a link is not followed), 0 for anything else, which its open refuses; nothing when
// nothing is there.
std::optional<uint64_t> SizeForProgress(const std::string& path);

// Opens a test file as a plain file on filesystem testDevice (0: any), or ends the run
// (RunWorker reports).
void OpenTestFile(uint64_t testDevice, platform::CFile& file, const std::string& path,
                  unsigned flags);

// Files `indexes` beside firstPath, each of which must hold nothing or a plain file on
// filesystem `device` that a write may replace; the first that does not ends the run.
void CheckTestFilesReplaceable(const std::string& firstPath, const std::vector<unsigned>& indexes,
                               uint64_t device);
// Removes files `indexes` beside firstPath, plain files on filesystem `device` only.
void RemoveTestFiles(const std::string& firstPath, const std::vector<unsigned>& indexes,
                     uint64_t device);

// The test file goes to the selected drive or nowhere. A stick pulled while its mount point
// stays behind leaves a plain folder of another filesystem under the same name. No check
// while testDevice is 0.
void CheckFolderDevice(uint64_t testDevice, const std::string& path);

// At a run's end: a drive unmounted lazily during the run let it go on into files of a
// filesystem no longer there, and what it wrote or read tells nothing of the drive plugged in
// now. `done`: "written" or "read".
void CheckRunStayedOnDrive(uint64_t testDevice, const std::string& path, const char* done);
