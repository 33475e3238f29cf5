// What the computer remembers of the last Copy on a drive: the files it left whole, kept in the
// user's cache folder under the drive's identity (VolumeIdentity), not on the drive.
//
// Why by identity and not beside the map's cache copy: that copy is named by TESTDATA.XXX's
// header, and the header is the last thing a Copy writes to a file, so it is the first thing a
// drive that loses its newest writes loses. Only a record the drive cannot lose tells
// Compare that "not finished" was a drive losing writes, not a run that was cut off.
//
// The writer forgets the drive's record before it changes any test file and records the run
// once its files are whole (an end, a stop or an early stop at a loss); a run cut off by an
// error or a kill leaves none. The record is a few lines of text:
//   Tallyvane run 1
//   files N
//   NUMBER SIZE HEADER     (N lines, numbers 0 to N-1 in order; HEADER as 32 hex digits)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "captest/stretchprints.h"

struct CRecordedFile {
    uint64_t size = 0;  // bytes, header included
    uint8_t header[kTestHeaderSize] = {};
};

struct CRunRecord {
    std::vector<CRecordedFile> files;  // TESTDATA.XXX, then .001, .002...
};

// Where the record of the drive with `identity` lives: the user's cache folder, then
// "tallyvane/runs/" and the MD5 of the identity. Empty without an identity or a cache folder.
std::string RunRecordPath(const std::string& identity);

// The record's text for the files of `prints`, and the record read from `text` (nothing when
// it is not one: a damaged or foreign file proves nothing).
std::string FormatRunRecord(const CRunPrints& prints);
std::optional<CRunRecord> ParseRunRecord(const std::string& text);

// Stores the record of the run whose files `prints` describes, for the drive with `identity`.
// Empty when done, else why not (a record that cannot be stored never fails the write).
std::string RecordRun(const std::string& identity, const CRunPrints& prints);
// Removes the drive's record, if any: a run that starts makes the old files go.
void ForgetRun(const std::string& identity);
// The drive's record, if there is a readable one.
std::optional<CRunRecord> ReadRunRecord(const std::string& identity);
