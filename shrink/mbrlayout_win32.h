// The MBR table of a shrunk drive as Windows' IOCTL_DISK_SET_DRIVE_LAYOUT_EX takes it: four
// entries (an MBR has four, and the call wants them all), the plan's one partition in the first.
// Plain data, built without touching a disk, so the unit tests read it back. Windows only.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstdint>

#include "shrink/shrinkplan.h"

struct CMbrLayout {
    DRIVE_LAYOUT_INFORMATION_EX layout;  // PartitionEntry[0]: the one partition
    PARTITION_INFORMATION_EX unused[3];  // the MBR's other entries, empty
};
constexpr unsigned kMbrEntries = 4;

// The layout for `plan` with disk signature `signature`; `sectorBytes` counts the sectors
// hidden before the partition. Every entry is rewritten, so nothing of an older table stays.
CMbrLayout MbrLayout(const CShrinkPlan& plan, uint32_t signature, uint32_t sectorBytes);
