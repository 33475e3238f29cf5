// tallyvane-check's command line: which ones run, and what a bad one says.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// Feeds ParseCheckOptions argument arrays built in memory and checks what comes back: the returned
// code, the fields it fills and the text it writes to the error stream. A return of -1 lets the
// command run, 0 is for help and version, and kExitUsage refuses the line. One parameterized test
// walks a table of lines and looks only at the code and the error text; the separate tests after
// it check the values stored. Each parse gets a fresh CheckOptions, so no value carries over from
// an earlier one.
struct OptionsCase {
    std::vector<const char*> args;  // after the program name
    int exitCode;                   // -1: the command runs
    std::string message;            // part of what a bad line writes to standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionsCase; a failing row then prints its arguments instead of raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* out)
{
    for (const char* arg : c.args) *out << arg << " ";
}

class CheckOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(CheckOptionsTest, ExitsOrRunsAsExpected)
{
    const OptionsCase& c = GetParam();
    std::vector<const char*> argv = {"tallyvane-check"};
    // No null pointer is added after the last argument, unlike the argv of a real main, so the
    // count passed is the only end the parser has.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CheckOptions options;
    std::ostringstream out, err;
    // EXPECT rather than ASSERT: with a wrong code the error text is still checked and printed,
    // which tells why the line was refused.
    EXPECT_EQ(ParseCheckOptions(static_cast<int>(argv.size()), argv.data(), options, out, err),
              c.exitCode);
    // Chosen by the code the row expects, not the one returned. The rows for 0 and -1 both take
    // the else branch, where nothing may reach standard error and the row's message is not looked
    // at.
    if (c.exitCode == kExitUsage) {
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_NE(err.str().find("--help"), std::string::npos) << err.str();
    } else {
        EXPECT_EQ(err.str(), "");
    }
}

// Rows are named by their position from 0, so one inserted in the middle renumbers those after it.
// The order in an "excludes" message need not be that of the command line: "--map --write-only"
// gives "--write-only excludes --map". In "--limit E:" the option takes the drive as its value,
// hence "--limit E:: not a size", whose first colon belongs to the drive.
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
        OptionsCase{{"--limit", "8G", "--map", "E:"}, -1, ""},
        OptionsCase{
            {"--limit", "8G", "--verify-only", "E:"}, kExitUsage, "--verify-only excludes --limit"},
        OptionsCase{{"--list", "--limit", "8G"}, kExitUsage, "--list excludes --limit"},
        OptionsCase{{"--limit", "E:"}, kExitUsage, "--limit E:: not a size"},
        OptionsCase{{"--map", "--write-only", "E:"}, kExitUsage, "--write-only excludes --map"},
        OptionsCase{{"--map", "--json", "E:"}, kExitUsage, "--json excludes --map"},
        OptionsCase{{"--shrink", "/dev/sdb", "--yes", "--no-replug", "--json"}, -1, ""},
        OptionsCase{{"--size", "6G", "E:"}, kExitUsage, "--size requires --shrink"},
        OptionsCase{{"--yes", "E:"}, kExitUsage, "--yes requires --shrink"},
        OptionsCase{{"--shrink", "E:", "F:"}, kExitUsage, "DRIVE excludes --shrink"},
        OptionsCase{{"--probe", "E:", "--shrink", "E:"}, kExitUsage, "--probe excludes --shrink"},
        OptionsCase{{"--shrink", "E:", "--limit", "8G"}, kExitUsage, "--limit excludes --shrink"},
        OptionsCase{{"--shrink", "E:", "--size", "big"}, kExitUsage, "--size big: not a size"},
        OptionsCase{{"--shrink", "E:", "--size", "0"}, kExitUsage, "--size 0: no bytes"},
        // Under the smallest test, yet a size: the shrink refuses it with its own minimum.
        OptionsCase{{"--shrink", "E:", "--size", "1K"}, -1, ""},
        OptionsCase{{"--shrink", "E:", "--filesystem", "ntfs"}, kExitUsage, "--filesystem"},
        OptionsCase{{"--fast", "E:"}, kExitUsage, "--fast"},
        OptionsCase{{"-x", "E:"}, kExitUsage, "-x"}));

TEST(CheckOptions, ReadsTheModeAndTheDrivesInOrder)
{
    const char* argv[] = {"tallyvane-check", "--verify-only", "-q", "E:", "/media/stick"};
    CheckOptions options;
    std::ostringstream out, err;
    // The 5 counts the program name too and must follow the array by hand. ASSERT, because the
    // fields below mean nothing after a refused line.
    ASSERT_EQ(ParseCheckOptions(5, argv, options, out, err), -1);
    EXPECT_EQ(options.mode, CheckMode::VerifyOnly);
    EXPECT_TRUE(options.quiet);
    EXPECT_FALSE(options.json);
    EXPECT_EQ(options.drives, (std::vector<std::string>{"E:", "/media/stick"}));
    EXPECT_FALSE(options.allowSystemDisk);
}

TEST(CheckOptions, ShrinkReadsItsSizeLabelAndFilesystem)
{
    const char* argv[] = {"tallyvane-check", "--shrink", "/dev/sdb", "--size",  "5.5G",
                          "--label",          "STICK",    "--filesystem", "exFAT", "--yes"};
    CheckOptions options;
    std::ostringstream out, err;
    ASSERT_EQ(ParseCheckOptions(10, argv, options, out, err), -1) << err.str();
    EXPECT_EQ(options.shrinkDrive, "/dev/sdb");
    // 5.5 x 1,024 = 5,632 MiB, or 5,905,580,032 bytes: the fraction is kept, not cut to 5G.
    EXPECT_EQ(options.shrinkSizeBytes, 5632ULL * 1024 * 1024);
    EXPECT_EQ(options.shrinkLabel, "STICK");
    EXPECT_EQ(options.shrinkFilesystem, ShrinkFilesystem::ExFat);
    EXPECT_TRUE(options.yes);
    // The drive to shrink has its own field and must not also appear among the drives to test.
    EXPECT_TRUE(options.drives.empty());

    const char* bare[] = {"tallyvane-check", "--shrink", "E:"};
    CheckOptions plain;
    ASSERT_EQ(ParseCheckOptions(3, bare, plain, out, err), -1) << err.str();
    // Zero stands for no --size given. It cannot be mistaken for a typed one, since the table
    // above has "--size 0" refused.
    EXPECT_EQ(plain.shrinkSizeBytes, 0u);
    EXPECT_EQ(plain.shrinkFilesystem, ShrinkFilesystem::Auto);
    EXPECT_FALSE(plain.yes);
}

// --limit SIZE as people write it, in powers of 1,024; what is wrong with a bad one.
TEST(CheckOptions, LimitTakesSizesAsPeopleWriteThem)
{
    struct Case {
        const char* size;
        uint64_t bytes;       // when good
        const char* problem;  // when bad: what the error says after "--limit SIZE: "
    };
    // Fractions scale by the unit: 1.5G is 3 x 2^29 = 1,610,612,736 bytes, and 0.1M is 104,857.6,
    // cut to 104,857. The top of the range is 64 bits: 16777215T is 2^64 - 2^40 and fits, while
    // 16777216T is exactly 2^64 and does not. Whatever follows the number is the unit as a whole,
    // so "8 G" names the unit " G" with its space.
    const Case cases[] = {
        {"4096000", 4096000, nullptr},
        {"32768", 32768, nullptr},  // one block, the smallest test
        {"32768B", 32768, nullptr},
        {"64K", 65536, nullptr},
        {"500M", 500ull << 20, nullptr},
        {"500m", 500ull << 20, nullptr},
        {"8G", 8ull << 30, nullptr},
        {"8GB", 8ull << 30, nullptr},
        {"8GiB", 8ull << 30, nullptr},
        {"1T", 1ull << 40, nullptr},
        {"1.5G", 3ull << 29, nullptr},
        {".5G", 1ull << 29, nullptr},
        {"0.1M", 104857, nullptr},  // cut to whole bytes
        {"16777215T", 16777215ull << 40, nullptr},
        {"eight", 0, "not a size"},
        {"-8G", 0, "not a size"},
        {"8.G", 0, "not a size"},
        {"8 G", 0, "unknown unit \" G\""},
        {"8X", 0, "unknown unit \"X\": use K, M, G or T"},
        {"8GBs", 0, "unknown unit \"GBs\""},
        {"8P", 0, "unknown unit \"P\""},
        {"1.5", 0, "a size in bytes is a whole number"},
        {"0", 0, "less than the smallest test"},
        {"32767", 0, "less than the smallest test, one block of 32,768 bytes"},
        {"16777216T", 0, "too large"},
        {"99999999999999999999", 0, "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // "--limit=-8G": a separate "-8G" would be read as an option.
        const std::string limit = std::string("--limit=") + c.size;
        const char* argv[] = {"tallyvane-check", limit.c_str(), "E:"};
        CheckOptions options;
        std::ostringstream out, err;
        const int code = ParseCheckOptions(3, argv, options, out, err);
        if (c.problem == nullptr) {
            EXPECT_EQ(code, -1) << err.str();
            EXPECT_EQ(options.limitBytes, c.bytes);
        } else {
            EXPECT_EQ(code, kExitUsage);
            // The message puts a space after --limit although the argument was joined with "=".
            const std::string expected =
                std::string("tallyvane-check: --limit ") + c.size + ": " + c.problem;
            // rfind from position 0 matches only at the very start, so the error must begin with
            // this text but may go on after it; that lets a row give just the first words of its
            // problem.
            EXPECT_EQ(err.str().rfind(expected, 0), 0u) << err.str();
        }
    }
    // Without --limit: nine tenths of the free space, as the window tests.
    const char* argv[] = {"tallyvane-check", "--map", "E:"};
    CheckOptions options;
    std::ostringstream out, err;
    ASSERT_EQ(ParseCheckOptions(3, argv, options, out, err), -1);
    EXPECT_EQ(options.limitBytes, 0u);
    EXPECT_TRUE(options.map);
}

// Unset unless the command line says: main then asks whether someone is at a terminal.
TEST(CheckOptions, ReplugIsLeftToTheTerminalUnlessGiven)
{
    struct Case {
        const char* flag;
        // Three states: unset, on and off. An unset optional does not equal one holding false, so
        // the comparison below tells "not given" from --no-replug.
        std::optional<bool> replug;
    };
    for (const Case& c :
         {Case{"-q", std::nullopt}, Case{"--replug", true}, Case{"--no-replug", false}}) {
        // The -q row stands for a line without either flag and keeps the count at 3 for every row.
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
    // Each part is sought as one unbroken string, so a line break inside one of these phrases in
    // the help would fail the test.
    for (const char* part : {"TESTDATA.XXX", "128 + the signal's number", "--verify-only", "--list",
                             "--allow-system-disk",
                             "3 the data read back may have come from the "
                             "system's memory"}) {
        EXPECT_NE(out.str().find(part), std::string::npos) << part << " in:\n" << out.str();
    }
}

}  // namespace
