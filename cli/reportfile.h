// tallyvane-check --report: the run of one drive as the HTML report of report/htmlreport.h.
#pragma once

#include <string>

#include "cli/driverun.h"
#include "platform/drives.h"

struct CReportDrive;

// What the disk behind mountPoint says of itself (vendor, model, serial, made fit to show) and
// its size as the claimed capacity; false, with nothing changed, where no disk is found.
bool DescribeDevice(const std::string& mountPoint, CReportDrive* drive);

// The report of `run`, once it has ended; json: its entry of --json, embedded as it is.
std::string DriveReport(const CDriveRun& run, platform::IDriveSystem& drives, const std::string& json);

// Writes `html` to path, replacing what is there; false with the reason when it cannot.
bool WriteReportFile(const std::string& path, const std::string& html, std::string* problem);
