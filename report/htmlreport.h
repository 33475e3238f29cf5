// A report of a run to keep or to send a seller: one self-contained HTML file (the picture
// inline as SVG, no script, nothing fetched), with the run's JSON at its end for tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captest/lossmap.h"
#include "report/runpicture.h"

// What the system tells of the drive; empty where it tells nothing.
struct CReportDrive {
    std::string name;  // as the program lists it: "E: (/media/stick)"
    std::string vendor;
    std::string model;
    std::string serial;
    std::string filesystem;
    std::string identity;  // the filesystem's UUID or volume serial
    uint64_t claimedBytes = 0;     // the device's size where known, else the filesystem's
    uint64_t filesystemBytes = 0;  // the filesystem's size; 0 when unknown
};

// What a drive says of itself (vendor, model, serial number), made fit to show: the stick
// itself wrote it, so control characters and malformed UTF-8 go, runs of spaces become one (SCSI
// pads its fields), the ends are trimmed and the text is cut to kMaxDriveText characters.
std::string CleanDriveText(const std::string& raw);
constexpr size_t kMaxDriveText = 64;

struct CReportInput {
    CReportDrive drive;
    std::string date;     // when the run ended, as people read it
    std::string version;  // the program's
    // The verdict as the program says it: its first line the verdict itself, then the lines
    // under it.
    std::vector<std::string> verdictLines;
    CLossMap map;
    CLossSummary summary;
    CRunPicture picture;
    // The run's entry of tallyvane-check --json, a JSON object, embedded as it is.
    std::string json;
};

// Ranges of a class listed before "and N more" (a dying drive may have thousands).
constexpr size_t kMaxReportRanges = 200;

std::string FormatHtmlReport(const CReportInput& input);

// The JSON text made safe inside <script type="application/json">: each '<' written as the
// escape \u003c, which JSON reads back as the same character (a '<' can only stand in strings).
std::string ScriptSafeJson(const std::string& json);
