// Fingerprints of what the writer writes, a few bytes per stretch of each test file, and the
// check of a stretch read back against them. They let Compare say which stretches came back as
// written and what came back instead, without changing the test files' format.
//
// A stretch is kStretchBytes of file bytes (more on very large runs: StretchBytesFor), counted
// from the start of each file; the first stretch holds the file's 16-byte header, the last may
// be short. Each stretch is read as 4 KiB blocks (the last may be short), and keeps:
//   - its print: XXH3-64 of the XXH3-64s of its blocks, in order (little-endian);
//   - its key: the XXH3-64 of its first block.
// Printing block by block costs one pass of XXH3 over the data on either side, and a stretch
// whose header is written last needs only its first block again, not the whole stretch. The
// key finds data written elsewhere: a drive that wraps shifts data by a multiple of the
// filesystem's cluster (4 KiB or more), so of the blocks of a stretch read back one starts a
// stretch as written, and its key says which. One whose real size is no multiple of a cluster
// shifts data by whole sectors (512 bytes): a stretch not found whole nor at a block is looked
// for at every sector of what was read, reaching a little into the stretch before it (or,
// given to Check, after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "captest/speedprofile.h"
#include "captest/testplan.h"

constexpr uint32_t kStretchBytes = 1u << 20;
constexpr uint32_t kPrintBlockBytes = 4096;
// Stretches a run may have at most (over all its files, give or take one per file): the
// stretch doubles until a run fits, so the prints stay under about 16 MiB at Compare (20 bytes
// per stretch there, 16 while writing) whatever the drive claims. 1 MiB stretches up to 1 TiB
// tested, 2 MiB up to 2 TiB, 4 MiB beyond (the largest run, 1,000 files of 4 GiB, is < 4 TiB).
constexpr uint64_t kMaxRunStretches = 1u << 20;
// The largest stretch a map may name: far above what any run needs.
constexpr uint32_t kMaxStretchBytes = 64u << 20;

// The stretch size of a run of runBytes: kStretchBytes, doubled while the run would have more
// than kMaxRunStretches stretches.
uint32_t StretchBytesFor(uint64_t runBytes);

struct CStretchPrint {
    uint64_t print = 0;
    uint64_t key = 0;
};

// One test file as written.
struct CPrintedFile {
    unsigned number = 0;  // 0 for TESTDATA.XXX, n for TESTDATA.NNN
    uint32_t size = 0;    // bytes, header included
    uint8_t header[kTestHeaderSize] = {};
    uint64_t firstStretch = 0;  // index of its first stretch in CRunPrints::prints
    uint64_t runOffset = 0;     // bytes of the run before it (the sizes of the files before)
};

// A run's fingerprints: what the writer leaves and TESTDATA.MAP holds.
struct CRunPrints {
    uint32_t stretchBytes = kStretchBytes;
    std::vector<CPrintedFile> files;  // numbers 0, 1, 2... in order
    std::vector<CStretchPrint> prints;
    // The write's speed along the run, as far as it was recorded (maps of version 1 hold none).
    CSpeedProfile writeSpeed;
    // While the writer prints: the last file is still being written. Its size counts the
    // stretches printed so far; its header and its first stretch's print are not final.
    bool lastOpen = false;

    uint64_t RunBytes() const;
    // Stretches of a file of `size` bytes.
    uint64_t StretchesOf(uint64_t size) const;
};

// Fills firstStretch and runOffset of each file from the sizes; the total number of stretches.
uint64_t LayOutFiles(std::vector<CPrintedFile>& files, uint32_t stretchBytes);

class CBlockPrinter;

// The writer's side: fed the bytes of each file as they are written, in file order and in
// pieces of any size, placeholder header included; told the final header when the file's
// header is written. Holds only the prints and the current stretch's block prints.
class CStretchPrinter {
public:
    // plannedRunBytes: all the run means to write; fixes the stretch size and reserves the
    // prints, so memory does not grow (or double) during the run.
    explicit CStretchPrinter(uint64_t plannedRunBytes);
    ~CStretchPrinter();
    CStretchPrinter(const CStretchPrinter&) = delete;
    CStretchPrinter& operator=(const CStretchPrinter&) = delete;

    // The next file of the run (numbers 0, 1, 2... in order).
    void BeginFile(unsigned number);
    void Feed(const uint8_t* bytes, size_t count);
    // The file ends with what was fed (a stopped file is shorter than planned); its first
    // stretch's print is completed with `header`, which replaces the placeholder's bytes.
    void EndFile(const uint8_t header[kTestHeaderSize]);

    const CRunPrints& Prints() const { return m_run; }
    uint32_t StretchBytes() const { return m_run.stretchBytes; }

private:
    void EndStretch();

    CRunPrints m_run;
    std::unique_ptr<CBlockPrinter> m_blocks;
    uint64_t m_fileBytes = 0;    // fed so far of the current file
    uint32_t m_stretchFill = 0;  // bytes of the current stretch fed so far
    // The current file's first block as written, until its final header completes it.
    std::vector<uint8_t> m_firstBlock;
    // The current file's first stretch's block prints, kept until the header is final.
    std::vector<uint64_t> m_firstStretchBlocks;
};

// What a stretch read back holds.
enum class StretchClass : uint8_t {
    Intact,       // what was written there
    Lost,         // a block of one byte value (zeros, 0xFF, a fill), or nothing there at all
    Overwritten,  // data written elsewhere in the run (or a file's header, written last)
    Changed,      // anything else: scattered bytes differ
};

const char* StretchClassName(StretchClass kind);  // "intact", "lost", "overwritten", "changed"

// Lost, with nothing to read: the file is missing or shorter than written.
constexpr int kNothingRead = -1;

struct CStretchFinding {
    StretchClass kind = StretchClass::Intact;
    int fill = 0;       // Lost: the byte value of its first uniform block, or kNothingRead
    int64_t shift = 0;  // Overwritten: where its data were written, less where it lies (bytes
                        // of the run: positive for data from further on in the run)
};

// The reader's side: fed the bytes of each file as read back, in file order and in pieces of
// any size, it finds each stretch's class. Builds an index of the keys (4 bytes per stretch).
// `run` must outlive it.
class CStretchChecker {
public:
    explicit CStretchChecker(const CRunPrints& run);
    // For samples read while the run is still written (run: CStretchPrinter::Prints()): takes
    // in what was printed since. The header and first stretch of the file being written are
    // never where data are found to come from, and that stretch cannot be checked yet.
    void Reindex();
    ~CStretchChecker();
    CStretchChecker(const CStretchChecker&) = delete;
    CStretchChecker& operator=(const CStretchChecker&) = delete;

    // Called with each stretch's finding as it is found: its index in the prints, its run
    // offset and length in bytes.
    using Sink = std::function<void(uint64_t stretch, uint64_t runOffset, uint64_t length,
                                    const CStretchFinding& finding)>;
    void SetSink(Sink sink) { m_sink = std::move(sink); }

    // File `number` of the map; its stretches are found as they are fed. A file the map does
    // not hold is ignored.
    void BeginFile(unsigned number);
    void Feed(const uint8_t* bytes, size_t count);
    // What was not fed of the file's size (a file cut short) is lost, nothing read.
    void EndFile();
    // A file of the map that is not there: all its stretches are lost, nothing read.
    void MissingFile(unsigned number);

    // The finding of one stretch read back whole, given at once (for tests and samples).
    // Bytes past the stretch's length, the file's next bytes, only help find data moved by a
    // sector shift: less than a block of them is enough.
    CStretchFinding Check(uint64_t stretch, const uint8_t* bytes, size_t count);

private:
    void EndStretch();
    void FeedStretch(const uint8_t* bytes, size_t count, uint64_t length);
    // span: spanBytes read around the stretch, from `lead` bytes before its start; null when
    // its bytes were not kept (its first block came back as written).
    CStretchFinding Classify(const CPrintedFile& file, uint64_t local, uint64_t length,
                             const uint8_t* span, size_t spanBytes, size_t lead) const;
    // The sector search of Classify alone: Overwritten with its shift, or Changed.
    CStretchFinding SearchSectors(uint64_t here, uint64_t length, const uint8_t* span,
                                  size_t spanBytes, size_t lead) const;
    // Reports the stretch whose finding waited for the next one's first bytes, with them.
    void ResolvePending();
    // Where the block of run bytes that starts a stretch as written, with `key`, came from, for
    // a block read at run offset `at`: the shift to the nearest such stretch, 0 when none.
    int64_t ShiftOfKey(uint64_t key, uint64_t at) const;
    void Report(const CPrintedFile& file, uint64_t local, const CStretchFinding& finding);
    const CPrintedFile* FileOfNumber(unsigned number) const;
    uint64_t StretchLength(const CPrintedFile& file, uint64_t local) const;

    const CRunPrints& m_run;
    std::vector<uint32_t> m_byKey;     // stretch indices sorted by key
    std::vector<uint32_t> m_byHeader;  // file indices sorted by header
    std::unique_ptr<CBlockPrinter> m_blocks;
    Sink m_sink;
    const CPrintedFile* m_file = nullptr;
    uint64_t m_fileBytes = 0;    // fed so far of the current file
    uint64_t m_nextStretch = 0;  // the current file's stretch being fed (from 0)
    uint32_t m_stretchFill = 0;  // bytes of it fed so far
    // The current stretch's bytes, kept once its first block is not as written (a stretch that
    // starts as written is not searched for a shift); its first block always, until then.
    std::vector<uint8_t> m_raw;
    bool m_keepRaw = false;
    // The last bytes of the stretch before, of the same file (a sector shift may put the
    // start of a stretch as written there), and those of the current one as they come.
    std::vector<uint8_t> m_before;
    std::vector<uint8_t> m_tail;
    // A changed stretch of the current file not reported yet, and what was read around it.
    bool m_pending = false;
    uint64_t m_pendingLocal = 0;
    size_t m_pendingLead = 0;
    std::vector<uint8_t> m_pendingSpan;
};
