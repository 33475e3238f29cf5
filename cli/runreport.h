// What tallyvane-check says about a drive beyond its verdict line: the findings of the write
// and of the check as JSON fields, and the map of the run drawn as characters (--map). Both
// read the capacity test's outcomes once the worker has ended.
#pragma once

#include <cstdint>
#include <string>

#include "captest/lossmap.h"
#include "captest/testjob.h"

// A JSON string of any bytes: what is not well-formed UTF-8 becomes a lone surrogate
// (\udc80 to \udcff), as Python's surrogateescape does, so that
// os.fsencode(json.loads(...)) gives the bytes back.
std::string JsonString(const std::string& bytes);

// Bytes the system or a stick supplied, for a line of plain output: what is not UTF-8 as
// \xNN, and so is every control character, which would split the line or drive the terminal.
std::string PlainText(const std::string& bytes);

// What a drive's run came to, for the fields below.
struct CRunOutcome {
    // The write ran to its end this time (the write's outcome is this run's), or stopped early
    // at a loss.
    bool wrote = false;
    // A Compare ran to a verdict (the check's outcome is this run's).
    bool compared = false;
    uint64_t bytesWritten = 0;
};

// The findings' fields of a drive's JSON entry, each after ", ": stopped_early, early_line,
// map_used, map_source, map_reason, drive_map_problem, cache_map_problem, tested_bytes,
// intact_bytes, usable_bytes, wrap_period_bytes, losses ({"lost": [{"start", "end"}...],
// "overwritten": [...], "changed": [...]}, bytes of the run), write_speed and read_speed
// ({"average_mb_per_s", "slowest_mb_per_s"}). null where the run does not tell.
std::string FindingsJsonFields(const CWriteOutcome& write, const CCheckOutcome& check,
                               const CRunOutcome& outcome);

// Characters per line of the drawing.
constexpr unsigned kMapColumns = 64;

// The run, one character per stretch: '.' intact, '_' lost, 'o' overwritten, 'x' changed,
// kMapColumns to a line, each line headed by the run offset (MB) of its first stretch. A
// legend line first. Empty for an empty map.
std::string DrawRunMap(const CLossMap& map);

// What --map prints for a drive (lines without a trailing newline): the drawing after a
// Compare that used a map, why there is none after one that did not, and after a write that
// stopped early, that nothing was read back. Empty otherwise (an error, a stop: the verdict
// line says it).
std::string MapLines(const CWriteOutcome& write, const CCheckOutcome& check,
                     const CRunOutcome& outcome);
