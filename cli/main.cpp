// tallyvane-check: the capacity test from a terminal, on one drive or many at once.
#include <atomic>
#include <iostream>
#include <memory>

#include "cli/checkrun.h"
#include "cli/options.h"
#include "platform/console.h"
#include "platform/drives.h"

namespace {

// Set by the handler, read by the main loop, which asks the workers to stop: a lock-free
// atomic is all a signal handler may touch.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt()
{
    g_interrupted = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CheckOptions options;
    const int parsed = ParseCheckOptions(argc, argv, options, std::cout, std::cerr);
    if (parsed >= 0) {
        return parsed;
    }
    platform::SetInterruptHandler(OnInterrupt);

    std::unique_ptr<platform::IDriveSystem> drives = platform::CreateSystemDriveSystem();
    if (options.list) {
        return RunList(*drives, options.json, std::cout);
    }
    return RunCheck(*drives, options, std::cout, std::cerr, platform::StandardOutputIsTerminal(),
                    g_interrupted);
}
