/*
 * Prepares a capacity-test run and words its messages. For a write, the free space is read first,
 * then planned, checked against the smallest useful size and cut to the limit, and only then is
 * the job filled in. A check needs just the drive's path and identifiers. The same planning call
 * also serves the system-disk question, so that text and the write follow one size rule. Nothing
 * is cached: each call asks the drive system again.
 */
#include "captest/testrun.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "worker/drivesize.h"

namespace {

// The path is mapped from the drive-letter form, while both identifiers are asked of the drive's
// root, so the test file need not exist yet.
CTestDrive AimAt(platform::IDriveSystem& drives, unsigned drive)
{
    CTestDrive aim;
    aim.path = drives.MapPath(FormatTestFilePath(drive));
    aim.device = drives.DeviceId(platform::DriveRoot(drive));
    aim.identity = drives.VolumeIdentity(platform::DriveRoot(drive));
    return aim;
}

// Summed in 64 bits, since the first file alone can come close to the 32-bit maximum.
uint64_t PlanBytes(const std::vector<uint32_t>& plan)
{
    uint64_t bytes = 0;
    for (uint32_t size : plan) {
        bytes += size;
    }
    return bytes;
}

}  // namespace

bool PlanWriteJob(platform::IDriveSystem& drives, unsigned drive, uint64_t limitBytes,
                  CWriteJob* job, TestPlanError* error)
{
    uint64_t freeToCaller = 0;
    std::string reason;
    if (!drives.GetDiskFreeSpaceEx(platform::DriveRoot(drive), &freeToCaller, nullptr, nullptr,
                                   &reason)) {
        *error = {FreeSpaceErrorText(drives, drive, reason), "Error"};
        return false;
    }
    std::vector<uint32_t> plan =
        PlanTestRun(drives.MapPath(FormatTestFilePath(drive)),
                    drives.DeviceId(platform::DriveRoot(drive)), freeToCaller);
    // Below one full block the file cannot be checked: nothing to write.
    if (plan[0] < kMinTestSize) {
        *error = {kTooLittleSpaceText, "Warning"};
        return false;
    }
    std::vector<uint32_t> limited = LimitTestPlan(plan, limitBytes);
    // Assigns the drive part alone, so the extras the caller chose stay as they were.
    static_cast<CTestDrive&>(*job) = AimAt(drives, drive);
    // Must come before the move below, which takes the sizes out of limited. The difference cannot
    // wrap, as limiting never enlarges a file.
    job->untestedBytes = PlanBytes(plan) - PlanBytes(limited);
    job->plan = std::move(limited);
    return true;
}

// Free space plays no part here, so a drive filled by a write can still be checked.
CCheckJob AimCheckJob(platform::IDriveSystem& drives, unsigned drive)
{
    return AimAt(drives, drive);
}

std::string FreeSpaceErrorText(platform::IDriveSystem& drives, unsigned drive,
                               const std::string& reason)
{
    const std::string root = platform::DriveRoot(drive);
    return "Could not read the free space of " + root.substr(0, 2) + " (" +
           drives.MountPoint(root) + "): " + reason + ".";
}

std::string SystemDiskText(platform::IDriveSystem& drives, unsigned drive,
                           const std::vector<uint32_t>& plan)
{
    uint64_t bytes = 0;
    for (uint32_t size : plan) {
        bytes += size;
    }
    const std::string root = platform::DriveRoot(drive);
    std::string text = root.substr(0, 2) + " (" + drives.MountPoint(root) +
                       ") is the system's own disk. The test fills nine tenths of its free space";
    // No figure where the free space could not be read: the write then says why.
    if (!plan.empty()) {
        text += " (" + FormatDriveSize(DriveSizeMB(bytes)) + ")";
    }
    return text + ".";
}

std::vector<uint32_t> PlanForDrive(platform::IDriveSystem& drives, unsigned drive)
{
    const std::string root = platform::DriveRoot(drive);
    uint64_t freeToCaller = 0;
    // The reason for a failure is not asked for: the empty plan is the whole answer.
    if (!drives.GetDiskFreeSpaceEx(root, &freeToCaller, nullptr, nullptr, nullptr)) {
        return {};
    }
    return PlanTestRun(drives.MapPath(FormatTestFilePath(drive)), drives.DeviceId(root),
                       freeToCaller);
}

std::string FormatRunProgress(int percent, uint64_t bytesDone, uint64_t bytesTotal, double seconds)
{
    std::string text = std::to_string(percent) + "%";
    // Also keeps a zero rate out of the division that works out the time left.
    if (seconds < 1.0 || bytesDone == 0) {
        return text;
    }
    const double bytesPerSecond = static_cast<double>(bytesDone) / seconds;
    char rate[32];
    std::snprintf(rate, sizeof rate, " - %.1f MB/s", bytesPerSecond / 1048576.0);
    text += rate;
    // Returning here keeps the unsigned subtraction below from wrapping when more bytes are done
    // than were expected.
    if (bytesDone >= bytesTotal) {
        return text;
    }
    // Whole minutes, rounded up: "0 min left" would read as done.
    const auto left =
        static_cast<uint64_t>(static_cast<double>(bytesTotal - bytesDone) / bytesPerSecond) + 1;
    if (left < 60) {
        text += " - " + std::to_string(left) + " s left";
    } else if (left < 3600) {
        // For 100 MiB of 1 GiB done in 10 seconds, left is 93, shown as 2 min.
        text += " - " + std::to_string((left + 59) / 60) + " min left";
    } else {
        // Minutes are rounded down here, so they stay below 60: 7199 seconds read as 1 h 59 min.
        text += " - " + std::to_string(left / 3600) + " h " + std::to_string(left % 3600 / 60) +
                " min left";
    }
    return text;
}
