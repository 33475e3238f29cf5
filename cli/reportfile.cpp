/*
 * Gathers what one ended run found into the input of an HTML page, and writes the finished page to
 * disk. DriveReport copies the identity, the sizes, the verdict text and the findings into one
 * struct, chooses the picture to draw, and leaves the HTML to FormatHtmlReport. The order inside
 * it counts: the claimed size must be settled before the picture is built from it. WriteReportFile
 * knows nothing of the run and takes the page as a plain string.
 */
#include "cli/reportfile.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/blockdevice.h"
#include "report/htmlreport.h"

namespace {

// A final newline adds no empty line, but one in the middle is kept: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Empty when the time cannot be converted or formatted.
std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    // Called once, on the command's main thread: gmtime's shared result is safe here.
    const std::tm* utc = std::gmtime(&now);
    char text[32];
    if (utc == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", utc) == 0) {
        return {};
    }
    return text;
}

}  // namespace

bool DescribeDevice(const std::string& mountPoint, CReportDrive* drive)
{
    platform::DiskInfo disk;
    std::string error;
    if (!platform::FindDisk(mountPoint, &disk, &error)) {
        return false;  // no disk the system shows (a folder, Wine): the filesystem's figures stand
    }
    drive->vendor = CleanDriveText(disk.vendor);
    drive->model = CleanDriveText(disk.model);
    drive->serial = CleanDriveText(disk.serial);
    drive->claimedBytes = disk.size;
    return true;
}

std::string DriveReport(const CDriveRun& run, platform::IDriveSystem& drives, const std::string& json)
{
    CReportInput input;
    input.drive.name = run.Name();
    input.drive.identity = run.m_identity;
    if (run.m_named) {
        const std::string root = platform::DriveRoot(run.m_drive);
        input.drive.filesystem = drives.FileSystemType(root);
        uint64_t freeToCaller = 0;
        uint64_t total = 0;
        uint64_t free = 0;
        if (drives.GetDiskFreeSpaceEx(root, &freeToCaller, &total, &free, nullptr)) {
            // The filesystem's size stands in as the claim until DescribeDevice, called next,
            // finds the disk and replaces it with the whole disk's size. filesystemBytes keeps
            // this figure either way.
            input.drive.claimedBytes = total;
            input.drive.filesystemBytes = total;
        }
        DescribeDevice(run.m_mountPoint, &input.drive);
    }
    input.date = UtcNow();
    input.version = TV_VERSION;
    const std::string text = !run.m_error.empty()      ? "Error: " + run.m_error
                             : !run.m_stoppedText.empty() ? run.m_stoppedText
                                                          : run.m_verdictText;
    // An error outranks the text of a stop, and a stop outranks the verdict, so only one of the
    // three reaches the page.
    input.verdictLines = Lines(text);
    const CCheckFindings& checked = run.m_checked.findings;
    // Without a compare that used a map, the input's map and summary stay as constructed, and
    // BuildRunPicture below gets them like that.
    if (run.m_compared && checked.mapUsed) {
        input.map = checked.map;
        input.summary = checked.summary;
    }
    const CWriteFindings& written = run.m_written.findings;
    if (!run.m_compared && written.stoppedEarly) {
        // What the samples showed is all the run knows: the write stopped at the loss.
        input.picture = BuildEarlyStopPicture(written, input.drive.claimedBytes);
    } else {
        input.picture = BuildRunPicture(input.map, input.summary, input.drive.claimedBytes,
                                        &checked.writeSpeed, &checked.readSpeed);
    }
    // Replaces the picture's own headline where there was no map to draw from. The picture of an
    // early stop keeps its headline, as it rests on the samples.
    if (!written.stoppedEarly && (!run.m_compared || !checked.mapUsed)) {
        input.picture.headline = run.m_compared ? "No map of this run was found, so no part of "
                                                  "the drive is drawn."
                                                : "Nothing of this run was read back.";
    }
    input.json = json;
    return FormatHtmlReport(input);
}

bool WriteReportFile(const std::string& path, const std::string& html, std::string* problem)
{
    // The path as the command line gave it, in the encoding of the system's own arguments.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *problem = std::strerror(errno);
        return false;
    }
    out.write(html.data(), static_cast<std::streamsize>(html.size()));
    // Closing flushes what is still buffered, so a full disk may show only here. The stream is
    // therefore tested after the close and not straight after the write.
    out.close();
    if (!out) {
        *problem = "the write failed";
        return false;
    }
    return true;
}
