#include "platform/console.h"
#include "platform/win32util.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>

namespace platform {

namespace {

std::atomic<void (*)(int)> g_handler{nullptr};

BOOL WINAPI OnControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console, logging off: the system's default
    }
    if (void (*handler)(int) = g_handler.load()) {
        handler(SIGINT);
    }
    return TRUE;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Out of memory: the code page's arguments are all there is.
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

void SetInterruptHandler(void (*handler)(int signal))
{
    g_handler = handler;
    ::SetConsoleCtrlHandler(OnControl, TRUE);
}

bool StandardOutputIsTerminal()
{
    // A console handle answers GetConsoleMode; a file or a pipe does not.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool StandardInputIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StandardErrorIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool KeepStandardStreamsOpen()
{
    // Handles are not reused as Linux's descriptor numbers are: only whether there is an
    // output to write to matters.
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE;
}

}  // namespace platform
