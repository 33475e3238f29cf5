// What the probe writes: blocks whose every 512-byte sector says which probe wrote it and for
// which byte of the disk, so a read tells whether a place holds what was written there, what
// the probe wrote at another place (the drive wraps: the difference is the period, whatever it
// is), or anything else.
#pragma once

#include <cstdint>

// Sectors, not whole blocks, carry the header: a drive whose wrap is not a multiple of the
// block still shows, sector by sector, where each part came from.
constexpr uint32_t kProbeSector = 512;

enum class SectorClass {
    Own,      // this probe's sector for this place, intact
    Other,    // this probe's sector for another place (`from` says which)
    Changed,  // this probe's sector for this place with other bytes (or a damaged header)
    Foreign,  // not this probe's: zeros, old data, another probe's
};

// Fills `count` bytes (a multiple of kProbeSector) for disk offset `offset` (a multiple of
// kProbeSector) with probe `id`'s sectors.
void FillProbeBlock(uint64_t id, uint64_t offset, uint8_t* data, uint32_t count);

// The class of the sector at `data`, read at disk offset `offset`; for Other, *from is the
// offset the sector was written for.
SectorClass ClassifySector(uint64_t id, uint64_t offset, const uint8_t* data, uint64_t* from);

// The offset a sector of probe `id` at `data` was written for, whatever the place it was read
// at; false when it is no intact sector header of that probe.
bool ProbeSectorOffset(uint64_t id, const uint8_t* data, uint64_t* offset);

// What a block read at `offset` holds, from the classes of its sectors: Own when all are;
// else Other where any sector is (the drive maps this place onto another: *period is the
// place minus where that sector was written, the smallest seen); else Foreign where any
// sector is; else Changed.
enum class BlockClass { Good, Wrapped, Lost, Changed, Unreadable };
BlockClass ClassifyBlock(uint64_t id, uint64_t offset, const uint8_t* data, uint32_t count,
                         int64_t* period);
