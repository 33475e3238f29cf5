/*
 * Turns a usable size into a partition's bounds and filesystem, and checks and words what goes
 * with it. Problems come back as sentences for the user, with an empty string meaning success, so
 * callers can chain the checks. A label meant for Auto should be checked again once PlanShrink has
 * settled the filesystem, since the limits differ.
 */
#include "shrink/shrinkplan.h"

#include <algorithm>
#include <cctype>

#include "captest/lossmap.h"
#include "util/numbertext.h"

// Auto comes out as "FAT32" here, so settle the filesystem before asking for its name.
const char* ShrinkFilesystemName(ShrinkFilesystem filesystem)
{
    return filesystem == ShrinkFilesystem::ExFat ? "exFAT" : "FAT32";
}

// The plan is reset first and may be half filled on a refusal: read it only when the returned text
// is empty.
std::string PlanShrink(const CUsableSize& usable, uint64_t claimedBytes, ShrinkFilesystem wanted,
                       CShrinkPlan* plan)
{
    *plan = CShrinkPlan();
    if (usable.bytes > claimedBytes) {
        return "The size given, " + GroupThousands(usable.bytes) +
               " bytes, is more than the drive claims (" + GroupThousands(claimedBytes) +
               " bytes). Nothing was written.";
    }
    if (usable.bytes < kShrinkMinimumBytes) {
        return "A usable size of " + SizeText(usable.bytes) +
               " is under the smallest partition made, 32 MB (FAT32 needs that much). Nothing "
               "was written.";
    }
    // With no cache and a resolution of 1 MiB the margin is the 4 MiB floor; a 64 MiB cache makes
    // it 68 MiB.
    plan->marginBytes = usable.cacheBytes + std::max(usable.resolutionBytes, kShrinkMinimumMarginBytes);
    // The sizes are unsigned, so a margin larger than the usable size must become 0 here instead
    // of wrapping.
    const uint64_t end = usable.bytes > plan->marginBytes ? usable.bytes - plan->marginBytes : 0;
    plan->endBytes = std::min(end, kShrinkMbrLimitBytes) / kShrinkMiB * kShrinkMiB;
    // The start takes 1 MiB, so the end must reach 33 MiB. With the least margin that means 37 MiB
    // usable, although 32 MiB passes the earlier check.
    if (plan->endBytes < plan->startBytes + kShrinkMinimumBytes) {
        return "Below a margin of " + SizeText(plan->marginBytes) + " under the usable " +
               SizeText(usable.bytes) +
               " there is no room for the smallest partition made, 32 MB. Nothing was written.";
    }
    // A filesystem asked for by name is kept at any size; under Auto a partition of exactly 32 GiB
    // is still FAT32.
    plan->filesystem = wanted != ShrinkFilesystem::Auto ? wanted
                       : plan->PartitionBytes() <= kShrinkFat32LimitBytes
                           ? ShrinkFilesystem::Fat32
                           : ShrinkFilesystem::ExFat;
    plan->typeCode = plan->filesystem == ShrinkFilesystem::ExFat ? 0x07 : 0x0c;
    return {};
}

std::string LabelProblem(const std::string& label, ShrinkFilesystem filesystem)
{
    // Auto gets the wider limit: a label of 13 characters passes here and fails once FAT32 is
    // chosen.
    const size_t most = filesystem == ShrinkFilesystem::Fat32 ? 11 : 15;
    const char* name = filesystem == ShrinkFilesystem::Fat32   ? "a FAT32 label"
                       : filesystem == ShrinkFilesystem::ExFat ? "an exFAT label"
                                                               : "a label";
    for (const char c : label) {
        // The cast matters: a negative char passed to isalnum is undefined behaviour.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_' && c != '-') {
            return "The label holds a character other than letters, digits, spaces, '_' and "
                   "'-': it could not be read the same everywhere. Nothing was written.";
        }
    }
    if (label.size() > most) {
        return "The label has " + std::to_string(label.size()) + " characters; " + name +
               " holds at most " + std::to_string(most) + ". Nothing was written.";
    }
    if (!label.empty() && (label.front() == ' ' || label.back() == ' ')) {
        return "The label starts or ends with a space. Nothing was written.";
    }
    return {};
}

std::string FilesystemLabel(const std::string& label, ShrinkFilesystem filesystem)
{
    std::string written = label;
    if (filesystem == ShrinkFilesystem::Fat32) {
        for (char& c : written) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return written;
}

std::string ShrinkFinalLine(ShrinkCheck check, uint64_t filesystemBytes)
{
    // Error leaves the switch for the last return, which also answers a value outside the enum.
    switch (check) {
    case ShrinkCheck::Passed:
        return "The drive now holds " + SizeText(filesystemBytes) + ", and all of it works.";
    case ShrinkCheck::Failed:
        return "The new filesystem failed the check (see above): the drive loses data even "
               "below the size found. Do not trust it with your data.";
    case ShrinkCheck::FromMemory:
        return "The check could not make sure its reads came from the drive (see above): "
               "unplug it, plug it back in and run tallyvane-check --verify-only on it.";
    case ShrinkCheck::Stopped:
        return "Stopped during the check of the new filesystem.";
    case ShrinkCheck::Error:
        break;
    }
    return "The check of the new filesystem ended with an error (see above).";
}
