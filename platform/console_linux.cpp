/*
 * Routes signals to one process-wide handler held in an atomic pointer, and answers questions
 * about descriptors 0 to 2. Those answers are asked of the system at each call, so they follow a
 * later redirection.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

std::atomic<void (*)(int)> g_handler{nullptr};
// A lock could deadlock if the signal interrupted the thread that held it.
static_assert(std::atomic<void (*)(int)>::is_always_lock_free);

void OnSignal(int signal)
{
    // With a null handler the signals are still caught, and do nothing.
    if (void (*handler)(int) = g_handler.load()) {
        handler(signal);
    }
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void SetInterruptHandler(void (*handler)(int signal))
{
    // Stored before sigaction, so the first signal already finds it.
    g_handler = handler;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // The workers' threads may take the signal in the middle of a system call.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaction(signal, &action, nullptr);
    }
}

bool KeepStandardStreamsOpen()
{
    bool outputOpen = true;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (fd == STDOUT_FILENO) {
            outputOpen = false;
        }
        // open() takes the lowest free number, which is fd: the ones below are open.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // If 0 stayed closed because its own open failed, the open for 1 returns 0, which is
        // closed again.
        if (null != fd && null >= 0) {
            ::close(null);
        }
    }
    return outputOpen;
}

bool StandardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool StandardInputIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

bool StandardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

unsigned TerminalColumns()
{
    struct winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    // May be 0 on a terminal too, when its size was never set.
    return size.ws_col;
}

}  // namespace platform
