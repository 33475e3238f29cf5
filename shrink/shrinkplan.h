// Where the one partition of a shrunk drive ends, which filesystem it gets and whether a label
// fits it: plain arithmetic and text, the same on every system, so the unit tests reach it.
#pragma once

#include <cstdint>
#include <string>

constexpr uint64_t kShrinkMiB = 1024 * 1024;
// The partition starts here, as every partitioning tool has done since 2008: aligned for flash
// erase blocks, and room for nothing but the table before it.
constexpr uint64_t kShrinkStartBytes = kShrinkMiB;
// The smallest partition made: FAT32 needs at least 65,525 clusters, which at its smallest
// cluster (512 bytes) is 32 MiB; mkfs.vfat refuses less, and no stick worth keeping is smaller.
constexpr uint64_t kShrinkMinimumBytes = 32 * kShrinkMiB;
// FAT32 up to 32 GB (the largest FAT32 volume Windows formats, and what cameras and car radios
// expect of an SD card that size), exFAT above.
constexpr uint64_t kShrinkFat32LimitBytes = 32ULL * 1024 * kShrinkMiB;
// The least margin left below the usable size, whatever the probe saw.
constexpr uint64_t kShrinkMinimumMarginBytes = 4 * kShrinkMiB;
// An MBR entry counts 2^32 - 1 sectors of 512 bytes: a partition ends by 2 TiB.
constexpr uint64_t kShrinkMbrLimitBytes = 0xFFFFFFFFULL * 512;

enum class ShrinkFilesystem { Auto, Fat32, ExFat };

// "FAT32", "exFAT".
const char* ShrinkFilesystemName(ShrinkFilesystem filesystem);

// What the usable size is known from: the probe's answer, or a size given by hand.
struct CUsableSize {
    uint64_t bytes = 0;            // the lower bound: what held what was written
    uint64_t resolutionBytes = 0;  // how far past it the loss was first seen
    uint64_t cacheBytes = 0;       // the drive's own cache, where the probe saw one
};

struct CShrinkPlan {
    uint64_t startBytes = kShrinkStartBytes;
    uint64_t endBytes = 0;     // one past the partition's last byte
    uint64_t marginBytes = 0;  // how far below the usable size the partition ends
    ShrinkFilesystem filesystem = ShrinkFilesystem::Fat32;
    uint8_t typeCode = 0x0c;  // 0x0c FAT32 (LBA), 0x07 exFAT

    uint64_t PartitionBytes() const { return endBytes - startBytes; }
};

// The partition for `usable` on a disk that claims `claimedBytes`: it ends below the usable
// size by the drive's cache (a cache hides the edge of the flash by its size: data that seemed
// to hold may only have been in it), by the probe's resolution once more (the edge lies
// somewhere between the lower bound and where the loss was seen: a lower bound read from
// one block is trusted no closer than that width), and by at least 4 MiB, the end rounded down
// to 1 MiB. `wanted` Auto picks FAT32 up to 32 GB, exFAT above. Empty when the plan holds; else
// why not (a size above the claim, a partition under the minimum), in words.
std::string PlanShrink(const CUsableSize& usable, uint64_t claimedBytes, ShrinkFilesystem wanted,
                       CShrinkPlan* plan);

// Empty when `label` may name a volume of `filesystem` (Auto: either of them); else why not.
// FAT: at most 11 characters, exFAT: at most 15, of letters, digits, spaces, '_' and '-', not
// starting or ending with a space. FAT labels are stored in capitals: see FilesystemLabel.
std::string LabelProblem(const std::string& label, ShrinkFilesystem filesystem);
// The label as it is written: capitals on FAT, as Windows writes it.
std::string FilesystemLabel(const std::string& label, ShrinkFilesystem filesystem);

// What the full check of the new filesystem came to, for the shrink's last words.
enum class ShrinkCheck { Passed, Failed, FromMemory, Stopped, Error };
// "The drive now holds 5.8 GB, and all of it works." (the filesystem's size), or what the
// check found: the last line of a shrink, in the window as in the command.
std::string ShrinkFinalLine(ShrinkCheck check, uint64_t filesystemBytes);
