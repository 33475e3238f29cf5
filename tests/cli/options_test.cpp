// tallyvane-check's command line: which ones run, and what a bad one says.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

struct OptionsCase {
    std::vector<const char*> args;  // after the program name
    int exitCode;                   // -1: the command runs
    std::string message;            // part of what a bad line writes to standard error
};

void PrintTo(const OptionsCase& c, std::ostream* out)
{
    for (const char* arg : c.args) *out << arg << " ";
}

class CheckOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(CheckOptionsTest, ExitsOrRunsAsExpected)
{
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv = {"tallyvane-check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CheckOptions options;
    std::ostringstream out, err;
    EXPECT_EQ(ParseCheckOptions(static_cast<int>(argv.size()), argv.data(), options, out, err),
              c.exitCode);
    if (c.exitCode == kExitUsage) {
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("--help"), std::string::npos) << err.str();
    } else {
        EXPECT_EQ(err.str(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckOptionsTest,
    testing::Values(
        OptionsCase{{"--list"}, -1, ""}, OptionsCase{{"--list", "--json"}, -1, ""},
        OptionsCase{{"/media/stick"}, -1, ""}, OptionsCase{{"E:", "F", "-q"}, -1, ""},
        OptionsCase{{"--write-only", "E:"}, -1, ""},
        OptionsCase{{"--verify-only", "--json", "E:"}, -1, ""},
        OptionsCase{{"--allow-system-disk", "/"}, -1, ""}, OptionsCase{{"--help"}, 0, ""},
        OptionsCase{{"--version"}, 0, ""},
        OptionsCase{{"--replug", "--replug-timeout", "30", "E:"}, -1, ""},
        OptionsCase{{"--no-replug", "E:"}, -1, ""},
        OptionsCase{{"--replug", "--no-replug", "E:"}, kExitUsage, "excludes"},
        OptionsCase{{"--replug-timeout", "0", "E:"}, kExitUsage, "--replug-timeout"},
        OptionsCase{{"--replug-timeout", "soon", "E:"}, kExitUsage, "--replug-timeout"},
        OptionsCase{{}, kExitUsage, "no DRIVE given"},
        OptionsCase{{"--json"}, kExitUsage, "no DRIVE given"},
        OptionsCase{{"--write-only", "--verify-only", "E:"},
                    kExitUsage,
                    "--write-only excludes --verify-only"},
        OptionsCase{{"--list", "E:"}, kExitUsage, "--list excludes DRIVE"},
        OptionsCase{{"--list", "--write-only"}, kExitUsage, "--list excludes --write-only"},
        OptionsCase{
            {"--list", "--allow-system-disk"}, kExitUsage, "--list excludes --allow-system-disk"},
        OptionsCase{{"--fast", "E:"}, kExitUsage, "--fast"},
        OptionsCase{{"-x", "E:"}, kExitUsage, "-x"}));

TEST(CheckOptions, ReadsTheModeAndTheDrivesInOrder)
{
    const char* argv[] = {"tallyvane-check", "--verify-only", "-q", "E:", "/media/stick"};
    CheckOptions options;
    std::ostringstream out, err;
    ASSERT_EQ(ParseCheckOptions(5, argv, options, out, err), -1);
    EXPECT_EQ(options.mode, CheckMode::VerifyOnly);
    EXPECT_TRUE(options.quiet);
    EXPECT_FALSE(options.json);
    EXPECT_EQ(options.drives, (std::vector<std::string>{"E:", "/media/stick"}));
    EXPECT_FALSE(options.allowSystemDisk);
}

// Unset unless the command line says: main then asks whether someone is at a terminal.
TEST(CheckOptions, ReplugIsLeftToTheTerminalUnlessGiven)
{
    struct Case {
        const char* flag;
        std::optional<bool> replug;
    };
    for (const Case& c :
         {Case{"-q", std::nullopt}, Case{"--replug", true}, Case{"--no-replug", false}}) {
        const char* argv[] = {"tallyvane-check", c.flag, "E:"};
        CheckOptions options;
        std::ostringstream out, err;
        ASSERT_EQ(ParseCheckOptions(3, argv, options, out, err), -1) << c.flag;
        EXPECT_EQ(options.replug, c.replug) << c.flag;
    }
}

TEST(CheckOptions, HelpExplainsTheFilesAndTheExitCodes)
{
    const char* argv[] = {"tallyvane-check", "--help"};
    CheckOptions options;
    std::ostringstream out, err;
    ASSERT_EQ(ParseCheckOptions(2, argv, options, out, err), 0);
    for (const char* part : {"TESTDATA.XXX", "128 + the signal's number", "--verify-only", "--list",
                             "--allow-system-disk",
                             "3 the data read back may have come from the "
                             "system's memory"}) {
        EXPECT_NE(out.str().find(part), std::string::npos) << part << " in:\n" << out.str();
    }
}

}  // namespace
