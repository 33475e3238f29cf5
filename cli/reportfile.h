// tallyvane-check --report: the run of one drive as the HTML report of report/htmlreport.h.
#pragma once

#include <string>

#include "cli/driverun.h"
#include "platform/drives.h"

// The report of `run`, once it has ended; json: its entry of --json, embedded as it is.
std::string DriveReport(const CDriveRun& run, platform::IDriveSystem& drives, const std::string& json);

// Writes `html` to path, replacing what is there; false with the reason when it cannot.
bool WriteReportFile(const std::string& path, const std::string& html, std::string* problem);
