#include "cli/options.h"

#include <CLI/CLI.hpp>

namespace {

constexpr const char* kDescription =
    "Checks that USB sticks and memory cards really store what they claim. Copy writes test "
    "files filling nine tenths of the drive's free space (TESTDATA.XXX, then TESTDATA.001, "
    "TESTDATA.002... on drives too large for one file), each headed by the MD5 digest of its "
    "data; Compare reads them back from the device, past the page cache, and checks the "
    "digests. The files stay on the drive: delete them when done. A drive that holds the "
    "running system is written to only with --allow-system-disk. Exit codes: 0 every drive "
    "passed, 1 at least one drive failed the check, 2 an error (also when the results cannot be "
    "written), 3 the data read back may have come from the system's memory (unplug and plug in "
    "the drive, then --verify-only), 128 + the signal's number when a signal ended the run (130 "
    "Ctrl-C, 129 SIGHUP, 141 SIGPIPE, 143 SIGTERM).";

}  // namespace

int ParseCheckOptions(int argc, const char* const* argv, CheckOptions& options, std::ostream& out,
                      std::ostream& err)
{
    CLI::App app(kDescription, "tallyvane-check");
    // The same syntax on both systems: on Windows CLI11 would otherwise take "/x" for an
    // option, and a DRIVE given as a path starting with a slash would be refused.
    app.allow_windows_style_options(false);
    app.add_flag("--list", options.list, "List the drives (letter, mount point, kind, "
                                         "filesystem, capacity, free space) and exit");
    app.add_flag("--json", options.json, "Write the list or the verdicts as JSON");
    app.add_flag("-q,--quiet", options.quiet, "No progress lines");
    bool writeOnlyGiven = false;
    bool verifyOnlyGiven = false;
    CLI::Option* writeOnly =
        app.add_flag("--write-only", writeOnlyGiven, "Copy only: write the test files");
    CLI::Option* verifyOnly = app.add_flag(
        "--verify-only", verifyOnlyGiven, "Compare only: check the test files already on the drive");
    writeOnly->excludes(verifyOnly);
    app.add_flag("--allow-system-disk", options.allowSystemDisk,
                 "Write to a drive that holds the running system (/, /usr, /home, /var or your "
                 "home; on Windows the system drive), which is refused otherwise");
    CLI::Option* drives =
        app.add_option("DRIVE", options.drives, "A mount point, or a letter from --list (E or E:)");
    app.get_option("--list")->excludes(writeOnly)->excludes(verifyOnly)->excludes(drives)->excludes(
        "--allow-system-disk");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "tallyvane-check: " << e.what() << "\nRun with --help for more information.\n";
        return kExitUsage;
    }
    if (!options.list && options.drives.empty()) {
        err << "tallyvane-check: no DRIVE given (a mount point or a letter; see --list)\n"
               "Run with --help for more information.\n";
        return kExitUsage;
    }
    if (writeOnlyGiven) options.mode = CheckMode::WriteOnly;
    if (verifyOnlyGiven) options.mode = CheckMode::VerifyOnly;
    return -1;
}
