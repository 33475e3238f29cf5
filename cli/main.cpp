// tallyvane-check: the capacity test from a terminal, on one drive or many at once.
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/checkrun.h"
#include "cli/options.h"
#include "cli/proberun.h"
#include "cli/shrinkrun.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/errormode.h"

namespace {

// The number of the first signal that asked the program to end, 0 before any. Set by the
// handler, read by the main loop, which asks the workers to stop: a lock-free atomic is all a
// signal handler may touch.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int signal)
{
    int none = 0;
    g_interrupted.compare_exchange_strong(none, signal);
}

}  // namespace

int main(int argc, char** argv)
{
    platform::QuietMissingMediaErrors();
    // Before any file is opened: a test file given descriptor 1 would take the progress lines.
    const bool outputOpen = platform::KeepStandardStreamsOpen();
    // UTF-8 from here on, whatever the system's own form (paths are passed on as given).
    const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
    std::vector<const char*> args;
    for (const std::string& argument : arguments) {
        args.push_back(argument.c_str());
    }
    CheckOptions options;
    const unsigned columns = platform::TerminalColumns();
    const int parsed = ParseCheckOptions(static_cast<int>(args.size()), args.data(), options,
                                         std::cout, std::cerr, columns != 0 ? columns : 80);
    if (parsed >= 0) {
        return EndOutput(std::cout, std::cerr, parsed);
    }
    if (!outputOpen) {
        std::cerr << "tallyvane-check: standard output is closed: the results could not be "
                     "written; nothing was done.\n";
        return kExitError;
    }
    platform::SetInterruptHandler(OnInterrupt);

    // Someone is there to unplug the drive and plug it back in.
    if (!options.replug) {
        options.replug = platform::StandardInputIsTerminal() && platform::StandardErrorIsTerminal();
    }

    std::unique_ptr<platform::IDriveSystem> drives = platform::CreateSystemDriveSystem();
    const bool terminal =
        options.json ? platform::StandardErrorIsTerminal() : platform::StandardOutputIsTerminal();
    const bool probe = !options.probeDrive.empty() || !options.restoreDrive.empty();
    const bool askable = platform::StandardInputIsTerminal() && platform::StandardErrorIsTerminal();
    const int code =
        options.list ? RunList(*drives, options.json, std::cout)
        : probe      ? RunProbeCommand(*drives, options, std::cout, std::cerr, terminal,
                                       g_interrupted)
        : !options.shrinkDrive.empty()
            ? RunShrinkCommand(*drives, options, std::cout, std::cerr, terminal, askable,
                               g_interrupted)
            : RunCheck(*drives, options, std::cout, std::cerr, terminal, g_interrupted);
    return EndOutput(std::cout, std::cerr, code);
}
