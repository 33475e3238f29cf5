#include "captest/testrun.h"

#include <utility>
#include <vector>

#include "captest/captest.h"

void AimTestRun(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive,
                std::string& path)
{
    path = drives.MapPath(FormatTestFilePath(drive));
    state.m_testDevice = drives.DeviceId(platform::DriveRoot(drive));
}

bool PlanTestWrite(CWorkerState& state, platform::IDriveSystem& drives, unsigned drive)
{
    std::vector<uint32_t> plan =
        PlanTestRun(drives.MapPath(FormatTestFilePath(drive)),
                    drives.DeviceId(platform::DriveRoot(drive)), state.m_freeToCaller);
    // Below one full block the file cannot be checked: nothing to write.
    if (plan[0] < kMinTestSize) {
        return false;
    }
    state.m_testPlan = std::move(plan);
    return true;
}

std::string FreeSpaceErrorText(platform::IDriveSystem& drives, unsigned drive,
                               const std::string& reason)
{
    const std::string root = platform::DriveRoot(drive);
    return "Could not read the free space of " + root.substr(0, 2) + " (" +
           drives.MountPoint(root) + "): " + reason + ".";
}
