// The terminal a command-line program runs in: its interrupt key and whether output goes to it.
#pragma once

namespace platform {

// Calls handler when the user presses Ctrl+C in the terminal. It runs inside a signal handler
// on Linux and on a thread of the system's on Windows, so it may touch lock-free atomics only.
void SetInterruptHandler(void (*handler)());

// Whether standard output is a terminal (a console on Windows), not a file or a pipe.
bool StandardOutputIsTerminal();

}  // namespace platform
