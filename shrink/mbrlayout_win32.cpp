/*
 * Fills a zeroed four-entry table in two passes: first each entry is marked as an unused MBR slot
 * to be rewritten, then the first is overwritten with the plan's partition.
 */
#include "shrink/mbrlayout_win32.h"

#include <cstddef>

// The call reads the entries as one array running past the structure's own single entry.
static_assert(offsetof(CMbrLayout, unused) ==
                  offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                      sizeof(PARTITION_INFORMATION_EX),
              "the MBR's entries must follow one another");

CMbrLayout MbrLayout(const CShrinkPlan& plan, uint32_t signature, uint32_t sectorBytes)
{
    CMbrLayout mbr{};
    mbr.layout.PartitionStyle = PARTITION_STYLE_MBR;
    mbr.layout.PartitionCount = kMbrEntries;
    mbr.layout.Mbr.Signature = signature;
    PARTITION_INFORMATION_EX* entries = mbr.layout.PartitionEntry;
    for (unsigned i = 0; i < kMbrEntries; ++i) {
        entries[i].PartitionStyle = PARTITION_STYLE_MBR;
        entries[i].RewritePartition = TRUE;
        entries[i].Mbr.PartitionType = PARTITION_ENTRY_UNUSED;
    }
    PARTITION_INFORMATION_EX& one = entries[0];
    // Offset and length are in bytes; the plan must be one PlanShrink accepted, or PartitionBytes
    // could wrap below zero.
    one.StartingOffset.QuadPart = static_cast<LONGLONG>(plan.startBytes);
    one.PartitionLength.QuadPart = static_cast<LONGLONG>(plan.PartitionBytes());
    one.PartitionNumber = 1;
    one.Mbr.PartitionType = plan.typeCode;
    one.Mbr.BootIndicator = FALSE;
    one.Mbr.RecognizedPartition = TRUE;
    // Counted in sectors: a start of 1 MiB with 512-byte sectors gives 2048. A sector size of 0
    // gives 0 rather than a division by zero.
    one.Mbr.HiddenSectors =
        sectorBytes == 0 ? 0 : static_cast<DWORD>(plan.startBytes / sectorBytes);
    return mbr;
}
