// The journal of a probe: before the probe writes a block of the disk, what the block held goes
// into a file on the computer (never on the drive, which may lose it), flushed to the
// computer's disk before the device write. The restore writes every saved block back and
// checks that the disk reads as before; only then is the journal removed. A probe killed or a
// drive unplugged mid-way leaves the journal for the next probe or --restore.
//
// The file: a header of kJournalHeaderBytes (magic "TVPROBEJ", version, the probe's block size,
// the disk's size and identity, the probe's id, a check), then records, each a head of 32
// bytes (magic, flags, offset, length, sequence number, check) and the bytes saved. A record
// whose check fails ends the journal: a record is complete on the computer's disk before its
// device write starts, so a torn last record stands for a write that never happened.
//
// The journal is hostile input (anything may have written the file): its header must name the
// disk it is applied to (identity and size), and every record must lie inside the disk, on the
// probe's block grid, in sequence and intact, before anything of it is written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/blockdevice.h"
#include "platform/file.h"

constexpr uint32_t kJournalHeaderBytes = 4096;
// One record saves at most this much: the probe saves its flush region in pieces of this size.
constexpr uint32_t kJournalMaxRecord = 1024 * 1024;

struct CJournalHeader {
    std::string identity;  // the disk's DiskInfo::identity
    uint64_t deviceSize = 0;
    uint32_t blockSize = 0;  // every record is a multiple of it, at an offset that is too
    uint64_t probeId = 0;    // the id in the sectors the probe wrote
};

// Where the journal of the disk with `identity` lives: the user's cache folder, then
// "tallyvane/probe/" and the MD5 of the identity. Empty without a cache folder.
std::string ProbeJournalPath(const std::string& identity);

class CJournalWriter {
public:
    // Creates the journal and its folders (this user's alone). Fails when a file is there
    // already: a probe cut off, whose blocks must be put back first.
    bool Create(const std::string& path, const CJournalHeader& header, std::string* error);
    // Queues what [offset, offset + length) held; readable false: the place could not be
    // read, so there is nothing to put back (its record holds no bytes).
    void Add(uint64_t offset, const uint8_t* data, uint32_t length, bool readable);
    // Writes what was queued and flushes it to the computer's disk: only then may the device
    // be written. False with *error.
    bool Commit(std::string* error);
    void Close() { m_file.Close(); }
    uint64_t Records() const { return m_sequence; }

private:
    platform::CFile m_file;
    std::vector<uint8_t> m_pending;
    uint32_t m_sequence = 0;
};

struct CJournalRecord {
    uint64_t fileOffset = 0;  // where its bytes start in the journal
    uint64_t offset = 0;      // on the disk
    uint32_t length = 0;
    bool readable = true;
};

struct CJournal {
    std::string path;
    CJournalHeader header;
    std::vector<CJournalRecord> records;  // in the order saved
    // The file goes on past the last good record by more than one record could take: not a
    // torn last record but damage (said, and the journal kept).
    bool damaged = false;
};

// Reads and checks the journal at path. False with *error when it is none or is damaged before
// its first record. Records past a torn or damaged one are not used.
bool ReadJournal(const std::string& path, CJournal* journal, std::string* error);

// The blocks of the probe's size a journal holds something to put back for (its readable
// records): what a probe cut off had changed, as far as the journal tells.
uint64_t JournalBlocks(const CJournal& journal);

// Whether the journal fits the disk: the same identity and size. Empty when it does, else why
// not.
std::string JournalMismatch(const CJournal& journal, const platform::DiskInfo& disk,
                            const platform::CBlockDevice& device);

struct CRestoreResult {
    uint64_t recordsWritten = 0;
    uint64_t blocksChecked = 0;
    uint64_t blocksDifferent = 0;   // read back other than before the probe
    uint64_t blocksUnreadable = 0;  // could not be read before the probe: nothing put back
    std::string error;              // a write or read that failed, a journal unreadable
    bool Verified() const { return error.empty() && blocksDifferent == 0; }
};

// Writes every record of `journal` back to `device`, the last saved first: where the drive
// maps two places onto one block, the first save of that block holds its original bytes and
// must land last. Each place gets its original bytes (a save that holds this probe's sector of
// another place stands for that place's original), and the whole restore is written twice, so
// a drive that keeps the newest writes in its own cache has the first pass on its flash. Then
// reads the disk back and compares. `progress`, when given, is called with the fraction done.
CRestoreResult RestoreJournal(const CJournal& journal, platform::CBlockDevice& device,
                              void (*progress)(void*, double) = nullptr, void* context = nullptr);
