#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<void (*)()> g_handler{nullptr};

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console, logging off: the system's default
    }
    if (void (*handler)() = g_handler.load()) {
        handler();
    }
    return TRUE;
}

}  // namespace

void SetInterruptHandler(void (*handler)()) {
    g_handler = handler;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

bool StandardOutputIsTerminal() {
    // A console handle answers GetConsoleMode; a file or a pipe does not.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace platform
