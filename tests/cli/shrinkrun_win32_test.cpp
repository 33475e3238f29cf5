// tallyvane-check --shrink under Wine, which has no raw disks: the command refuses in plain
// words, exits with the error code and writes nothing, in plain text and in JSON alike.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>

#include "cli/checkrun.h"
#include "cli/shrinkrun.h"
#include "tests/support/fakedrives.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"
#include "tests/support/wine.h"

namespace {

using testsupport::kWineRawDiskText;
using testsupport::UnderWine;

// Runs the shrink command twice on a made-up drive E:, once for plain text and once for JSON, and
// expects the same refusal both times. The drive's mount point is a temporary folder holding one
// file, which shows afterwards whether anything was written there. The options are filled in
// directly, without the command-line parser.
TEST(ShrinkCommandUnderWine, RefusesWithTheReasonAndWritesNothing)
{
    // The skip returns from the test, so outside Wine the shrink command is never called.
    if (!UnderWine()) GTEST_SKIP() << "not under Wine";
    testsupport::CTempFolder folder;
    const std::string kept = folder.File("PHOTO.JPG");
    testsupport::WriteAll(kept, std::string(8192, 'p'));
    testsupport::CFakeDriveSystem drives;
    testsupport::CFakeDriveSystem::Drive stick;
    stick.mountPoint = std::filesystem::path(folder.Path()).generic_string();
    // All three sizes are the same 64 MiB; the file in the folder is not counted against the free
    // space.
    stick.freeToCaller = stick.totalFree = stick.totalBytes = 64 * 1024 * 1024;
    drives.m_drives['E'] = stick;
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        CheckOptions options;
        options.shrinkDrive = "E:";
        options.yes = true;
        options.json = json;
        options.replug = false;
        std::ostringstream out;
        std::ostringstream err;
        const std::atomic<int> interrupted{0};
        EXPECT_EQ(RunShrinkCommand(drives, options, out, err, false, false, interrupted),
                  kExitError);
        // The reason is expected on standard output in both forms, not on the error stream.
        const std::string text = out.str();
        EXPECT_NE(text.find(kWineRawDiskText), std::string::npos) << text;
        if (json) {
            EXPECT_NE(text.find("\"result\": \"error\""), std::string::npos) << text;
            EXPECT_NE(text.find("\"written\": false"), std::string::npos) << text;
            // The keys must be present with null, not left out.
            EXPECT_NE(text.find("\"partition\": null"), std::string::npos) << text;
            EXPECT_NE(text.find("\"check\": null"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("Wrote a new partition table"), std::string::npos) << text;
            EXPECT_EQ(text.find("now holds"), std::string::npos) << text;
        }
    }
    // Checked once after both passes: the file has its old bytes, and the count of 1 fails if
    // either pass left another entry beside it.
    EXPECT_EQ(testsupport::ReadAll<std::string>(kept), std::string(8192, 'p'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
