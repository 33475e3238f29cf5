#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<void (*)()> g_handler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void OnSignal(int /*signal*/) {
    if (void (*handler)() = g_handler.load()) {
        handler();
    }
}

}  // namespace

void SetInterruptHandler(void (*handler)()) {
    g_handler = handler;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace platform
