// The fixture of the tests on fake drives: SetUp builds the drive of the test's DriveCase, or
// skips where this machine cannot make one (fails on CI); TearDown removes it and fails the test
// on anything it could not undo.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fakedrive/fakedrive.h"
#include "tests/support/prerequisite.h"

namespace fakedrive {

class CFakeDriveTest : public testing::TestWithParam<DriveCase> {
protected:
    void SetUp() override
    {
        SKIP_OR_FAIL_ON_CI(MissingPrerequisite());
        const DriveCase& drive = GetParam();
        SKIP_OR_FAIL_ON_CI(MissingFormatTool(drive.format));
        DriveOptions options;
        options.format = drive.format;
        options.keepFirstBytes = drive.keepFirstBytes;
        options.cacheBytes = drive.cacheBytes;
        m_drive =
            std::make_unique<CFakeDrive>(drive.kind, drive.claimedBytes, drive.realBytes, options);
    }
    void TearDown() override
    {
        if (!m_drive) return;
        for (const std::string& problem : m_drive->Remove())
            ADD_FAILURE() << "tear-down: " << problem;
    }

    std::unique_ptr<CFakeDrive> m_drive;
};

// The name of a test on drive case info.param: the kind of drive ("good", "wrap", "drop"),
// after its format where that is not ext4 ("exfat_wrap").
inline std::string DriveCaseName(const testing::TestParamInfo<DriveCase>& info)
{
    if (info.param.format == Format::Ext4) return KindName(info.param.kind);
    return std::string(FormatName(info.param.format)) + "_" + KindName(info.param.kind);
}

}  // namespace fakedrive
