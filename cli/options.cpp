/*
 * Turns the command line into a CheckOptions. ParseCheckOptions declares the options to CLI11,
 * which writes plain values straight into CheckOptions during the parse; sizes, the filesystem's
 * name and the paired flags land in other variables first and are converted afterwards. The order
 * matters: options are declared, ExcludeEachOther ties them together by name, the parse runs, and
 * then come the checks left to this code. ReadShrinkOptions and CheckDrivesGiven share
 * ParseCheckOptions' convention: -1 means go on, anything else is the exit code to end with.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <sstream>

#include "captest/testplan.h"

namespace {

// Heads the --help text. It repeats in words the share of the free space, the file names and the
// exit codes, so a change to one of those in the code has to be made here too.
constexpr const char* kDescription =
    "Checks that USB sticks and memory cards really store what they claim. Copy writes test "
    "files filling nine tenths of the drive's free space (TESTDATA.XXX, then TESTDATA.001, "
    "TESTDATA.002... on drives too large for one file), each headed by the MD5 digest of its "
    "data; Compare reads them back from the device, past the page cache, and checks the "
    "digests. In between, at a terminal, it asks for each drive to be unplugged and plugged "
    "back in (--replug). The files stay on the drive: delete them when done. A drive that holds "
    "the running system is written to only with --allow-system-disk. Exit codes: 0 every drive "
    "passed, 1 at least one drive failed the check, 2 an error (also when the results cannot be "
    "written), 3 the data read back may have come from the system's memory (unplug and plug in "
    "the drive, then --verify-only), 128 + the signal's number when a signal ended the run (130 "
    "Ctrl-C, 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM).";

// `text` broken at spaces into lines of at most `width` characters; a longer word stays whole.
std::string Wrap(const std::string& text, size_t width)
{
    // The outer stream splits at the newlines already in the text, which are kept; the inner one
    // splits at white space, so runs of spaces and indents shrink to one space or none. A newline
    // that ends the text is dropped.
    std::string wrapped;
    std::istringstream lines(text);
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
        if (!first) wrapped += '\n';
        first = false;
        size_t column = 0;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            // The 1 is the space before the word. With width 10 and "abcde" placed, "fghi" fits (5
            // + 1 + 4 = 10) and "fghij" starts a new line. At column 0 a word is placed whatever
            // its length, so a long one leaves no empty line above it.
            if (column > 0 && column + 1 + word.size() > width) {
                wrapped += '\n';
                column = 0;
            } else if (column > 0) {
                wrapped += ' ';
                ++column;
            }
            wrapped += word;
            column += word.size();
        }
    }
    return wrapped;
}

// A size as people write it: "8G", "500M", "1.5T", "64KiB", "8GB" or plain bytes ("4096"). K, M,
// G and T are powers of 1,024 whatever follows them (B or iB), as MB is 1,048,576 bytes
// everywhere in the program; a fraction of a unit is cut to whole bytes. Empty when `text` is
// a size; otherwise why it is not. `testSize`: also no less than the smallest test (--limit);
// --size has a floor of its own, which the shrink states in its own words.
std::string ParseSize(const std::string& text, uint64_t& bytes, bool testSize)
{
    size_t at = 0;
    // 128 bits, so that the range check can come after the step: `whole` is at most UINT64_MAX
    // before it, and ten times that plus 9 still fits. Checking at each digit keeps a very long
    // number from wrapping round.
    unsigned __int128 whole = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        whole = whole * 10 + static_cast<unsigned>(text[at++] - '0');
        if (whole > UINT64_MAX) {
            return "too large";
        }
    }
    // Remembered because a size may start with its point: ".5G" has no whole part and is still
    // accepted.
    const bool hasWhole = at > 0;
    // The fraction as numerator / denominator, 18 digits at most (more change nothing here).
    uint64_t numerator = 0;
    // Also tells whether there was a fraction: one digit after the point makes it 10 or more, so 1
    // means none was read.
    uint64_t denominator = 1;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const size_t first = at;
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            // Later digits are stepped over without being counted, so the unit after them is still
            // found. 18 digits keep the denominator at 10^18, which fits in 64 bits.
            if (at - first < 18) {
                numerator = numerator * 10 + static_cast<unsigned>(text[at] - '0');
                denominator *= 10;
            }
        }
        // A point needs a digit after it: "5." and "." end here.
        if (at == first) {
            return "not a size: give bytes, or a number with K, M, G or T (8G, 500M)";
        }
    }
    // No digit at all: an empty text, a bare unit such as "G", or a sign, since "-5" stops at its
    // first character.
    if (!hasWhole && denominator == 1) {
        return "not a size: give bytes, or a number with K, M, G or T (8G, 500M)";
    }
    // Only this copy is put in capitals; the error below quotes the unit as it was typed.
    std::string unitText = text.substr(at);
    for (char& c : unitText) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    unsigned shift = 0;
    if (!unitText.empty() && unitText != "B") {
        const std::string letters = "KMGT";
        // The letter's place in "KMGT" gives the power: K is at 0 and shifts by 10 bits, G at 2 by
        // 30, T at 3 by 40. After the letter may come nothing, B or iB, so "8Gb" passes and "8GX"
        // does not.
        const size_t letter = letters.find(unitText[0]);
        const std::string rest = unitText.substr(1);
        if (letter == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
            return "unknown unit \"" + text.substr(at) +
                   "\": use K, M, G or T (powers of 1,024), or none for bytes";
        }
        shift = 10 * static_cast<unsigned>(letter + 1);
    }
    // Without a unit there is nothing to take a fraction of: "1.5" and "1.5B" are refused, and so
    // is "1.0".
    if (shift == 0 && denominator != 1) {
        return "a size in bytes is a whole number";
    }
    // For "1.5K": whole 1, fraction 5/10, shift 10, so 1,024 + 5,120 / 10 = 1,536. The fraction is
    // shifted before it is divided, otherwise the division would cut it to 0. Even with T both
    // terms stay well inside 128 bits.
    const unsigned __int128 size =
        (whole << shift) + ((static_cast<unsigned __int128>(numerator) << shift) / denominator);
    // Needed again after the shift: "16777216T" is 2^24 times 2^40, one more than 64 bits can
    // hold, though its digits passed the first check.
    if (size > UINT64_MAX) {
        return "too large";
    }
    if (testSize && size < kMinTestSize) {
        return "less than the smallest test, one block of 32,768 bytes (32K)";
    }
    // Also reached by a fraction too small for one byte: "0.0001K" is 1,024 / 10,000, cut to 0.
    if (size == 0) {
        return "no bytes";
    }
    // Written on success alone, so after an error the caller's value is what it was.
    bytes = static_cast<uint64_t>(size);
    return "";
}

// CLI11's help with its texts broken to the terminal's width. An option's names (with what
// it excludes) fill the left column, or lines of their own where they do not fit; its text
// goes right of the column.
class CWrappingFormatter : public CLI::Formatter {
public:
    // The floor of 40 keeps the subtractions in make_option from going below zero, which would
    // wrap round in an unsigned type.
    explicit CWrappingFormatter(unsigned columns) : m_columns(std::max(columns, 40u))
    {
        // A third of the width, 30 at most: 13 for 40 columns, 26 for 80, and 30 from 90 on.
        column_width(std::min<size_t>(30, m_columns / 3));
    }

    std::string make_description(const CLI::App* app) const override
    {
        // Wrap drops the newline that ends its input, so one is put back.
        return Wrap(CLI::Formatter::make_description(app), m_columns) + "\n";
    }

    std::string make_option(const CLI::Option* option, bool positional) const override
    {
        const size_t column = get_column_width();
        const std::string indent(column, ' ');
        std::string names = "  ";
        // The names are wrapped to the width less 4, because their continuation lines are indented
        // by 4.
        for (const char c :
             Wrap(make_option_name(option, positional) + make_option_opts(option), m_columns - 4)) {
            names += c == '\n' ? std::string("\n    ") : std::string(1, c);
        }
        std::string text;
        for (const char c : Wrap(make_option_desc(option), m_columns - column)) {
            text += c == '\n' ? "\n" + indent : std::string(1, c);
        }
        if (text.empty()) {
            return names + "\n";
        }
        // Side by side only when the names are on one line and leave at least one space before the
        // text. In a column of 26, names of 25 characters fit; names of 26 get a line of their
        // own.
        if (names.find('\n') == std::string::npos && names.size() < column) {
            return names + std::string(column - names.size(), ' ') + text + "\n";
        }
        return names + "\n" + indent + text + "\n";
    }

private:
    const size_t m_columns;
};

// A command line that cannot run: what is wrong, and where to look.
int UsageError(std::ostream& err, const std::string& what)
{
    err << "tallyvane-check: " << what << "\nRun with --help for more information.\n";
    // Handed back so that a caller can report and leave in one return statement.
    return kExitUsage;
}

// The two options as CLI11 knows them, for asking after the parse whether they were given. The
// CLI::App owns them, so the pointers are good no longer than it is.
struct CProbeOptions {
    CLI::Option* probe = nullptr;
    CLI::Option* restore = nullptr;
};

CProbeOptions AddProbeOptions(CLI::App& app, CheckOptions& options)
{
    CProbeOptions added;
    added.probe =
        app.add_option("--probe", options.probeDrive,
                       "Probe the whole disk of DRIVE (a mount point, a letter, or a disk device "
                       "such as /dev/sdb) block by block for fake capacity, in about a minute: "
                       "its filesystems are unmounted, every block the probe writes is saved "
                       "in a journal on this computer first and put back at the end, and the "
                       "filesystems are mounted back. Needs root or the disk group")
            ->type_name("DRIVE");
    added.restore =
        app.add_option("--restore", options.restoreDrive,
                       "Put back the blocks a probe of DRIVE that was cut off (killed, the drive "
                       "unplugged) saved in its journal")
            ->type_name("DRIVE");
    return added;
}

// The options to ask about after the parse, and the texts CLI11 fills for --size and --filesystem,
// which ReadShrinkOptions then converts.
struct CShrinkOptions {
    CLI::Option* shrink = nullptr;
    CLI::Option* size = nullptr;
    std::string sizeText;
    std::string filesystemText;
};

// Fills the caller's struct instead of returning one: CLI11 keeps references to sizeText and
// filesystemText and writes to them during the parse, so the struct must stay where it is until
// then.
void AddShrinkOptions(CLI::App& app, CheckOptions& options, CShrinkOptions& added)
{
    added.shrink =
        app.add_option("--shrink", options.shrinkDrive,
                       "Make a fake DRIVE (a mount point, a letter, or a disk device such as "
                       "/dev/sdb) safe to use: ERASES the whole drive and writes a new partition "
                       "table with one partition that ends a margin below what the drive really "
                       "holds (found by the probe, or --size), formats it (FAT32 up to 32 GB, "
                       "exFAT above), then runs the full check on it. Asks first, unless --yes. "
                       "Needs root (on Windows an administrator)")
            ->type_name("DRIVE");
    added.size = app.add_option("--size", added.sizeText,
                                "With --shrink: the size the drive really holds, instead of the "
                                "probe's answer; needed for a drive the probe finds no fake on "
                                "(bytes, or a number with K, M, G or T)")
                     ->type_name("SIZE")
                     ->needs(added.shrink);
    app.add_option("--label", options.shrinkLabel,
                   "With --shrink: the new filesystem's name (FAT32: at most 11 letters, digits, "
                   "spaces, _ or -, stored in capitals; exFAT: at most 15)")
        ->type_name("LABEL")
        ->needs(added.shrink);
    // The check accepts any mix of capitals, as in "FAT32", so ReadShrinkOptions puts the name in
    // small letters before it compares.
    app.add_option("--filesystem", added.filesystemText,
                   "With --shrink: fat32 or exfat instead of the choice by size (exFAT holds "
                   "files over 4 GB; FAT32 is read by more cameras and radios)")
        ->type_name("NAME")
        ->check(CLI::IsMember({"fat32", "exfat"}, CLI::ignore_case))
        ->needs(added.shrink);
    app.add_flag("--yes", options.yes,
                 "With --shrink: erase the drive without asking (for scripts; without a "
                 "terminal to ask at, --shrink refuses unless given)")
        ->needs(added.shrink);
}

// The things the command does one at a time: a probe, a restore, a shrink and the list each
// exclude the check's options and one another.
void ExcludeEachOther(CLI::App& app)
{
    // These names must match the declared ones: get_option throws on a name it does not know.
    // --json, --quiet and the replug options are left out and can go with the commands below.
    const char* const check[] = {"DRIVE", "--write-only", "--verify-only", "--limit",
                                 "--map", "--report", "--allow-system-disk"};
    const char* const alone[] = {"--probe", "--restore", "--shrink", "--list"};
    for (size_t i = 0; i < std::size(alone); ++i) {
        CLI::Option* option = app.get_option(alone[i]);
        for (const char* other : check) option->excludes(app.get_option(other));
        // Starts after i because excludes works both ways in CLI11: one call covers the pair, and
        // an option must not exclude itself.
        for (size_t j = i + 1; j < std::size(alone); ++j)
            option->excludes(app.get_option(alone[j]));
    }
}

// --size read as a size; false, with the usage error said, when it is none.
int ReadShrinkOptions(const CShrinkOptions& shrink, CheckOptions& options, std::ostream& err)
{
    // Left out, --size keeps shrinkSizeBytes at 0, which leaves the size to the probe.
    if (shrink.size->count() > 0) {
        const std::string problem = ParseSize(shrink.sizeText, options.shrinkSizeBytes, false);
        if (!problem.empty()) return UsageError(err, "--size " + shrink.sizeText + ": " + problem);
    }
    std::string name = shrink.filesystemText;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without --filesystem the name is empty and the choice is Auto; CLI11 has already refused
    // names other than these two.
    options.shrinkFilesystem = name == "fat32"   ? ShrinkFilesystem::Fat32
                               : name == "exfat" ? ShrinkFilesystem::ExFat
                                                 : ShrinkFilesystem::Auto;
    return -1;
}

// The drives the parsed command names: some, unless it lists or probes; one for a report.
int CheckDrivesGiven(const CheckOptions& options, bool probing, std::ostream& err)
{
    if (!options.list && options.drives.empty() && !probing) {
        return UsageError(err, "no DRIVE given (a mount point or a letter; see --list)");
    }
    // In practice this means several drives: with none, the check above has returned, since CLI11
    // refuses --report next to the options that do without a DRIVE.
    if (!options.reportPath.empty() && options.drives.size() != 1) {
        return UsageError(err, "--report takes one DRIVE: a report is of one drive");
    }
    return -1;
}

}  // namespace

int ParseCheckOptions(int argc, const char* const* argv, CheckOptions& options, std::ostream& out,
                      std::ostream& err, unsigned columns)
{
    // The app holds references to `options` and to the locals below, so they all have to outlive
    // the parse.
    CLI::App app(kDescription, "tallyvane-check");
    app.formatter(std::make_shared<CWrappingFormatter>(columns));
    app.set_version_flag("--version", std::string("tallyvane-check ") + TV_VERSION,
                         "Print the version and exit");
    // The same syntax on both systems: on Windows CLI11 would otherwise take "/x" for an
    // option, and a DRIVE given as a path starting with a slash would be refused.
    app.allow_windows_style_options(false);
    app.add_flag("--list", options.list,
                 "List the drives (letter, mount point, kind, "
                 "filesystem, capacity, free space) and exit");
    app.add_flag("--json", options.json, "Write the list or the verdicts as JSON");
    app.add_flag("-q,--quiet", options.quiet, "No progress lines");
    // The mode is one enum with three values, so the two flags are read apart and turned into it
    // after the parse.
    bool writeOnlyGiven = false;
    bool verifyOnlyGiven = false;
    CLI::Option* writeOnly =
        app.add_flag("--write-only", writeOnlyGiven, "Copy only: write the test files");
    CLI::Option* verifyOnly =
        app.add_flag("--verify-only", verifyOnlyGiven,
                     "Compare only: check the test files already on the drive");
    writeOnly->excludes(verifyOnly);
    app.add_flag("--allow-system-disk", options.allowSystemDisk,
                 "Write to a drive that holds the running system (/, /usr, /home, /var or your "
                 "home; on Windows the system drive), which is refused otherwise");
    // Two flags, so that neither being given can be told from --no-replug; in that case
    // options.replug stays unset.
    bool replugGiven = false;
    bool noReplugGiven = false;
    CLI::Option* replug = app.add_flag(
        "--replug", replugGiven,
        "Between Copy and Compare, wait for each drive to be unplugged and plugged back in, "
        "wherever it is mounted again (the default when standard input and error are a "
        "terminal)");
    app.add_flag("--no-replug", noReplugGiven,
                 "Compare straight after Copy (the default without a terminal). Risky: a fake "
                 "drive that keeps the latest writes in its own RAM can pass")
        ->excludes(replug);
    app.add_option("--replug-timeout", options.replugTimeoutSeconds,
                   "Seconds a drive may stay away before its wait ends with an error (600)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    std::string limitText;
    CLI::Option* limit =
        app.add_option("--limit", limitText,
                       "Write and check at most SIZE bytes, the first of the free space, instead "
                       "of nine tenths of it: bytes, or a number with K, M, G or T, powers of "
                       "1,024 (8G, 500M, 1.5T)")
            ->type_name("SIZE");
    // A limit cuts what a write plans, and --verify-only writes nothing.
    limit->excludes(verifyOnly);
    CLI::Option* map =
        app.add_flag("--map", options.map,
                     "After a Compare, draw the run, one character per stretch (. intact, _ lost, "
                     "o overwritten, x changed), or say why there is no map to draw");
    // The map is drawn from a Compare, which --write-only skips. "--json" is looked up by name and
    // so must have been added already.
    map->excludes(writeOnly)->excludes("--json");
    app.add_option("--report", options.reportPath,
                       "Also write the run of the one DRIVE to FILE as a web page to keep or "
                       "send a seller: the drive, the verdict, the map of the run and its speed, "
                       "and the JSON of the run; one file, nothing fetched from the net")
            ->type_name("FILE");
    app.add_option("DRIVE", options.drives, "A mount point, or a letter from --list (E or E:)");
    const auto [probe, restore] = AddProbeOptions(app, options);
    CShrinkOptions shrink;
    AddShrinkOptions(app, options, shrink);
    // Last of the declarations, because it looks up by name options that the lines above add.
    ExcludeEachOther(app);

    try {
        // CLI11 also enforces the needs, excludes and value checks here and throws when one fails.
        // Help and version arrive as exceptions derived from ParseError, so their handlers must
        // stand before its own, or --help would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        return UsageError(err, e.what());
    }
    if (limit->count() > 0) {
        const std::string problem = ParseSize(limitText, options.limitBytes, true);
        if (!problem.empty()) {
            return UsageError(err, "--limit " + limitText + ": " + problem);
        }
    }
    // A literal kExitUsage is enough, as ReadShrinkOptions has no other result besides -1.
    if (ReadShrinkOptions(shrink, options, err) != -1) return kExitUsage;
    const int drivesProblem = CheckDrivesGiven(
        options, probe->count() + restore->count() + shrink.shrink->count() > 0, err);
    if (drivesProblem != -1) {
        return drivesProblem;
    }
    if (writeOnlyGiven) options.mode = CheckMode::WriteOnly;
    if (verifyOnlyGiven) options.mode = CheckMode::VerifyOnly;
    // The two exclude each other, so one at most is set: replugGiven is true for --replug and
    // false for --no-replug.
    if (replugGiven || noReplugGiven) options.replug = replugGiven;
    return -1;
}
