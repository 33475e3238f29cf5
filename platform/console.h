// The terminal a command-line program runs in: its interrupt key and whether output goes to it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments, argv[0] first, in UTF-8. Linux: argv as it is (bytes). Windows: the
// system's own UTF-16 command line, converted, since argv holds it in the ANSI code page, which
// turns every character outside that page into another one or a question mark.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Calls handler with a signal's number when the program is asked to end: Ctrl+C in the
// terminal (SIGINT) and, on Linux, SIGTERM, SIGHUP (the terminal closed) and SIGPIPE (the
// reader of its output went away; the write that met the closed pipe then fails with EPIPE
// instead of ending the program, which would leave a test file unfinished). On Windows Ctrl+C
// and Ctrl+Break come as SIGINT. It runs inside a signal handler on Linux and on a thread of
// the system's on Windows, so it may touch lock-free atomics only. Interrupted system calls
// resume (SA_RESTART).
void SetInterruptHandler(void (*handler)(int signal));

// Run first: puts the null device on each of standard input, output and error that was closed
// (Linux: descriptors 0 to 2), so that no file the program opens later takes such a number and
// receives text meant for a terminal. Returns false when standard output was closed (or is
// missing on Windows): no output can be written.
bool KeepStandardStreamsOpen();

// Whether standard output, input or error is a terminal (a console on Windows), not a file or
// a pipe.
bool StandardOutputIsTerminal();
bool StandardInputIsTerminal();
bool StandardErrorIsTerminal();

// How many characters a line of the terminal standard output is on holds; 0 when standard
// output is no terminal.
unsigned TerminalColumns();

}  // namespace platform
