/*
 * Stamps each 512-byte sector with a header and a pseudo-random body, both computed from the probe
 * id and the disk offset. Checking computes them again, so no record of the written data is
 * needed. ClassifySector looks at the header, then the place, then the body, and ClassifyBlock
 * folds the sector classes into one result. Numbers are stored in the machine's own byte order.
 */
#include "probe/probeblock.h"

#include <cstring>

namespace {

// "TVPROBE1" read as a little-endian number.
constexpr uint64_t kMagic = 0x3145424f52505654ull;
constexpr uint32_t kHeaderBytes = 32;  // magic, id, offset, check

uint64_t Mix(uint64_t x)
{
    // splitmix64's finaliser: every input bit changes about half the output bits.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t HeaderCheck(uint64_t id, uint64_t offset)
{
    // Mix gives different outputs for different inputs, so changing the id alone or the offset
    // alone always changes the check.
    return Mix(id ^ Mix(offset ^ kMagic));
}

uint64_t Load(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store(uint8_t* p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// The sector's data after its header: a sequence only (id, offset) gives.
void FillData(uint64_t id, uint64_t offset, uint8_t* data)
{
    uint64_t state = Mix(id + offset);
    // The body is (512 - 32) / 8 = 60 words, each mixed from the one before.
    for (uint32_t at = kHeaderBytes; at < kProbeSector; at += 8) {
        state = Mix(state);
        Store(data + at, state);
    }
}

bool DataMatches(uint64_t id, uint64_t offset, const uint8_t* data)
{
    // FillData leaves the first 32 bytes unset, so the comparison must skip the header.
    uint8_t expected[kProbeSector];
    FillData(id, offset, expected);
    return std::memcmp(expected + kHeaderBytes, data + kHeaderBytes, kProbeSector - kHeaderBytes) ==
           0;
}

}  // namespace

void FillProbeBlock(uint64_t id, uint64_t offset, uint8_t* data, uint32_t count)
{
    for (uint32_t at = 0; at < count; at += kProbeSector) {
        uint8_t* sector = data + at;
        // Every sector carries its own offset: in a block at 4096 the second sector says 4608.
        const uint64_t place = offset + at;
        Store(sector, kMagic);
        Store(sector + 8, id);
        Store(sector + 16, place);
        Store(sector + 24, HeaderCheck(id, place));
        FillData(id, place, sector);
    }
}

bool ProbeSectorOffset(uint64_t id, const uint8_t* data, uint64_t* offset)
{
    if (Load(data) != kMagic || Load(data + 8) != id) return false;
    const uint64_t place = Load(data + 16);
    if (Load(data + 24) != HeaderCheck(id, place)) return false;
    *offset = place;
    return true;
}

SectorClass ClassifySector(uint64_t id, uint64_t offset, const uint8_t* data, uint64_t* from)
{
    uint64_t place = 0;
    if (!ProbeSectorOffset(id, data, &place)) {
        // Magic and id intact but the rest of the header not: this probe's sector, damaged.
        return Load(data) == kMagic && Load(data + 8) == id ? SectorClass::Changed
                                                            : SectorClass::Foreign;
    }
    // The header alone decides this; the body of a sector from another place is not compared.
    if (place != offset) {
        *from = place;
        return SectorClass::Other;
    }
    return DataMatches(id, offset, data) ? SectorClass::Own : SectorClass::Changed;
}

BlockClass ClassifyBlock(uint64_t id, uint64_t offset, const uint8_t* data, uint32_t count,
                         int64_t* period)
{
    bool other = false;
    bool foreign = false;
    bool changed = false;
    int64_t smallest = 0;
    for (uint32_t at = 0; at < count; at += kProbeSector) {
        uint64_t from = 0;
        switch (ClassifySector(id, offset + at, data + at, &from)) {
        case SectorClass::Own:
            break;
        case SectorClass::Other: {
            // The unsigned difference wraps and the cast restores its sign: place 4096 holding a
            // sector written for 12288 gives -8192.
            const int64_t shift = static_cast<int64_t>(offset + at - from);
            const int64_t size = shift < 0 ? -shift : shift;
            // The first shift is taken whatever its size, since `smallest` starts at 0. After that
            // only a smaller distance replaces it: 8192 then -4096 leaves -4096.
            if (!other || size < (smallest < 0 ? -smallest : smallest)) smallest = shift;
            other = true;
            break;
        }
        case SectorClass::Changed:
            changed = true;
            break;
        case SectorClass::Foreign:
            foreign = true;
            break;
        }
    }
    // One sector from elsewhere outweighs the rest, and *period is written only in this case.
    if (other) {
        if (period) *period = smallest;
        return BlockClass::Wrapped;
    }
    if (foreign) return BlockClass::Lost;
    return changed ? BlockClass::Changed : BlockClass::Good;
}
