// The plan of a capacity test: the test files' names and format, and the size rule that says
// how many files of which sizes a write makes.
//
// TESTDATA.XXX: bytes 0 to 15 hold the MD5 digest of every byte from offset 16 to the end;
// the rest is pseudo-random data. The writer writes the header last. Where nine tenths of the
// free space do not fit in that one file (FAT32's limit of 4 GiB - 1 bytes), TESTDATA.001,
// TESTDATA.002... follow in the same format, the generator carrying on from file to file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/workerthread.h"

constexpr const char* kTestFileName = "TESTDATA.XXX";
constexpr uint32_t kTestHeaderSize = 16;
// What a file's header holds until its writer has written the digest there, last: a file
// still starting with it was left by a run that never finished (killed, or the power cut), and
// is reported as that, not as a drive that lost data. Any 16 bytes would do for the format.
constexpr uint8_t kUnfinishedHeader[kTestHeaderSize] = {'U', 'N', 'F', 'I', 'N', 'I', 'S', 'H',
                                                        'E', 'D', '-', 'W', 'R', 'I', 'T', 'E'};
// Below one full block the writer's file cannot be checked meaningfully; the Copy command
// refuses such sizes.
constexpr uint32_t kMinTestSize = kBlockSize;

// Nine tenths of the free space, rounded down to 256 bytes first, in 64 bits. File sizes are
// 32-bit (FAT32's largest file is 4 GiB - 1), so a size that does not fit is clamped to
// 4,294,967,295 bytes rather than wrapped to an arbitrary small one.
uint32_t ComputeTestSize(uint64_t freeToCaller);

// The numbered files are 1 GiB each, the last taking the remainder (a remainder under one
// block is left out). Names keep three digits (8.3): where 1 GiB files would need more than
// 999, all 999 take the one larger size that holds the rest, at most 4 GiB - 1 bytes each, so
// free space up to about 4 TiB is covered whole and the plan stops at 999 files past that.
constexpr uint32_t kNumberedFileSize = 1073741824;
constexpr unsigned kMaxNumberedFiles = 999;

// The sizes of the files a write makes: [0] is TESTDATA.XXX (ComputeTestSize), [n] is
// TESTDATA.NNN. One file wherever the nine tenths fit in one, so a drive that FAT32 does not
// limit gets a single file.
std::vector<uint32_t> PlanTestFiles(uint64_t freeToCaller);

// `plan` cut to at most limitBytes in all (0: no limit): the files then cover the first
// limitBytes of the free space. The file the limit falls in is shortened and those after it
// dropped; a numbered file that would keep less than one block is dropped too, as PlanTestFiles
// leaves out such a remainder. TESTDATA.XXX always stays, so a limit under one block gives a
// plan the Copy command refuses.
std::vector<uint32_t> LimitTestPlan(const std::vector<uint32_t>& plan, uint64_t limitBytes);

// "TESTDATA.XXX" for 0, "TESTDATA.001" to "TESTDATA.999" for 1 to 999.
std::string TestFileName(unsigned index);

// "X:\TESTDATA.XXX" for drive index 0 (A:) to 25 (Z:); the dialog maps it to the mount point.
std::string FormatTestFilePath(unsigned drive);
