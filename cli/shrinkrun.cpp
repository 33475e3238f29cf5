/*
 * Erases a drive down to the size it really holds, mounts the new filesystem, and runs the full
 * check on it. RunShrinkCommand drives the steps in a fixed order: consent, shrink, mount, check,
 * release, final line. A CShrinkReport collects the lines and results on the way, and is printed
 * piece by piece as text or once, at the end, as a single JSON document. A shrink or mount that
 * fails skips the check and ends in an error code or, after a signal, in the signal's code.
 */
#include "cli/shrinkrun.h"

#include <cctype>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captest/lossmap.h"
#include "cli/checkrun.h"
#include "cli/proberun.h"
#include "cli/runreport.h"
#include "shrink/shrinksession.h"

namespace {

// Asks on `err`, reads the answer from standard input: only "yes" (or "y") goes on.
bool AskOnTerminal(const std::string& question, std::ostream& err)
{
    // The question goes to err so that a JSON document on the normal output is not mixed with it.
    // The flush shows it before the read blocks.
    err << question << "\nType yes to erase the drive: " << std::flush;
    std::string answer;
    // The end of the input counts as a no.
    if (!std::getline(std::cin, answer)) return false;
    // Case and trailing blanks are forgiven, so "YES " is accepted. Leading blanks are not
    // removed, so " yes" is a refusal.
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back())))
        answer.pop_back();
    return answer == "yes" || answer == "y";
}

// The last line: what the drive holds now, or what the check of it found.
std::string FinalLine(int code, uint64_t filesystemBytes)
{
    // The exact codes are tested before the open range of signal codes, and whatever matches
    // neither counts as an error.
    const ShrinkCheck check = code == kExitPassed       ? ShrinkCheck::Passed
                              : code == kExitFailed     ? ShrinkCheck::Failed
                              : code == kExitFromMemory ? ShrinkCheck::FromMemory
                              : code >= kExitSignalBase ? ShrinkCheck::Stopped
                                                        : ShrinkCheck::Error;
    return ShrinkFinalLine(check, filesystemBytes);
}

// What both forms of output are made from. The two pointers borrow locals of RunShrinkCommand:
// result must be set before ShrinkJson is called, while mount stays null until a mount was tried.
struct CShrinkReport {
    std::string argument;
    const CShrinkResult* result = nullptr;
    const CShrinkMount* mount = nullptr;
    std::string label;
    std::vector<std::string> lines;
    std::string checkJson;  // the check's own document, or empty
};

std::string Number(bool known, uint64_t value)
{
    return known ? std::to_string(value) : "null";
}

// Zero sizes and empty strings in the result stand for facts the shrink did not reach, and come
// out as null. A refused job thus gives a document with the same keys as a finished one.
std::string ShrinkJson(const CShrinkReport& report, int code)
{
    const CShrinkResult& result = *report.result;
    const bool done = result.status == CShrinkResult::Status::Done;
    // An end of 0 means no plan was made. The start, the margin and the filesystem are then null
    // too, as a start of 0 alone could not tell the two cases apart.
    const bool planned = result.plan.endBytes != 0;
    // A mount that was tried but gave no mount point counts as not mounted.
    const bool mounted = report.mount != nullptr && !report.mount->mountPoint.empty();
    std::string text;
    // The lines become one string, and JsonString later turns each newline between them into an
    // escape.
    for (const std::string& line : report.lines) text += (text.empty() ? "" : "\n") + line;
    std::ostringstream json;
    json << "{\"schema_version\": 1, \"exit_code\": " << code
         << ", \"shrink\": {\"drive\": " << JsonString(report.argument)
         << ", \"device\": " << (result.device.empty() ? "null" : JsonString(result.device))
         << ", \"result\": "
         << (done ? "\"shrunk\""
             : result.status == CShrinkResult::Status::Refused ? "\"refused\""
                                                               : "\"error\"")
         << ", \"written\": " << (result.written ? "true" : "false")
         << ", \"usable_from\": "
         << (result.probed ? "\"probe\"" : result.usable.bytes != 0 ? "\"size\"" : "null")
         << ", \"kind\": " << (result.probed ? JsonString(ProbeKindName(result.probe.kind)) : "null")
         << ", \"usable_bytes\": " << Number(result.usable.bytes != 0, result.usable.bytes)
         << ", \"cache_bytes\": " << Number(result.usable.cacheBytes != 0, result.usable.cacheBytes)
         << ", \"partition\": " << (result.partition.empty() ? "null" : JsonString(result.partition))
         << ", \"partition_start_bytes\": " << Number(planned, result.plan.startBytes)
         << ", \"partition_end_bytes\": " << Number(planned, result.plan.endBytes)
         << ", \"margin_bytes\": " << Number(planned, result.plan.marginBytes)
         << ", \"filesystem\": "
         << (planned ? JsonString(ShrinkFilesystemName(result.plan.filesystem)) : "null")
         << ", \"label\": " << (report.label.empty() ? "null" : JsonString(report.label))
         << ", \"mount_point\": " << (mounted ? JsonString(report.mount->mountPoint) : "null")
         << ", \"filesystem_bytes\": " << Number(mounted, mounted ? report.mount->filesystemBytes : 0)
         << ", \"text\": " << JsonString(text)
         << ", \"check\": " << (report.checkJson.empty() ? "null" : report.checkJson) << "}}\n";
    return json.str();
}

// The first line follows the name and the others are indented by two blanks. Each is escaped by
// itself, so the line breaks written here are the only ones.
void PrintLines(const std::string& name, const std::vector<std::string>& lines, std::ostream& out)
{
    out << PlainText(name) << ":";
    if (!lines.empty()) out << " " << PlainText(lines.front());
    out << "\n";
    for (size_t i = 1; i < lines.size(); ++i) out << "  " << PlainText(lines[i]) << "\n";
}

// The full check of the new filesystem, as tallyvane-check MOUNT_POINT would run it; its JSON
// document into *json with --json.
int CheckNewFilesystem(platform::IDriveSystem& drives, const CheckOptions& options,
                       const std::string& mountPoint, std::ostream& out, std::ostream& err,
                       bool terminal, const std::atomic<int>& interrupted, std::string* json)
{
    // Starts from default options and copies only what suits a check, so the shrink's own settings
    // do not carry over into it.
    CheckOptions check;
    check.drives = {mountPoint};
    check.json = options.json;
    check.quiet = options.quiet;
    check.replug = options.replug;
    check.replugTimeoutSeconds = options.replugTimeoutSeconds;
    // Catches the check's JSON so that it can be nested in the shrink's document. Without --json
    // the check writes straight to out, and this stays empty.
    std::ostringstream document;
    const int code =
        RunCheck(drives, check, options.json ? document : out, err, terminal, interrupted);
    *json = document.str();
    while (!json->empty() && json->back() == '\n') json->pop_back();
    // The trailing newlines are gone by now, so the document fits inside the outer object, which
    // adds its own line end.
    return code;
}

}  // namespace

int RunShrinkCommand(platform::IDriveSystem& drives, const CheckOptions& options, std::ostream& out,
                     std::ostream& err, bool terminal, bool askable,
                     const std::atomic<int>& interrupted)
{
    CShrinkReport report;
    report.argument = options.shrinkDrive;
    report.label = options.shrinkLabel;
    CShrinkResult result;
    // Points at the local before it is filled; the later assignments go into the same object, so
    // the report sees them.
    report.result = &result;
    // Refuses before a job is set up, so the drive argument is not even resolved.
    if (!options.yes && !askable) {
        result.status = CShrinkResult::Status::Refused;
        result.message = "--shrink erases the whole drive, so it asks first, and there is no "
                         "terminal to ask at: give --yes to shrink without a question. Nothing "
                         "was written.";
    } else {
        CShrinkJob job;
        job.drive = DiskDriveArgument(drives, options.shrinkDrive);
        job.sizeBytes = options.shrinkSizeBytes;
        job.label = options.shrinkLabel;
        job.filesystem = options.shrinkFilesystem;
        // With --yes the question is not shown at all, because the first operand already decides.
        job.confirm = [&](const std::string& question) {
            return options.yes || AskOnTerminal(question, err);
        };
        // With --json the progress goes to err, leaving out to the document alone.
        CProbeProgressLines lines(options.json ? err : out, terminal, options.quiet);
        // The result is assigned on the worker's thread and read here only after RunStoppable has
        // returned.
        RunStoppable([&](const std::atomic<bool>& stop) { result = RunShrink(job, &lines, stop); },
                     lines, interrupted);
    }
    report.lines = ShrinkResultLines(result);
    // The device is shown with the argument in brackets when the two differ, so the user can match
    // it to what was typed. Otherwise the name appears once.
    const std::string name = result.device.empty() || result.device == report.argument
                                 ? report.argument
                                 : result.device + " (" + report.argument + ")";
    CShrinkMount mount;
    // Only a finished shrink has a new filesystem to mount.
    if (result.status == CShrinkResult::Status::Done) {
        mount = MountShrunk(result);
        report.mount = &mount;
        if (!mount.error.empty()) report.lines.push_back(mount.error);
    }
    // The check needs a mount point, so a drive that was shrunk but could not be mounted still
    // ends with kExitError.
    const bool checkable = result.status == CShrinkResult::Status::Done && mount.error.empty();
    // Printed before the check starts, so the result of the shrink is on screen while the check
    // runs.
    if (!options.json) PrintLines(name, report.lines, out);
    if (!checkable) {
        if (options.json) out << ShrinkJson(report, kExitError);
        return interrupted.load() != 0 ? kExitSignalBase + interrupted.load() : kExitError;
    }
    const int code = CheckNewFilesystem(drives, options, mount.mountPoint, out, err, terminal,
                                        interrupted, &report.checkJson);
    // The mount is released only after the check, which works through it. A problem in releasing
    // adds a line but leaves the exit code as the check set it.
    const std::string released = ReleaseShrinkMount(mount);
    report.lines.push_back(FinalLine(code, mount.filesystemBytes));
    if (!released.empty()) report.lines.push_back(released);
    if (options.json) {
        out << ShrinkJson(report, code);
    } else {
        // The earlier lines are already printed, so only the new ones follow. With three lines
        // before, the final line has index 3: that is 4 - 1 when nothing else was added, and 5 - 2
        // when a release problem came after it.
        out << PlainText(report.lines[report.lines.size() - (released.empty() ? 1 : 2)]) << "\n";
        if (!released.empty()) out << PlainText(released) << "\n";
    }
    return code;
}
